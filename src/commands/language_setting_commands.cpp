// The language settings: the dictation language (which re-picks the speech pack and may load
// it), the output languages and the alternate pair (which warm the local translation engine
// when a translation will be needed), the translator's model, install and removal, and the
// clean-up switches applied to every transcript.
#include <thread>

#include "commands/arm_support.hpp"
#include "commands/translator_port.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/transcription/language_packs.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::commands {

using settings::AppSettings;
namespace lp = transcription::language_packs;

namespace {

class StorePort final : public transcription::SettingsPort {
 public:
  explicit StorePort(std::shared_ptr<settings::SettingsStore> store) : store_(std::move(store)) {}
  AppSettings read() override { return store_->settings_from_store(); }
  void update(const std::function<void(AppSettings&)>& change) override {
    if (auto r = store_->update_settings(change); !r)
      log::error(kShortcutTarget, "failed to store settings: {}", r.error().full());
  }

 private:
  std::shared_ptr<settings::SettingsStore> store_;
};

class Registry final : public transcription::ModelRegistry {
 public:
  explicit Registry(models::ModelManager m) : m_(std::move(m)) {}
  std::optional<models::ModelInfo> get_model_info(std::string_view id) override { return m_.get_model_info(id); }
  std::vector<models::ModelInfo> get_available_models() override { return m_.get_available_models(); }
  std::optional<std::filesystem::path> model_path(std::string_view id) override { return m_.model_path(id); }
  void update_native_capabilities(std::string_view, bool, bool, bool, const std::vector<std::string>&) override {}
  std::vector<std::string> primary_languages(std::string_view id) override {
    auto m = m_.get_model_info(id);
    return m ? m->primary_languages : std::vector<std::string>{};
  }

 private:
  models::ModelManager m_;
};

// The text before the first "-" or "_".
std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find_first_of("-_")); }

void prewarm(const Call& c) {
  if (auto t = c.parts().translator) t->prewarm("setting");
}

std::string not_built(const Call& c) {
  const auto* spec = find_command(c.name());
  return spec ? not_available_message(*spec) : "the translation engine is not built";
}

Arm store_output_language(std::string AppSettings::*field) {
  return [field](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto language = c.args().get<std::string>("language");
    auto stored = (*store)->update_settings([&](AppSettings& s) { s.*field = language; });
    if (!stored) return err(stored.error().full());
    const AppSettings& s = *stored;
    if (needs_translation(s.selected_language, s.output_language, s.translate_to_english) ||
        needs_translation(s.alt_input_language, s.alt_output_language, s.translate_to_english))
      prewarm(c);
    return ok();
  };
}

}  // namespace

// Whether the local engine will translate this pair. The output resolves to a target
// language: none for "spoken" (and for "follow" under translate-to-English, which counts as
// "spoken"), the input itself for "follow" unless the input names no language.
bool needs_translation(std::string_view input, std::string_view output, bool translate_to_english) {
  if (translate_to_english && output == "follow") output = "spoken";
  std::optional<std::string_view> target;
  if (output.empty() || output == "spoken") target.reset();
  else if (output == "follow") {
    if (!input.empty() && input != "auto") target = input;
  } else {
    target = output;
  }
  if (!target) return false;
  if (input == "auto") return true;
  return primary_subtag(*target) != primary_subtag(input);
}

