// The dictation flow wired into the windowed start: the coordinator thread (started by the
// setup hook before the core), and its handle filled with the managers and its collaborators
// (dictation_ports.cpp) once the core has made them.
#include <utility>

#include "app/core/dictation_ports.hpp"
#include "app/core/windowed.hpp"
#include "app/headless_runs/adapters.hpp"
#include "base/log.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/road.hpp"
#include "keys/hotkey.hpp"
#include "platform/input/linux_input.hpp"
#include "shortcut/action_map.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::app {

namespace {
constexpr std::string_view kSignalTarget = "brook_fen_lib::signal_handle";

Result<void> as_result(const shortcut::Status& s) {
  if (s) return {};
  return fail(s.error());
}

// The fallback parses and registers its shadow bindings through the shortcuts and redraws
// the tray. Weak: the secure-input state outlives neither, and the tray reads the state.
class SecureInputPortsOverShortcuts final : public shortcut::SecureInputPorts {
 public:
  SecureInputPortsOverShortcuts(std::weak_ptr<shortcut::Shortcuts> shortcuts, std::weak_ptr<ui::TraySync> tray)
      : shortcuts_(std::move(shortcuts)), tray_(std::move(tray)) {}
  std::optional<shortcut::ParsedHotkey> parse_hotkey(std::string_view text) override {
    auto h = keys::Hotkey::from_str(text);
    if (!h) return std::nullopt;
    shortcut::ParsedHotkey p;
    p.modifiers = h->modifiers.bits;
    if (h->key) p.key = std::string(keys::display_name(*h->key));
    return p;
  }
  std::string canonical_text(std::uint32_t modifiers, const std::string& key) override {
    keys::Hotkey h;
    h.modifiers = keys::Modifiers(modifiers);
    for (int k = 0; k < keys::kKeyCount && !key.empty(); ++k)
      if (keys::display_name(static_cast<keys::Key>(k)) == key) h.key = static_cast<keys::Key>(k);
    return h.to_canonical_string();
  }
  bool should_register_binding(std::string_view id, const settings::AppSettings& s) override {
    return shortcut::should_register_binding(id, s);
  }
  Result<void> register_global_shortcut(const settings::ShortcutBinding& b) override {
    auto s = shortcuts_.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::register_global_shortcut(*s, b));
  }
  Result<void> unregister_global_shortcut(const settings::ShortcutBinding& b) override {
    auto s = shortcuts_.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::unregister_global_shortcut(*s, b));
  }
  bool shortcuts_initialized() override {
    auto s = shortcuts_.lock();
    return s && s->initialized();
  }
  void request_tray_sync() override {
    if (auto tray = tray_.lock()) tray->request_sync();
  }

 private:
  std::weak_ptr<shortcut::Shortcuts> shortcuts_;
  std::weak_ptr<ui::TraySync> tray_;
};

// The shortcuts ask the monitor about the keyboard's holder and have it reconcile after their
// own changes.
class SecureInputHooksOverState final : public shortcut::SecureInputHooks {
 public:
  explicit SecureInputHooksOverState(std::weak_ptr<shortcut::SecureInputState> si) : si_(std::move(si)) {}
  void reconcile() override {
    if (auto s = si_.lock()) s->reconcile_fallback();
  }
  void set_cancel_registered(bool on) override {
    if (auto s = si_.lock()) s->set_cancel_registered(on);
  }
  bool sustained() override {
    auto s = si_.lock();
    return s && s->sustained();
  }
  bool secure_input_enabled() override {
    auto s = si_.lock();
    return s && s->live_enabled();
  }
  bool mark_recorder_blocked() override {
    auto s = si_.lock();
    return s && !s->set_recorder_blocked();
  }
  void announce() override {
    if (auto s = si_.lock()) s->emit_changed();
  }
  std::optional<std::pair<std::int32_t, std::string>> find_holder() override {
    auto s = si_.lock();
    if (!s) return std::nullopt;
    auto c = s->find_holder();  // who holds it now, not who held it when the period began
    if (!c) return std::nullopt;
    return std::pair<std::int32_t, std::string>{c->pid, c->name};
  }

 private:
  std::weak_ptr<shortcut::SecureInputState> si_;
};

// The setting commands register through the keyboard implementation in use.
class ShortcutsRegistrar final : public shortcut::BindingRegistrar {
 public:
  explicit ShortcutsRegistrar(std::weak_ptr<shortcut::Shortcuts> shortcuts) : shortcuts_(std::move(shortcuts)) {}
  Result<void> register_binding(const settings::ShortcutBinding& b) override {
    auto s = shortcuts_.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::register_binding(*s, b));
  }
  Result<void> unregister_binding(const settings::ShortcutBinding& b) override {
    auto s = shortcuts_.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::unregister_binding(*s, b));
  }
  void suspend_all() override {
    if (auto s = shortcuts_.lock()) shortcut::suspend_all_shortcuts(*s);
  }
  void resume_all() override {
    if (auto s = shortcuts_.lock()) shortcut::resume_all_shortcuts(*s);
  }

 private:
  std::weak_ptr<shortcut::Shortcuts> shortcuts_;
};

