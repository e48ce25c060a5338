// The native-keys implementation: one manager thread owns the key listener; every other
// thread talks to it through the command channel and waits for its reply. The manager
// drains the listener's hotkey events before it takes a command, so a burst of commands
// cannot hold key events back for longer than one command.
#include <fmt/format.h>

#include "base/thread.hpp"
#include "shortcut/inner.hpp"

namespace bf::shortcut {

using keys::HotkeyId;

namespace {

struct Registered {
  std::string binding_id;
  std::string text;
};

void manager_thread(Shortcuts::Inner* inner, Receiver<NativeKeysCommand> rx,
                    std::shared_ptr<std::promise<std::expected<void, Error>>> started) {
  set_thread_name("bf-native-keys");
  log::info(kNativeTarget, "native-keys manager thread started");
  auto manager = keys::HotkeyManager::create(inner->deps.input, std::make_shared<keys::SwallowSet>());
  if (!manager) {
    log::error(kNativeTarget, "Failed to create HotkeyManager: {}", manager.error().message());
    bool permanent = manager.error().kind == keys::KeyListenerError::Kind::AccessibilityNotGranted;
    started->set_value(std::unexpected(Error(manager.error().message(), permanent ? "permanent" : "")));
    return;  // the receiver goes with the thread: every later command fails in its sender
  }
  started->set_value({});
  keys::HotkeyDispatcher dispatcher(std::move(*manager), inner->deps.clock);
  std::map<std::string, HotkeyId> binding_ids;
  std::map<HotkeyId, Registered> registered;
  auto handle = [&](const keys::HotkeyEvent& e) {
    auto it = registered.find(e.id);
    if (it == registered.end()) return;
    bool pressed = e.state == keys::HotkeyState::Pressed;
    log::debug(kNativeTarget, "native-keys event: binding={}, hotkey={}, state={}", it->second.binding_id,
               log::value(it->second.text), pressed ? "Pressed" : "Released");
    inner->deliver({it->second.binding_id, it->second.text, pressed, e.time});
  };
  auto drain = [&] {
    while (auto e = dispatcher.events().try_recv()) handle(*e);
  };
  // Forgets a binding's hotkey; a held one hands on its release first, under its binding.
  auto forget = [&](const std::string& id) -> Status {
    auto b = binding_ids.find(id);
    if (b == binding_ids.end()) return {};
    HotkeyId hid = b->second;
    binding_ids.erase(b);
    if (auto r = dispatcher.unregister_hotkey(hid); !r)
      return std::unexpected(fmt::format("Failed to unregister hotkey: {}", r.error().message()));
    drain();
    registered.erase(hid);
    log::debug(kNativeTarget, "Unregistered native-keys shortcut: {}", id);
    return {};
  };
  auto& clock = *inner->deps.clock;
  while (true) {
    if (auto e = dispatcher.events().try_recv()) {
      handle(*e);
      continue;
    }
    RecvStatus st;
    auto cmd = rx.recv_until(clock, clock.now() + std::chrono::milliseconds(10), &st);
    if (st == RecvStatus::closed) {
      log::info(kNativeTarget, "Command channel disconnected, shutting down");
      break;
    }
    if (!cmd) continue;
    if (cmd->kind == NativeKeysCommand::Kind::Shutdown) {
      log::info(kNativeTarget, "native-keys manager thread shutting down");
      break;
    }
    Status reply;
    if (cmd->kind == NativeKeysCommand::Kind::Flush) {
      dispatcher.wait_dispatched();
      drain();
    } else if (cmd->kind == NativeKeysCommand::Kind::Register) {
      auto parsed = keys::Hotkey::from_str(cmd->hotkey_text);
      if (!parsed) {
        reply = std::unexpected(fmt::format("Failed to parse hotkey '{}': {}", cmd->hotkey_text, parsed.error().message()));
      } else {
        // A second Register of a binding replaces its hotkey: the old one must not stay live.
        auto old = binding_ids.find(cmd->binding_id);
        std::optional<HotkeyId> old_id;
        if (old != binding_ids.end()) old_id = old->second;
        bool same = false;
        if (old_id) {
          auto before = keys::Hotkey::from_str(registered.at(*old_id).text);
          same = before && *before == *parsed;
        }
        std::expected<HotkeyId, keys::KeyListenerError> id;
        if (same) {
          registered.at(*old_id).text = cmd->hotkey_text;  // the same hotkey again: keep it
        } else {
          id = dispatcher.register_hotkey(cmd->hotkey_text);
        }
        if (same) {
          reply = {};
        } else if (!id) {
          reply = std::unexpected(fmt::format("Failed to register hotkey: {}", id.error().message()));
        } else {
          if (old_id) (void)forget(cmd->binding_id);
          binding_ids[cmd->binding_id] = *id;
          registered[*id] = {cmd->binding_id, cmd->hotkey_text};
          log::debug(kNativeTarget, "Registered native-keys shortcut: {} -> {}", cmd->binding_id, parsed->debug());
        }
      }
    } else {
      reply = forget(cmd->binding_id);
    }
    if (cmd->reply) cmd->reply->set_value(reply);
  }
  log::info(kNativeTarget, "native-keys manager thread stopped");
}

Status send(NativeKeysState& st, NativeKeysCommand cmd, std::string_view what) {
  auto reply = std::make_shared<std::promise<Status>>();
  auto fut = reply->get_future();
  cmd.reply = reply;
  {
    std::lock_guard g(st.sender_mu);
    if (!st.command_sender || !st.command_sender->send(std::move(cmd)))
      return std::unexpected(fmt::format("Failed to send {} command", what));
  }
  reply.reset();  // only the manager holds the promise now: its end without a reply breaks it
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return std::unexpected(fmt::format("Failed to receive {} response", what));
  }
}

}  // namespace

