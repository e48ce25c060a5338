// The custom words, learned fixes and fix box commands, and the two language-model commands
// of the settings pages (the model list, the on-device probe). The learned fixes are the
// parts' VocabState; a run that may not write its file refuses changes with "not saved"
// rather than reporting success for a change that would be gone at the next start.
#include <algorithm>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "commands/vocab_ports.hpp"
#include "history/commands.hpp"
#include "llm/chat/chat_client.hpp"
#include "text/fixbox.hpp"
#include "text/keep.hpp"
#include "text/learned_fixes.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::commands {

namespace {

namespace vocab = text::vocab;

constexpr std::string_view kNotInitialised = "learned fixes are not initialised";

ojson fixes_json(const std::vector<vocab::LearnedFix>& fixes) {
  ojson out = ojson::array();
  for (const auto& f : fixes) out.push_back(vocab::fix_to_json(f));
  return out;
}

std::optional<std::filesystem::path> keep_folder(const AppHandle& app) {
  return text::keep::keep_dir(app.portable_data_dir());
}

void emit_changed(const AppHandle& app) {
  if (app.events) vocab::emit_changed(*app.events);
}

}  // namespace

Result<std::pair<std::size_t, std::size_t>> remove_all_kept(vocab::VocabState* state,
                                                            const settings::SettingsStore& store,
                                                            const std::optional<std::filesystem::path>& keep,
                                                            const Result<std::filesystem::path>& data_dir) {
  if (!state) return fail(std::string(kNotInitialised));
  std::size_t n = 0;
  auto cleared = state->update([&](vocab::VocabState::Lists& l) {
    n = l.fixes.size();
    l.fixes.clear();
    return true;
  });
  if (!cleared) return fail(cleared.error());
  log::info(vocab::kLogTarget, "learned fixes: cleared {}", n);
  auto s = store.settings_from_store();
  const std::size_t m = s.custom_words.size();
  if (keep) {
    std::lock_guard g(text::keep::keep_lock());
    if (auto r = text::keep::remove_kept_files(*keep); !r) return fail(r.error());
  }
  if (auto w = store.update_settings([](settings::AppSettings& a) { a.custom_words.clear(); }); !w) return fail(w.error());
  if (data_dir) {
    std::lock_guard g(text::keep::keep_lock());
    text::keep::record_write_failure(*data_dir, text::keep::Part::fixes, {});
    text::keep::record_write_failure(*data_dir, text::keep::Part::words, {});
  }
  log::info(text::keep::kLogTarget, "keep: removed {} fixes, {} words from the app and the keep folder", n, m);
  return std::make_pair(n, m);
}

