// A shortcut subsystem on the virtual desktop: a settings store in a temporary folder, the
// virtual system-wide facility, a scripted key source, and a handler that keeps every event.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/channel.hpp"
#include "base/events.hpp"
#include "base/recording_event_sink.hpp"
#include "fixtures/shortcut_ports.hpp"
#include "platform/input/input_source.hpp"
#include "platform/input/shortcut_backend.hpp"
#include "settings/store.hpp"
#include "shortcut/inner.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::shortcut::testing {

namespace in = platform::input;
namespace code = platform::input::code;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bf-keys-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Rig {
  TempDir dir;
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path());
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<in::VirtualShortcutBackend> backend = std::make_shared<in::VirtualShortcutBackend>();
  std::shared_ptr<in::ScriptedInputHub> hub = std::make_shared<in::ScriptedInputHub>();
  std::shared_ptr<bf::shortcut::testing::FakePackPreloader> packs = std::make_shared<bf::shortcut::testing::FakePackPreloader>();
  std::shared_ptr<Shortcuts> shortcuts;
  Receiver<ShortcutEvent> events;

  explicit Rig(KeyboardImplementation impl = KeyboardImplementation::native_keys,
               std::shared_ptr<SecureInputHooks> secure_input = nullptr) {
    (void)store->update_settings([&](settings::AppSettings& s) { s.keyboard_implementation = impl; });
    ShortcutsDeps deps;
    deps.store = store;
    deps.events = sink;
    deps.backend = backend;
    deps.input = hub->factory();
    deps.packs = packs;
    deps.secure_input = std::move(secure_input);
    shortcuts = std::make_shared<Shortcuts>(std::move(deps));
    auto [tx, rx] = make_channel<ShortcutEvent>();
    events = std::move(rx);
    shortcuts->set_event_handler([tx](const ShortcutEvent& e) { tx.send(e); });
  }
  ~Rig() { shortcuts.reset(); }

  Shortcuts& s() { return *shortcuts; }
  settings::AppSettings settings() const { return store->settings_from_store(); }
  void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(store->update_settings(f)); }

  // The next shortcut event, waiting for the delivering thread (generous: no timing asserts).
  std::optional<ShortcutEvent> next() {
    auto& clock = *Clock::system();
    return events.recv_until(clock, clock.now() + std::chrono::seconds(20));
  }
  // Every event so far (native keys deliver on the manager thread: flush it first).
  std::vector<ShortcutEvent> settle() {
    if (native_keys_started(s())) {
      EXPECT_TRUE(native_keys_flush(s()));
    }
    std::vector<ShortcutEvent> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }
  void key(std::uint16_t c, bool pressed) { hub->key(c, pressed); }
  static in::Chord chord(std::uint32_t mods, std::uint16_t c) { return {mods, c}; }
};

inline std::string describe(const std::vector<ShortcutEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.binding_id + ":" + e.shortcut + (e.pressed ? ":down " : ":up ");
  return out;
}

}  // namespace bf::shortcut::testing
