// Switching between the two keyboard implementations at run time, and recording a new
// shortcut with a second key listener whose every event goes to the pages.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "shortcut/inner.hpp"

namespace bf::shortcut {

using commands::types::ImplementationChangeResult;
using keys::Modifiers;

namespace {

std::string impl_value(KeyboardImplementation impl) {
  return impl == KeyboardImplementation::native_keys ? "native_keys" : "global_shortcuts";
}

}  // namespace

std::string get_keyboard_implementation(Shortcuts& s) { return impl_value(active_implementation(s, s.inner().load())); }

std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation_setting(Shortcuts& s,
                                                                                              const std::string& value) {
  auto& in = s.inner();
  auto settings = in.load();
  auto current = active_implementation(s, settings);
  KeyboardImplementation requested = KeyboardImplementation::global_shortcuts;
  if (value == "native_keys") {
    requested = KeyboardImplementation::native_keys;
  } else if (value != "global_shortcuts") {
    log::warn(kTarget, "Unknown keyboard implementation '{}'; falling back to GlobalShortcut", log::value(value));
  }
  if (requested == current && !(in.global_override.load() && requested == KeyboardImplementation::native_keys))
    return ImplementationChangeResult{true, {}};
  log::info(kTarget, "Switching keyboard implementation from {} to {}", implementation_log_name(current),
            implementation_log_name(requested));
  for (const auto& [id, b] : settings.bindings) {
    if (id == "cancel") continue;
    auto r = current == KeyboardImplementation::native_keys ? unregister_native_shortcut(s, b) : unregister_global_shortcut(s, b);
    if (!r) log::warn(kTarget, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
  }
  if (auto w = in.deps.store->update_settings([&](settings::AppSettings& st) { st.keyboard_implementation = requested; }); !w)
    log::error(kTarget, "Failed to store the keyboard implementation: {}", w.error().full());
  if (requested == KeyboardImplementation::global_shortcuts) {
    in.global_override.store(false);
    in.reconcile();
  } else if (!native_keys_started(s)) {
    // The first start in this process: only the listener; the pass below registers and
    // validates every binding, as any later switch does.
    auto started = start_native_keys(s, false);
    if (!started) {
      const auto& reason = started.error().message();
      log::error(kTarget, "Failed to initialize NativeKeys: {}", reason);
      bool permanent = started.error().code == "permanent";
      if (permanent) {
        (void)in.deps.store->update_settings(
            [&](settings::AppSettings& st) { st.keyboard_implementation = KeyboardImplementation::global_shortcuts; });
        in.global_override.store(false);
      } else {
        // A passing failure: this run uses global shortcuts, the stored choice stays.
        in.global_override.store(true);
      }
      in.reconcile();
      init_global_shortcuts(s);
      return std::unexpected(fmt::format(
          "Failed to initialize NativeKeys: {}. The global shortcut implementation was restored{}.", reason,
          permanent ? "" : " for this session"));
    }
    in.global_override.store(false);
  } else {
    in.global_override.store(false);
  }
  std::vector<std::string> reset;
  auto defaults = settings::default_bindings();
  auto now = in.load();
  for (const auto& d : defaults) {
    if (d.id == "cancel") continue;
    auto it = now.bindings.find(d.id);
    ShortcutBinding b = it != now.bindings.end() ? it->second : d;
    if (trim_is_empty(b.current_binding)) {
      log::debug(kTarget, "Shortcut '{}' is unbound; skipping registration", d.id);
      continue;
    }
    if (auto v = validate_shortcut_for_implementation(b.current_binding, requested); !v) {
      log::info(kTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", d.id, log::value(b.current_binding),
                implementation_log_name(requested), v.error());
      // A binding unbound by default goes back to unbound, and a replacement another binding
      // already holds is not taken: two shortcuts on one combination would both fire, or one
      // would fail to register.
      std::string replacement = d.default_binding;
      if (!trim_is_empty(replacement) && !validate_shortcut_for_implementation(replacement, requested)) {
        log::info(kTarget, "Default '{}' is also invalid for {}; using '{}'", replacement, implementation_log_name(requested),
                  "option+space");
        replacement = "option+space";
      }
      if (!trim_is_empty(replacement))
        if (auto holder = holder_of(d.id, replacement, now, requested)) {
          log::info(kTarget, "'{}' is held by '{}'; leaving '{}' unbound", replacement, *holder, d.id);
          replacement.clear();
        }
      b.current_binding = replacement;
      now.bindings[d.id] = b;
      reset.push_back(d.id);
      if (trim_is_empty(replacement)) continue;
    }
    if (should_register_binding(d.id, now)) {
      auto r = requested == KeyboardImplementation::native_keys ? register_native_shortcut(s, b) : register_global_shortcut(s, b);
      if (!r)
        log::error(kTarget, "Failed to register shortcut '{}' for {}: {}", d.id, implementation_log_name(requested), r.error());
    }
  }
  if (!reset.empty()) {
    auto changed = now.bindings;
    if (auto w = in.deps.store->update_settings([&](settings::AppSettings& st) {
          for (const auto& id : reset) st.bindings[id] = changed[id];
        });
        !w)
      log::error(kTarget, "Failed to store the reset bindings: {}", w.error().full());
  }
  in.reconcile();
  nlohmann::ordered_json payload;
  payload["setting"] = "keyboard_implementation";
  payload["value"] = value;
  payload["reset_bindings"] = reset;
  in.emit("settings-changed", payload);
  log::info(kTarget, "Keyboard implementation switched to {}", implementation_log_name(requested));
  return ImplementationChangeResult{true, reset};
}

nlohmann::ordered_json native_keys_event_payload(const keys::RawKeyEvent& e) {
  nlohmann::ordered_json mods = nlohmann::ordered_json::array();
  auto both = [&](std::uint32_t f) { return (e.modifiers.bits & f) == f; };
  if (both(Modifiers::CTRL)) mods.push_back("ctrl");
  if (both(Modifiers::OPT)) mods.push_back("option");
  if (both(Modifiers::SHIFT)) mods.push_back("shift");
  if (both(Modifiers::CMD)) mods.push_back("command");
  if (e.modifiers.has(Modifiers::FN)) mods.push_back("fn");
  nlohmann::ordered_json out;
  out["modifiers"] = mods;
  if (e.key) {
    std::string k(keys::display_name(*e.key));
    for (auto& c : k)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    out["key"] = k;
  } else {
    out["key"] = nullptr;
  }
  out["is_key_down"] = e.pressed;
  out["hotkey_string"] = (e.modifiers.empty() && !e.key) ? std::string() : keys::Hotkey{e.modifiers, e.key}.to_canonical_string();
  return out;
}

Status start_native_keys_recording(Shortcuts& s, const std::string& binding_id) {
  auto& in = s.inner();
  auto settings = in.load();
  if (active_implementation(s, settings) != KeyboardImplementation::native_keys)
    return std::unexpected(std::string("native-keys is not the active keyboard implementation"));
  auto* hooks = in.secure();
  if (hooks && hooks->secure_input_enabled()) {
    if (hooks->mark_recorder_blocked()) {
      log::warn(kSecureTarget, "SecureInput: shortcut recording attempt blocked \u2014 surfacing warning");
      hooks->announce();
    }
    return std::unexpected(std::string("secure-input-active"));
  }
  auto st = in.native_state();
  if (!st) return std::unexpected(std::string("NativeKeysState not initialized"));
  // Checked before suspending: resuming here would bring the bindings back in the middle of
  // the recording that is already running.
  if (st->shortcut_recording.load(std::memory_order_acquire)) return std::unexpected(std::string("Already recording"));
  suspend_all_shortcuts(s);
  auto listener = keys::HotkeyManager::create(in.deps.input);
  if (!listener) {
    resume_all_shortcuts(s);
    return std::unexpected(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
  }
  {
    std::lock_guard g(st->listener_mu);
    st->recording_listener = std::move(*listener);
  }
  {
    std::lock_guard g(st->binding_mu);
    st->recording_binding_id = binding_id;
  }
  // The loop of an earlier recording has been told to end; wait for it before the next.
  std::thread old;
  {
    std::lock_guard g(st->loop_mu);
    old = std::move(st->recording_loop);
  }
  st->recording_loop_active->store(false);
  if (old.joinable()) old.join();
  st->shortcut_recording.store(true, std::memory_order_release);
  st->recording_loop_active->store(true, std::memory_order_release);
  auto active = st->recording_loop_active;
  auto* inner = &in;
  std::weak_ptr<NativeKeysState> weak = st;
  {
    std::lock_guard g(st->loop_mu);
    st->recording_loop = std::thread([inner, active, weak] {
      set_thread_name("bf-key-recording");
      while (active->load(std::memory_order_acquire)) {
        auto state = weak.lock();
        if (!state) break;
        std::optional<keys::RawKeyEvent> e;
        {
          std::lock_guard g(state->listener_mu);
          if (state->recording_listener) e = state->recording_listener->raw_events().try_recv();
        }
        state.reset();
        if (!e) {
          inner->deps.clock->sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        inner->emit("native-keys-event", native_keys_event_payload(*e));
      }
      log::debug(kNativeTarget, "Recording loop ended");
    });
  }
  log::debug(kNativeTarget, "Started native-keys recording mode");
  return {};
}

Status stop_native_keys_recording(Shortcuts& s) {
  auto& in = s.inner();
  if (active_implementation(s, in.load()) != KeyboardImplementation::native_keys)
    return std::unexpected(std::string("native-keys is not the active keyboard implementation"));
  auto st = in.native_state();
  if (!st) return std::unexpected(std::string("NativeKeysState not initialized"));
  st->shortcut_recording.store(false, std::memory_order_release);
  st->recording_loop_active->store(false, std::memory_order_release);
  std::thread loop;
  {
    std::lock_guard g(st->loop_mu);
    loop = std::move(st->recording_loop);
  }
  if (loop.joinable()) loop.join();
  std::unique_ptr<keys::HotkeyManager> l;
  {
    std::lock_guard g(st->listener_mu);
    l = std::move(st->recording_listener);
  }
  l.reset();
  {
    std::lock_guard g(st->binding_mu);
    st->recording_binding_id.reset();
  }
  log::debug(kNativeTarget, "Stopped native-keys recording mode");
  resume_all_shortcuts(s);
  return {};
}

}  // namespace bf::shortcut
