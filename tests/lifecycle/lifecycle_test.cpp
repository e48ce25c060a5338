// Each long-lived component started and stopped many times: every thread it starts is gone
// again afterwards (counted in /proc/self/task), and under ThreadSanitizer nothing races.
#include "thread_count.hpp"
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/rig.hpp"
#include "base/thread.hpp"
#include "keys/native_keys_state.hpp"
#include "managers/transcription/harness.hpp"
#include "platform/instance/instance.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "ui/overlay.hpp"

namespace {

using bf::lifecycle::kCycles;
using bf::lifecycle::settled_thread_count;
using bf::lifecycle::thread_count;

using namespace std::chrono_literals;




struct Case {
  const char* name;
  std::function<void()> cycle;
};

void run_transcription_manager(bool explicit_shutdown) {
  using namespace bf::transcription;
  using namespace bf::transcription::testing;
  auto settings = std::make_shared<FakeSettings>();
  auto dir = make_temp_dir();
  auto registry = std::make_shared<FakeRegistry>(dir);
  ManagerOptions o;
  o.settings = settings;
  o.registry = registry;
  o.system = std::make_shared<FakeSystem>();
  o.clock = std::make_shared<bf::ManualClock>();
  o.start_idle_watcher = true;
  o.factory = [](const EngineLoadRequest&) -> bf::Result<LoadedEngine> { return bf::fail("no engines here"); };
  {
    auto m = TranscriptionManager::create(std::move(o));
    auto copy = m;  // the last of the outside handles ends the watcher
    if (explicit_shutdown) m.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void run_recording_manager() {
  bf::audio::testing::ManagerRig rig;
  auto m = rig.make();
  ASSERT_TRUE(m.ensure_microphone_stream());
  rig.settings->update([](bf::audio::AudioSettings& s) { s.mute_while_recording = true; });
  m.apply_mute();
  m.stop_microphone_stream();
  EXPECT_FALSE(m.mute_state().applied);
}

void run_instance_server() {
  char tmpl[] = "/tmp/bf-life-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  {
    bf::platform::InstanceOptions o;
    o.socket_path = dir / "run" / "instance.sock";
    auto r = bf::platform::acquire_instance(o, [](const auto&) {}, {{"brook-fen"}, "/"});
    ASSERT_TRUE(r.has_value()) << r.error().full();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void run_native_keys() {
  using namespace bf::keys;
  auto state = std::make_unique<NativeKeysState>();
  auto [tx, rx] = bf::make_channel<NativeKeysCommand>();
  state->sender = std::move(tx);
  state->manager_thread.emplace(native_keys_manager_thread, state->shared, std::move(rx));
  stop_native_keys(std::move(state));
}

// A dictation with the lazy close leaves an idle-close timer waiting on the manager's clock;
// dropping the manager ends it.
void run_recording_manager_with_idle_close_pending() {
  bf::audio::testing::ManagerRig rig;
  rig.settings->update([](bf::audio::AudioSettings& s) { s.lazy_stream_close = true; });
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  m.stop_recording("transcribe", m.stop_generation());
  ASSERT_TRUE(rig.clock->wait_until_waiting(1));
}

// An overlay that goes with its hide and its paste-missed timers pending on a clock that
// never reaches them: both timers end with it.
void run_overlay_with_timers_pending() {
  char tmpl[] = "/tmp/bf-life-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  {
    auto store = std::make_shared<bf::settings::SettingsStore>(dir);
    auto shell = std::make_shared<bf::platform::shell::VirtualShell>();
    auto clock = std::make_shared<bf::ManualClock>();
    auto placer = std::make_shared<bf::ui::OverlayPlacer>(shell, clock);
    auto overlay = std::make_shared<bf::ui::RecordingOverlay>(shell, store, placer, clock);
    overlay->create_panel();
    overlay->show_paste_missed_notice();
    overlay->show("recording");
    overlay->hide();
    ASSERT_TRUE(clock->wait_until_waiting(2));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Timers that would sleep for an hour of the manual clock: the group's end wakes them.
void run_task_group() {
  auto clock = std::make_shared<bf::ManualClock>();
  bf::TaskGroup g;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn("bf-test-timer", [clock](std::stop_token stop) {
      (void)bf::sleep_until(*clock, clock->now() + 1h, stop);
    }));
}

void run_worker() {
  bf::Worker w("bf-test-worker", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
}

TEST(Lifecycle, EveryComponentEndsTheThreadsItStarts) {
  const Case cases[] = {
      {"worker", run_worker},
      {"task group with sleeping timers", run_task_group},
      {"overlay with its timers pending", run_overlay_with_timers_pending},
      {"recording manager, idle close pending", run_recording_manager_with_idle_close_pending},
      {"transcription manager, last handle dropped", [] { run_transcription_manager(false); }},
      {"transcription manager, shut down", [] { run_transcription_manager(true); }},
      {"recording manager, microphone opened and closed", run_recording_manager},
      {"instance server", run_instance_server},
      {"native keys", run_native_keys},
  };
  for (const Case& c : cases) {
    // A first round may start what lives as long as the process; none of these does today.
    const std::size_t base = thread_count();
    c.cycle();
    const std::size_t before = settled_thread_count(base);
    for (int i = 0; i < kCycles && !testing::Test::HasFatalFailure(); ++i) c.cycle();
    EXPECT_EQ(settled_thread_count(before), before) << c.name << ": threads left after " << kCycles << " cycles";
  }
}

}  // namespace
