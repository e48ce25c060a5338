#include "read/flow/read_flow.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "types/descriptors.hpp"
#include "read/engine/text_prep.hpp"
#include "read/flow/voice_catalog.hpp"

namespace bf::read {

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::read";
constexpr std::string_view kActions = "brook_fen_lib::read::actions";
constexpr std::string_view kRegion = "brook_fen_lib::read::region";

std::uint32_t narrow(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

settings::AppSettings settings_of(const ReadAloudState& st) {
  return st.settings ? st.settings->settings_from_store() : settings::AppSettings{};
}


bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

std::string outcome_text(const ReadOutcome& o) {
  switch (o.kind) {
    case ReadOutcome::Kind::Speaking: return "speaking";
    case ReadOutcome::Kind::Paused: return "paused";
    case ReadOutcome::Kind::Resumed: return "resumed";
    case ReadOutcome::Kind::Stopped: return "stopped";
    case ReadOutcome::Kind::Idle: return "idle";
    case ReadOutcome::Kind::NotPlaying: return "not playing";
    case ReadOutcome::Kind::NothingToResume: return "nothing to resume";
    case ReadOutcome::Kind::NothingToSkip: return "nothing to skip";
    case ReadOutcome::Kind::End: return "end";
    case ReadOutcome::Kind::At: return fmt::format("at {}", o.index);
    case ReadOutcome::Kind::Empty: return "empty";
  }
  return "idle";
}

commands::types::ReadStateEvent state_event_from_snapshot(const ReadSnapshot& s) {
  commands::types::ReadStateEvent e;
  const std::size_t total = s.sentences ? s.sentences->size() : 0;
  e.total = narrow(total);
  e.index = s.index;
  if (s.index >= 0 && static_cast<std::size_t>(s.index) < total) e.sentence = (*s.sentences)[s.index];
  e.playing = s.playing;
  e.paused = s.paused;
  e.synthesizing = s.synthesizing;
  e.speed = s.speed;
  e.voice = s.voice;
  e.audio_stop_ms = s.audio_stop_ms;
  if (s.error) {
    e.error_code = s.error->first;
    e.error_detail = s.error->second;
  }
  e.resume_pos_ms = narrow(s.resume_pos_ms);
  e.sentence_ms = narrow(s.sentence_ms);
  e.position_ms = narrow(s.position_ms);
  return e;
}

void on_read_state(ReadAloudState& st, const ReadSnapshot& snap) {
  try {
    st.emit("read-state-event", commands::types::encode(state_event_from_snapshot(snap)));
  } catch (const std::exception& e) {
    log::debug(kTarget, "read: emit state failed: {}", e.what());
  }
  const auto s = settings_of(st);
  if (s.read_show_bar) {
    if (snap.playing || snap.paused || snap.synthesizing) st.ports.player->show();
    else if (s.read_bar_mode == settings::ReadBarMode::auto_) st.ports.player->hide_later(10.0);
  }
  bool flash = false;
  {
    std::lock_guard g(st.last_error_mu);
    if (!snap.error) {
      st.last_engine_error.reset();
    } else {
      std::string joined = snap.error->first + ":" + snap.error->second;
      if (st.last_engine_error != joined) {
        log::warn(kTarget, "read: engine error {}: {}", snap.error->first, snap.error->second);
        st.last_engine_error = std::move(joined);
        flash = true;
      }
    }
  }
  if (flash) st.ports.player->flash(7.0);
}

void start_read_aloud(const ReadStatePtr& st, bool start_thread, std::function<void()> first) {
  if (!st || !st->engine) return;
  // The engine belongs to the state: the listener must not keep the state alive.
  std::weak_ptr<ReadAloudState> weak = st;
  st->engine->set_listener([weak](const ReadSnapshot& snap) {
    if (auto s = weak.lock()) on_read_state(*s, snap);
  });
  if (!start_thread) return;
  std::lock_guard g(st->threads_mu);
  if (st->startup_thread.joinable()) return;
  try {
    st->startup_thread = std::thread([weak, first = std::move(first)] {
      if (first) first();
      if (auto s = weak.lock()) read_startup(s);
    });
  } catch (const std::system_error& e) {
    thread_spawn_failed("the read-aloud start-up", e.what());
  }
}

void read_startup(const ReadStatePtr& st) {
  if (!st) return;
  auto r = load_saved_voice(st);
  if (!r) log::warn(kTarget, "read: no voice loaded at startup: {}", r.error());
}

std::expected<ReadOutcome, std::string> speak_text(const ReadStatePtr& st, std::string_view text) {
  if (!st || !st->engine) return std::unexpected(std::string(kNotInitialised));
  if (!st->engine->voice_id()) {
    auto r = load_saved_voice(st, true);
    if (!r) return std::unexpected(r.error());
  }
  auto sentences = split_sentences(prepare_text(text));
  if (sentences.empty()) return ReadOutcome{ReadOutcome::Kind::Empty};
  st->engine->speak_sentences(std::move(sentences));
  if (settings_of(*st).read_show_bar) st->ports.player->show();
  return ReadOutcome{ReadOutcome::Kind::Speaking};
}

std::expected<ReadOutcome, std::string> speak_selection(const ReadStatePtr& st) {
  if (!st || !st->engine) return std::unexpected(std::string(kNotInitialised));
  std::optional<std::string> text;
  if (st->ports.selection) {
    auto got = st->ports.selection->capture_selection();
    if (!got) return std::unexpected(got.error());
    text = std::move(*got);
  }
  if (!text || blank(*text)) return ReadOutcome{ReadOutcome::Kind::Empty};
  return speak_text(st, *text);
}

void run_read_action(const ReadStatePtr& st, ReadAction action) {
  switch (action) {
    case ReadAction::Speak: {
      auto r = speak_selection(st);
      if (!r) {
        log::error(kTarget, "read: {}: {}", "speak selection", r.error());
      } else if (r->kind == ReadOutcome::Kind::Empty) {
        log::debug(kActions, "read: nothing selected");
        if (st) {
          st->emit("read-selection-empty", nlohmann::ordered_json::object());
          st->ports.player->flash(5.0);
        }
      } else {
        log::debug(kActions, "read: speak selection → {}", r->debug_name());
      }
      return;
    }
    case ReadAction::Region: begin_region_read(st); return;
    case ReadAction::Toggle:
      if (st && st->engine) log::debug(kActions, "read: toggle → {}", st->engine->toggle().debug_name());
      return;
    case ReadAction::Next:
    case ReadAction::Prev: {
      const int delta = action == ReadAction::Next ? 1 : -1;
      if (!st || !st->engine) {
        log::warn(kActions, "read: engine not initialised");
        return;
      }
      log::debug(kActions, "read: skip {} → {}", delta, st->engine->skip(delta).debug_name());
      return;
    }
    case ReadAction::Stop:
      if (st && st->engine) {
        st->engine->stop();
        log::debug(kActions, "read: stop → {}", "Stopped");
      }
      return;
  }
}

void begin_region_read(const ReadStatePtr& st) {
  log::debug(kRegion, "read: region read is Windows-only in this build");
  if (!st) return;
  st->emit("read-region-unavailable", nullptr);
  st->ports.player->flash(5.0);
}

void region_selected(const ReadStatePtr& st, double, double, double, double) { hide_region_window(st); }

void hide_region_window(const ReadStatePtr& st) {
  if (st && st->ports.region) st->ports.region->hide();
}

}  // namespace bf::read
