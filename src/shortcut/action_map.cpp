#include "shortcut/action_map.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"

namespace bf::shortcut {

namespace {

using dictation::ShortcutAction;
using Map = std::unordered_map<std::string, std::shared_ptr<const ShortcutAction>>;

const Map& action_map() {
  static const Map map = [] {
    Map m;
    m.emplace("transcribe", std::make_shared<dictation::TranscribeAction>(false, false));
    m.emplace("transcribe_with_post_process", std::make_shared<dictation::TranscribeAction>(true, false));
    m.emplace("transcribe_alt", std::make_shared<dictation::TranscribeAction>(false, true));
    m.emplace("cancel", std::make_shared<CancelAction>());
    m.emplace("transcribe_submit", std::make_shared<dictation::FinishAndSendAction>());
    m.emplace("repaste_last", std::make_shared<RepasteLastAction>());
    m.emplace("fix_word", std::make_shared<FixWordAction>());
    m.emplace("test", std::make_shared<dictation::TestAction>());
    const char* reads[] = {"read_speak", "read_region", "read_toggle", "read_next", "read_prev", "read_stop"};
    for (std::uint8_t i = 0; i < 6; ++i) m.emplace(reads[i], std::make_shared<ReadAction>(i));
    const char* scribes[] = {"scribe_toggle", "scribe_pause", "scribe_mark"};
    for (std::uint8_t i = 0; i < 3; ++i) m.emplace(scribes[i], std::make_shared<ScribeAction>(i));
    return m;
  }();
  return map;
}

// A key that arrives before the dictation's parts are wired does nothing.
bool wired(const dictation::DictationApp& app) {
  if (app.ports) return true;
  log::error(kLogTarget, "a shortcut arrived before the dictation was wired");
  return false;
}

// The read, meeting and fix-box commands block their caller: each gets a detached thread.
void detached(const char* name, std::function<void()> f) {
  if (!f) return;
  try {
    spawn_named(name, std::move(f)).detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "{} cannot start: {}", name, e.what());
  }
}

}  // namespace

void CancelAction::start(const dictation::App& app, const std::string&, const std::string&) const {
  dictation::cancel_current_operation(app);
}

void RepasteLastAction::start(const dictation::App& app, const std::string&, const std::string&) const {
  if (!wired(*app)) return;
  auto r = app->on_main([d = app->ports->shared_delivery()] { d->repaste_last(); });
  if (!r) log::error(kLogTarget, "re-paste cannot run on the main thread: {}", r.error().full());
}

void FixWordAction::stop(const dictation::App& app, const std::string&, const std::string&) const {
  if (!wired(*app)) return;
  detached("bf-fix-box", [f = app->ports->fix_box()] { f->open_fix_box(); });
}

void ReadAction::start(const dictation::App& app, const std::string&, const std::string&) const {
  if (command_ == 0 || !wired(*app)) return;
  detached("bf-read", [f = app->ports->read_aloud(), c = command_] { f->run_read_action(c); });
}

void ReadAction::stop(const dictation::App& app, const std::string&, const std::string&) const {
  if (command_ != 0 || !wired(*app)) return;
  detached("bf-read", [f = app->ports->read_aloud()] { f->run_read_action(0); });
}

void ScribeAction::start(const dictation::App& app, const std::string&, const std::string&) const {
  if (!wired(*app)) return;
  detached("bf-scribe", [f = app->ports->meetings(), c = command_] { f->handle_scribe_binding(c); });
}

std::shared_ptr<const ShortcutAction> find_action(std::string_view binding_id) {
  const auto& m = action_map();
  auto it = m.find(std::string(binding_id));
  return it == m.end() ? nullptr : it->second;
}

void handle_shortcut_event(const dictation::App& app, std::string_view binding_id, std::string_view shortcut,
                           bool pressed, std::optional<Clock::time_point> at) {
  const auto s = app->settings();
  if (binding_id == "transcribe" || binding_id == "transcribe_alt" || binding_id == "transcribe_with_post_process") {
    auto c = app->coordinator;
    if (!c) {
      log::warn(kLogTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    // A threshold the file holds beyond what the setter takes (by hand, or an older build)
    // counts as ten seconds, so it can never wrap into a negative duration.
    const auto hold = std::chrono::milliseconds(std::min<std::uint64_t>(s.hold_threshold_ms, 10'000));
    c->send_input(binding_id, shortcut, pressed, s.shortcut_activation, hold, false, at);
    return;
  }
  auto action = find_action(binding_id);
  if (!action) {
    log::warn(kLogTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}", binding_id,
              shortcut, pressed);
    return;
  }
  const std::string id(binding_id), text(shortcut);
  if (binding_id == "cancel" || binding_id == "transcribe_submit") {
    if (!app->recording) {
      log::error(kLogTarget, "the recording manager is not managed");
      return;
    }
    if (pressed && app->recording->is_recording()) action->start(app, id, text);
    return;
  }
  if (pressed) action->start(app, id, text);
  else action->stop(app, id, text);
}

}  // namespace bf::shortcut
