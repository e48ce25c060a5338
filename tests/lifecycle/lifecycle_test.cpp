// Each long-lived component started and stopped many times: every thread it starts is gone
// again afterwards (counted in /proc/self/task), and under ThreadSanitizer nothing races.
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

namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 100;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A joined thread leaves the task list once the kernel has reaped it, a moment after the
// join returns; this waits for that moment, never for work of the component.
std::size_t settled_thread_count(std::size_t want) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t n = thread_count();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = thread_count();
  }
  return n;
}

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

void run_worker() {
  bf::Worker w("bf-test-worker", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
}

TEST(Lifecycle, EveryComponentEndsTheThreadsItStarts) {
  const Case cases[] = {
      {"worker", run_worker},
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