void add_vocab_arms(Arms& arms) {
  (void)arms.add("learned_fixes_list", [](Call& c) -> Answer {
    auto state = c.parts().vocab;
    if (!state) return err(std::string(kNotInitialised));
    auto fixes = state->lists().fixes;
    std::stable_sort(fixes.begin(), fixes.end(),
                     [](const vocab::LearnedFix& a, const vocab::LearnedFix& b) { return a.learned_at > b.learned_at; });
    return fixes_json(fixes);
  });

  (void)arms.add("learned_fix_add", [](Call& c) -> Answer {
    auto state = c.parts().vocab;
    if (!state) return err(std::string(kNotInitialised));
    auto r = vocab::learn_fix(*state, c.args().get<std::string>("heard"), c.args().get<std::string>("meant"),
                              vocab::FixSource::manual, false);
    if (!r) return err(r.error().full());
    if (!*r) return ok();
    if (auto app = c.parts().app) emit_changed(*app);
    return vocab::fix_to_json(**r);
  });

  (void)arms.add("learned_fix_remove", [](Call& c) -> Answer {
    auto state = c.parts().vocab;
    if (!state) return err(std::string(kNotInitialised));
    const std::string heard = c.args().get<std::string>("heard");
    const std::string key = vocab::normalize_key(heard);
    bool removed = false;
    auto r = state->update([&](vocab::VocabState::Lists& l) {
      std::vector<vocab::LearnedFix> kept;
      for (auto& f : l.fixes) {
        if (vocab::normalize_key(f.heard) != key) {
          kept.push_back(std::move(f));
          continue;
        }
        removed = true;
        bool known = std::any_of(l.retired.begin(), l.retired.end(), [&](const vocab::RetiredFix& rf) {
          return rf.heard == f.heard && rf.meant == f.meant;
        });
        if (f.auto_ && !known) {
          log::info(vocab::kLogTarget, "learned fixes: auto fix '{}' -> '{}' retired (removed)", f.heard, f.meant);
          l.retired.push_back({f.heard, f.meant});
        }
      }
      l.fixes = std::move(kept);
      return removed;
    });
    if (!r) return err(r.error().full());
    if (!*r) return ok(false);
    log::info(vocab::kLogTarget, "learned fixes: removed '{}'", heard);
    if (auto app = c.parts().app) emit_changed(*app);
    return ok(true);
  });

  (void)arms.add("history_fix_text", [](Call& c) -> Answer {
    std::string text(text::uni::trim(c.args().get<std::string>("text")));
    if (text.empty()) return err("the corrected text is empty");
    auto ctx = c.need(c.parts().history, "historyManager");
    if (!ctx) return err(ctx.error());
    if (!(*ctx)->history) return err(c.missing_part_message("historyManager"));
    const auto id = c.args().get<std::int64_t>("id");
    auto entry = (*ctx)->history->get_entry_by_id(id);
    if (!entry) return err(entry.error().full());
    if (!*entry) return err(fmt::format("history entry {} not found", id));
    auto state = c.parts().vocab;
    auto app = c.parts().app;
    auto learned = vocab::learn_from_edit(state.get(), app ? app->events.get() : nullptr, (*entry)->transcription_text, text,
                                   vocab::FixSource::edit);
    auto up = (*ctx)->history->update_transcription(id, text, (*entry)->post_processed_text, (*entry)->post_process_prompt);
    if (!up) return err(up.error().full());
    return fixes_json(learned);
  });

  (void)arms.add("update_custom_words", [](Call& c) -> Answer {
    auto store = c.need(c.parts().settings, "settings");
    if (!store) return err(store.error());
    auto words = c.args().get<std::vector<std::string>>("words");
    // An empty entry would match between any two words.
    for (const auto& w : words)
      if (text::uni::trim(w).empty()) return err("Custom words must not be empty");
    if (auto r = (*store)->update_settings([&](settings::AppSettings& s) { s.custom_words = words; }); !r)
      return err(r.error().full());
    auto app = c.parts().app;
    if (app) {
      auto keep = keep_folder(*app);
      Result<std::filesystem::path> data = app->app_data_dir();
      text::keep::keep_custom_words(keep, data, words, *Clock::system());
    }
    return ok();
  });

  (void)arms.add("fix_box_current", [](Call& c) -> Answer {
    auto box = c.parts().fix_box;
    auto show = box ? box->current() : std::nullopt;
    if (!show) return ok();
    return ojson{{"mode", text::fixbox::wire_name(show->mode)}, {"text", show->text}};
  });
  (void)arms.add("fix_box_submit", [](Call& c) -> Answer {
    auto box = c.parts().fix_box;
    if (!box) return ojson::array();
    return fixes_json(box->submit(c.args().get<std::string>("text")));
  });
  (void)arms.add("fix_box_cancel", [](Call& c) -> Answer {
    if (auto box = c.parts().fix_box) box->cancel(c.args().get<bool>("giveBackFocus"));
    return ok();
  });

  (void)arms.add("fetch_post_process_models", [](Call& c) -> Answer {
    auto store = c.need(c.parts().settings, "settings");
    if (!store) return err(store.error());
    auto ports = c.parts().language_models;
    std::function<std::expected<std::string, std::string>()> local_key;
    if (ports && ports->has_local_engine()) local_key = [ports] { return ports->local_key(); };
    auto r = llm_client::fetch_post_process_models((*store)->settings_from_store(), c.args().get<std::string>("providerId"),
                                                   local_key);
    if (!r) return err(r.error());
    ojson out = ojson::array();
    for (auto& n : *r) out.push_back(n);
    return out;
  });
}

}  // namespace bf::commands