class TranscriptionPackPreloader final : public shortcut::PackPreloader {
 public:
  explicit TranscriptionPackPreloader(transcription::TranscriptionManager tm) : tm_(std::move(tm)) {}
  void preload_packs_after_settings_change(std::string_view trigger) override {
    tm_.preload_packs_after_settings_change(trigger);
  }

 private:
  transcription::TranscriptionManager tm_;
};
}  // namespace

void start_dictation_coordinator(CoreState& st) {
  if (!st.dictation) st.dictation = std::make_shared<dictation::DictationApp>();
  auto& app = *st.dictation;
  if (st.clock) app.clock = st.clock;
  app.store = st.store;
  app.events = st.events;
  // The thread takes inputs from here on; it handles the first once the core has wired the
  // flow (wire_dictation), so nothing reads the handle while start-up still fills it.
  st.coordinator_gate.gate = std::make_shared<dictation::StartGate>();
  dictation::DictationRoad::open_coordinator(
      st.dictation, [](std::string_view id) { return shortcut::find_action(id); }, st.coordinator_gate.gate);
}

CoordinatorInput coordinator_input(const CoreState& st) {
  std::weak_ptr<dictation::DictationApp> weak = st.dictation;
  return [weak](std::string_view binding, std::string_view shortcut) {
    auto a = weak.lock();
    if (!a || !a->coordinator) {
      log::warn(kSignalTarget, "TranscriptionCoordinator not initialized");
      return;
    }
    a->coordinator->send_input(binding, shortcut, true, settings::ShortcutActivation::toggle, Clock::duration::zero(),
                               true);
  };
}

std::function<void()> cancel_current_operation(const CoreState& st) {
  std::weak_ptr<dictation::DictationApp> weak = st.dictation;
  return [weak] {
    if (auto a = weak.lock()) dictation::cancel_current_operation(a);
  };
}

Result<void> wire_dictation(CoreState& st) {
  if (!st.dictation) st.dictation = std::make_shared<dictation::DictationApp>();
  auto& app = *st.dictation;
  if (st.clock) app.clock = st.clock;
  app.store = st.store;
  app.events = st.events;
  app.recording = st.recording;
  app.transcription = st.transcription;
  app.history = st.history;
  app.usage = st.usage;
  app.overlay = st.overlay_switch;
  if (st.models) app.models = std::make_shared<headless::ModelManagerRegistry>(*st.models);
  app.product_name = std::string(ui::kProductName);
  auto ports = dictation::DictationPorts::create(dictation_wiring(st));
  if (!ports) return fail(ports.error().context("Failed to wire the dictation"));
  app.ports = std::move(*ports);
  if (!app.coordinator)
    dictation::DictationRoad::open_coordinator(st.dictation,
                                               [](std::string_view id) { return shortcut::find_action(id); });
  else if (auto gate = st.coordinator_gate.gate)
    gate->open();
  return {};
}

void make_shortcuts(CoreState& st) {
  if (st.shortcuts) return;
  // Taken, not copied: the shortcuts alone hold the input once they are made.
  auto input = st.deps.desktop_input
                   ? *std::exchange(st.deps.desktop_input, std::nullopt)
                   : platform::input::detect_desktop_input(!st.shell || st.shell->kind() == "virtual");
  shortcut::ShortcutsDeps d;
  d.store = st.store;
  d.events = st.events;
  d.backend = input.backend;
  if (!input.backend_missing.empty()) d.backend_missing = input.backend_missing;
  d.input = input.input;
  if (st.clock) d.clock = st.clock;
  d.app_name = std::string(ui::kProductName);
  if (st.transcription) d.packs = std::make_shared<TranscriptionPackPreloader>(*st.transcription);
  if (st.secure_input) d.secure_input = std::make_shared<SecureInputHooksOverState>(st.secure_input);
  auto shortcuts = std::make_shared<shortcut::Shortcuts>(std::move(d));
  // Every press and release of a binding, with the sender's time stamp of the key edge.
  std::weak_ptr<dictation::DictationApp> weak = st.dictation;
  shortcuts->set_event_handler([weak](const shortcut::ShortcutEvent& e) {
    if (auto app = weak.lock()) shortcut::handle_shortcut_event(app, e.binding_id, e.shortcut, e.pressed, e.uptime);
  });
  st.shortcuts = shortcuts;
  st.binding_registrar = std::make_shared<ShortcutsRegistrar>(shortcuts);
  if (st.secure_input) st.secure_input->set_ports(std::make_shared<SecureInputPortsOverShortcuts>(shortcuts, st.tray));
}

}  // namespace bf::app