void add_language_setting_arms(Arms& arms) {
  (void)arms.add("change_selected_language_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto language = c.args().get<std::string>("language");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.selected_language = language; }); !r) return r;
    auto mm = c.parts().models;
    if (!mm) return ok();
    StorePort port(*store);
    Registry registry(*mm);
    auto changed = lp::repair_language(port, registry, "setting");
    if (!changed) return ok();
    if (auto app = c.parts().app) {
      transcription::ModelStateEvent e;
      e.event_type = "selection_changed";
      e.model_id = *changed;
      app->emit("model-state-changed", e.to_json());
    }
    // Load the new pack in place of a loaded one; with nothing loaded, load nothing now.
    if (auto tm = c.parts().transcription; tm && tm->has_ready_engine())
      tm->start_background_load();
    return ok();
  });

  (void)arms.add("pack_for_language", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto mm = c.need(c.parts().models, "modelManager");
    if (!mm) return err(mm.error());
    auto language = c.args().get<std::string>("language");
    const std::string current = (*store)->settings_from_store().selected_model;
    Registry registry(**mm);
    auto candidates = lp::pack_candidates(registry);
    auto choice = lp::pick_pack_for_language(candidates, current, language);
    std::optional<std::string> id;
    if (std::holds_alternative<lp::KeepCurrent>(choice)) id = current;
    else if (auto* sw = std::get_if<lp::Switch>(&choice)) id = sw->id;
    else if (auto* dl = std::get_if<lp::Download>(&choice)) id = dl->wanted ? dl->wanted : dl->fallback;
    if (!id) return ok();
    for (const auto& cand : candidates)
      if (cand.id == *id) return answer(types::LanguagePackChoice{cand.id, cand.downloaded, cand.size_mb});
    return ok();
  });

  (void)arms.add("change_output_language_setting", store_output_language(&AppSettings::output_language));
  (void)arms.add("change_alt_output_language_setting", store_output_language(&AppSettings::alt_output_language));

  (void)arms.add("change_alt_input_language_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto language = c.args().get<std::string>("language");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.alt_input_language = language; }); !r) return r;
    if (auto tm = c.parts().transcription)
      std::thread([m = *tm]() mutable { m.preload_packs_after_settings_change("setting"); }).detach();
    return ok();
  });

  (void)arms.add("change_auto_fix_transcripts_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.auto_fix_transcripts = enabled; }); !r) return r;
    if (enabled) prewarm(c);  // auto-fix runs on the local engine
    return ok();
  });

  (void)arms.add("change_translate_to_english_setting",
                 store_argument<bool>("enabled", &AppSettings::translate_to_english));
  (void)arms.add("change_translation_speaker_setting",
                 store_argument<settings::SpeakerGender>("speaker", &AppSettings::translation_speaker));
  (void)arms.add("change_translator_model_setting", store_argument<std::string>("model", &AppSettings::translator_model));
  (void)arms.add("change_learn_from_auto_fixes_setting",
                 store_argument<bool>("enabled", &AppSettings::learn_from_auto_fixes));
  (void)arms.add("change_filler_word_removal_enabled_setting",
                 store_argument<bool>("enabled", &AppSettings::filler_word_removal_enabled));
  (void)arms.add("change_spoken_punctuation_setting",
                 store_argument<bool>("enabled", &AppSettings::spoken_punctuation_enabled));
  // Scores run from 0 to 1: a threshold above 1 would replace almost every word of a similar
  // length with a custom word.
  (void)arms.add("change_word_correction_threshold_setting",
                 store_in_range<double>("threshold", &AppSettings::word_correction_threshold, 0.0, 1.0,
                                        "The word correction threshold"));

  (void)arms.add("translator_status", [](Call& c) -> Answer {
    auto t = c.parts().translator;
    if (!t) return err(not_built(c));
    auto s = t->status();
    if (!s) return err(s.error());
    return ok(*s);
  });
  (void)arms.add("translator_install", [](Call& c) -> Answer {
    auto t = c.parts().translator;
    if (!t) return err(not_built(c));
    if (auto r = t->install(); !r) return err(r.error());
    return ok();
  });
  (void)arms.add("translator_cancel", [](Call& c) -> Answer {
    if (auto t = c.parts().translator) t->cancel_install();
    return ok();
  });
  (void)arms.add("translator_remove", [](Call& c) -> Answer {
    auto t = c.parts().translator;
    if (!t) return err(not_built(c));
    if (auto r = t->remove_pack(); !r) return err(r.error());
    return ok();
  });
}

}  // namespace bf::commands
