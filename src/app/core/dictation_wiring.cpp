// The dictation flow wired into the windowed start: the coordinator thread (started by the
// setup hook before the core), and its handle filled with the managers and its collaborators
// (dictation_ports.cpp) once the core has made them.
#include "app/core/dictation_ports.hpp"
#include "app/core/windowed.hpp"
#include "app/headless_runs/adapters.hpp"
#include "base/log.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"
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

// The secure-input fallback and the shortcut subsystem reach each other through these: the
// fallback parses and registers its shadow bindings through the shortcuts, the shortcuts ask
// it to reconcile after their own changes, and the setting commands register through them.
std::shared_ptr<shortcut::BindingRegistrar> connect_secure_input(const std::shared_ptr<shortcut::SecureInputState>& si,
                                                                const std::shared_ptr<shortcut::Shortcuts>& shortcuts) {
  std::weak_ptr<shortcut::Shortcuts> weak = shortcuts;
  auto ports = si->ports();
  ports.parse_hotkey = [](std::string_view text) -> std::optional<shortcut::ParsedHotkey> {
    auto h = keys::Hotkey::from_str(text);
    if (!h) return std::nullopt;
    shortcut::ParsedHotkey p;
    p.modifiers = h->modifiers.bits;
    if (h->key) p.key = std::string(keys::display_name(*h->key));
    return p;
  };
  ports.canonical_text = [](std::uint32_t modifiers, const std::string& key) {
    keys::Hotkey h;
    h.modifiers = keys::Modifiers(modifiers);
    for (int k = 0; k < keys::kKeyCount && !key.empty(); ++k)
      if (keys::display_name(static_cast<keys::Key>(k)) == key) h.key = static_cast<keys::Key>(k);
    return h.to_canonical_string();
  };
  ports.should_register_binding = [](std::string_view id, const settings::AppSettings& s) {
    return shortcut::should_register_binding(id, s);
  };
  ports.register_global_shortcut = [weak](const settings::ShortcutBinding& b) -> Result<void> {
    auto s = weak.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::register_global_shortcut(*s, b));
  };
  ports.unregister_global_shortcut = [weak](const settings::ShortcutBinding& b) -> Result<void> {
    auto s = weak.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::unregister_global_shortcut(*s, b));
  };
  ports.shortcuts_initialized = [weak] {
    auto s = weak.lock();
    return s && s->initialized();
  };
  si->set_ports(std::move(ports));

  std::weak_ptr<shortcut::SecureInputState> weak_si = si;
  shortcut::SecureInputHooks hooks;
  hooks.reconcile = [weak_si] {
    if (auto s = weak_si.lock()) s->reconcile_fallback();
  };
  hooks.set_cancel_registered = [weak_si](bool on) {
    if (auto s = weak_si.lock()) s->set_cancel_registered(on);
  };
  hooks.sustained = [weak_si] {
    auto s = weak_si.lock();
    return s && s->sustained();
  };
  hooks.secure_input_enabled = [weak_si] {
    auto s = weak_si.lock();
    return s && s->live_enabled();
  };
  hooks.mark_recorder_blocked = [weak_si] {
    auto s = weak_si.lock();
    return s && !s->set_recorder_blocked();
  };
  hooks.announce = [weak_si] {
    if (auto s = weak_si.lock()) s->emit_changed();
  };
  hooks.find_holder = [weak_si]() -> std::optional<std::pair<std::int32_t, std::string>> {
    auto s = weak_si.lock();
    if (!s) return std::nullopt;
    auto c = s->find_holder();  // who holds it now, not who held it when the period began
    if (!c) return std::nullopt;
    return std::pair<std::int32_t, std::string>{c->pid, c->name};
  };
  shortcuts->set_secure_input_hooks(std::move(hooks));

  shortcut::BindingRegistrar registrar;
  registrar.register_binding = [weak](const settings::ShortcutBinding& b) -> Result<void> {
    auto s = weak.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::register_binding(*s, b));
  };
  registrar.unregister_binding = [weak](const settings::ShortcutBinding& b) -> Result<void> {
    auto s = weak.lock();
    if (!s) return fail("the shortcut subsystem has ended");
    return as_result(shortcut::unregister_binding(*s, b));
  };
  registrar.suspend_all = [weak] {
    if (auto s = weak.lock()) shortcut::suspend_all_shortcuts(*s);
  };
  registrar.resume_all = [weak] {
    if (auto s = weak.lock()) shortcut::resume_all_shortcuts(*s);
  };
  return std::make_shared<shortcut::BindingRegistrar>(std::move(registrar));
}
}

void start_dictation_coordinator(CoreState& st) {
  if (!st.dictation) st.dictation = std::make_shared<dictation::DictationApp>();
  auto& app = *st.dictation;
  if (st.clock) app.clock = st.clock;
  app.store = st.store;
  app.events = st.events;
  // The thread takes inputs from here on; it handles the first once the core has wired the
  // flow (wire_dictation), so nothing reads the handle while start-up still fills it.
  auto inbox = dictation::open_transcription_coordinator(st.dictation);
  st.coordinator_gate.gate = std::make_shared<dictation::StartGate>();
  dictation::spawn_coordinator_thread(st.dictation, [](std::string_view id) { return shortcut::find_action(id); },
                                      std::move(inbox), st.coordinator_gate.gate);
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
    dictation::spawn_coordinator_thread(st.dictation, [](std::string_view id) { return shortcut::find_action(id); },
                                        dictation::open_transcription_coordinator(st.dictation));
  else if (auto gate = st.coordinator_gate.gate)
    gate->open();
  return {};
}

void make_shortcuts(CoreState& st) {
  if (st.shortcuts) return;
  auto input = st.deps.desktop_input ? st.deps.desktop_input()
                                     : platform::input::detect_desktop_input(!st.shell || st.shell->kind() == "virtual");
  shortcut::ShortcutsDeps d;
  d.store = st.store;
  d.events = st.events;
  d.backend = input.backend;
  if (!input.backend_missing.empty()) d.backend_missing = input.backend_missing;
  d.input = input.input;
  if (st.clock) d.clock = st.clock;
  d.app_name = std::string(ui::kProductName);
  if (st.transcription) {
    auto tm = *st.transcription;
    d.preload_packs = [tm](std::string_view trigger) mutable { tm.preload_packs_after_settings_change(trigger); };
  }
  if (auto tray = st.tray) d.request_tray_sync = [tray] { tray->request_sync(); };
  auto shortcuts = std::make_shared<shortcut::Shortcuts>(std::move(d));
  // Every press and release of a binding, with the sender's time stamp of the key edge.
  std::weak_ptr<dictation::DictationApp> weak = st.dictation;
  shortcuts->set_event_handler([weak](const shortcut::ShortcutEvent& e) {
    if (auto app = weak.lock()) shortcut::handle_shortcut_event(app, e.binding_id, e.shortcut, e.pressed, e.uptime);
  });
  st.shortcuts = shortcuts;
  if (st.secure_input) st.binding_registrar = connect_secure_input(st.secure_input, shortcuts);
}

}  // namespace bf::app