void NativeKeysState::release() {
  recording_loop_active->store(false, std::memory_order_release);
  shortcut_recording.store(false, std::memory_order_release);
  {
    std::lock_guard g(sender_mu);
    if (command_sender) (void)command_sender->send({NativeKeysCommand::Kind::Shutdown, {}, {}, nullptr});
  }
  std::thread t;
  {
    std::lock_guard g(thread_mu);
    t = std::move(manager);
  }
  if (t.joinable()) t.join();
  {
    std::lock_guard g(sender_mu);
    command_sender.reset();
  }
  std::thread loop;
  {
    std::lock_guard g(loop_mu);
    loop = std::move(recording_loop);
  }
  if (loop.joinable()) loop.join();
  std::unique_ptr<keys::HotkeyManager> l;
  {
    std::lock_guard g(listener_mu);
    l = std::move(recording_listener);
  }
  l.reset();
}

Status native_keys_send_register(NativeKeysState& st, const ShortcutBinding& b) {
  return send(st, {NativeKeysCommand::Kind::Register, b.id, b.current_binding, nullptr}, "register");
}

Status native_keys_send_unregister(NativeKeysState& st, const std::string& id) {
  return send(st, {NativeKeysCommand::Kind::Unregister, id, {}, nullptr}, "unregister");
}

std::expected<void, Error> start_native_keys(Shortcuts& s, bool with_bindings) {
  auto& in = s.inner();
  auto state = std::make_shared<NativeKeysState>();
  auto [tx, rx] = make_channel<NativeKeysCommand>();
  state->command_sender = std::move(tx);
  auto started = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto fut = started->get_future();
  state->manager = std::thread(manager_thread, &in, std::move(rx), started);
  started.reset();
  auto result = fut.get();
  if (!result) {
    state->release();
    return result;
  }
  if (with_bindings) {
    auto defaults = settings::get_default_settings().bindings;
    auto settings = in.load();
    log::debug("brook_fen_lib::settings", "Loaded settings: version {}, {} bindings", settings.settings_schema_version,
               settings.bindings.size());
    for (const auto& d : settings::default_bindings()) {
      if (!should_register_binding(d.id, settings)) continue;
      auto it = settings.bindings.find(d.id);
      const auto& b = it != settings.bindings.end() ? it->second : d;
      if (trim_is_empty(b.current_binding)) continue;
      if (auto r = native_keys_send_register(*state, b); !r)
        log::error(kNativeTarget, "Failed to register native-keys shortcut {} during init: {}", b.id, r.error());
    }
  }
  {
    std::lock_guard g(in.native_mu);
    if (in.native) {
      // Another start won: this one's registrations go with it.
      auto extra = state;
      state.reset();
      extra->release();
      return {};
    }
    in.native = state;
  }
  log::info(kNativeTarget, "native-keys shortcuts initialized");
  return {};
}

Status register_native_shortcut(Shortcuts& s, ShortcutBinding binding) {
  auto st = s.inner().native_state();
  if (!st) return std::unexpected(std::string("NativeKeysState not initialized"));
  return native_keys_send_register(*st, binding);
}

Status unregister_native_shortcut(Shortcuts& s, ShortcutBinding binding) {
  auto st = s.inner().native_state();
  if (!st) return std::unexpected(std::string("NativeKeysState not initialized"));
  return native_keys_send_unregister(*st, binding.id);
}

Status native_keys_flush(Shortcuts& s) {
  auto st = s.inner().native_state();
  if (!st) return std::unexpected(std::string("NativeKeysState not initialized"));
  return send(*st, {NativeKeysCommand::Kind::Flush, {}, {}, nullptr}, "flush");
}

bool native_keys_started(Shortcuts& s) { return s.inner().native_state() != nullptr; }

void release_native_keys(Shortcuts& s) {
  std::shared_ptr<NativeKeysState> st;
  {
    std::lock_guard g(s.inner().native_mu);
    st = std::move(s.inner().native);
  }
  if (st) st->release();
}

}  // namespace bf::shortcut
