// Shortcut events: dictation bindings become coordinator inputs with the settings of the
// moment, the recording-only keys act only on a press while recording, and every other
// binding calls its action on the edge the table names.
#include <gtest/gtest.h>

#include <condition_variable>

#include "audio/rig.hpp"
#include "base/log.hpp"
#include "dictation/coordinator.hpp"
#include "fixtures/dictation_ports.hpp"
#include "history/history_fixture.hpp"
#include "shortcut/action_map.hpp"

namespace {

using namespace bf;
using namespace std::chrono_literals;

struct Rig {
  history::testing::TempDir dir;
  dictation::App app = std::make_shared<dictation::DictationApp>();
  std::shared_ptr<dictation::testing::FakePorts> ports = std::make_shared<dictation::testing::FakePorts>();
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  Rig() {
    app->store = store;
    auto note = [this](std::string s) {
      {
        std::lock_guard g(mu);
        calls.push_back(std::move(s));
      }
      cv.notify_all();
    };
    ports->note = note;
    ports->install(*app);
  }
  // The actions that run on threads of their own report within a generous real-time bound.
  std::vector<std::string> wait_calls(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return calls.size() >= n; });
    return calls;
  }
};

TEST(ActionMap, DictationBindingsGoToTheCoordinatorWithTheCurrentSettings) {
  Rig r;
  auto inbox = dictation::open_transcription_coordinator(r.app);
  (void)r.store->update_settings([](settings::AppSettings& s) {
    s.shortcut_activation = settings::ShortcutActivation::push_to_talk;
    s.hold_threshold_ms = 1250;
  });
  const auto at = Clock::time_point{} + 42s;
  shortcut::handle_shortcut_event(r.app, "transcribe_alt", "option_right", false, at);
  auto m = inbox.try_recv();
  ASSERT_TRUE(m && std::holds_alternative<dictation::Input>(*m));
  const auto& in = std::get<dictation::Input>(*m);
  EXPECT_EQ(in.binding_id, "transcribe_alt");
  EXPECT_EQ(in.shortcut, "option_right");
  EXPECT_FALSE(in.pressed);
  EXPECT_FALSE(in.external);
  EXPECT_EQ(in.activation, settings::ShortcutActivation::push_to_talk);
  EXPECT_EQ(in.tap_threshold, 1250ms);
  EXPECT_EQ(in.at, at);
  // The next event sees a changed setting.
  (void)r.store->update_settings([](settings::AppSettings& s) { s.shortcut_activation = settings::ShortcutActivation::toggle; });
  shortcut::handle_shortcut_event(r.app, "transcribe", "ctrl+space", true);
  m = inbox.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<dictation::Input>(*m).activation, settings::ShortcutActivation::toggle);
  // A threshold from a file written by hand counts ten seconds at most, never a wrapped one.
  for (std::uint64_t far : {std::uint64_t{10'000'000'000'000}, ~std::uint64_t{0}}) {
    (void)r.store->update_settings([&](settings::AppSettings& s) { s.hold_threshold_ms = far; });
    shortcut::handle_shortcut_event(r.app, "transcribe", "ctrl+space", false);
    m = inbox.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<dictation::Input>(*m).tap_threshold, 10'000ms) << far;
  }

  Rig none;
  log::ScopedCapture logs;
  shortcut::handle_shortcut_event(none.app, "transcribe", "ctrl+space", true);
  EXPECT_TRUE(logs.contains("TranscriptionCoordinator is not initialized"));
}

TEST(ActionMap, TheCancelAndSubmitKeysActOnlyOnAPressWhileRecording) {
  Rig r;
  audio::testing::ManagerRig mic;
  r.app->recording = mic.make();
  auto inbox = dictation::open_transcription_coordinator(r.app);
  log::ScopedCapture logs;
  shortcut::handle_shortcut_event(r.app, "transcribe_submit", "enter", true);
  shortcut::handle_shortcut_event(r.app, "cancel", "escape", true);
  EXPECT_FALSE(inbox.try_recv());
  EXPECT_FALSE(logs.contains("Initiating operation cancellation"));
  ASSERT_TRUE(r.app->recording->try_start_recording("transcribe", 0));
  shortcut::handle_shortcut_event(r.app, "transcribe_submit", "enter", false);
  EXPECT_FALSE(inbox.try_recv());
  shortcut::handle_shortcut_event(r.app, "transcribe_submit", "enter", true);
  auto m = inbox.try_recv();
  EXPECT_TRUE(m && std::holds_alternative<dictation::FinishAndSend>(*m));
  r.app->recording->cancel_recording();
}

TEST(ActionMap, EachOtherBindingActsOnTheEdgeItsTableRowNames) {
  struct Case {
    std::string id;
    bool on_press;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"read_speak", false, "read 0"},  {"read_region", true, "read 1"},   {"read_toggle", true, "read 2"},
      {"read_next", true, "read 3"},    {"read_prev", true, "read 4"},     {"read_stop", true, "read 5"},
      {"scribe_toggle", true, "scribe 0"}, {"scribe_pause", true, "scribe 1"}, {"scribe_mark", true, "scribe 2"},
      {"fix_word", false, "fix box"},
  };
  for (const auto& c : cases) {
    Rig r;
    // The edge that does nothing, then the one that acts.
    shortcut::handle_shortcut_event(r.app, c.id, "k", !c.on_press);
    shortcut::handle_shortcut_event(r.app, c.id, "k", c.on_press);
    EXPECT_EQ(r.wait_calls(1), std::vector<std::string>{c.call}) << c.id;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.wait_calls(1).size(), 1u) << c.id;
  }
}

TEST(ActionMap, AnUnknownBindingWarnsOncePerEdge) {
  Rig r;
  log::ScopedCapture logs;
  shortcut::handle_shortcut_event(r.app, "old_binding", "f9", true);
  shortcut::handle_shortcut_event(r.app, "old_binding", "f9", false);
  int warned = 0;
  for (const auto& rec : logs.records())
    warned += rec.message.starts_with("No action defined in ACTION_MAP for shortcut ID 'old_binding'. Shortcut: 'f9'");
  EXPECT_EQ(warned, 2);
  EXPECT_TRUE(logs.contains("Pressed: true"));
  EXPECT_TRUE(logs.contains("Pressed: false"));
  EXPECT_FALSE(shortcut::find_action("old_binding"));
  EXPECT_TRUE(shortcut::find_action("test"));
}

}  // namespace
