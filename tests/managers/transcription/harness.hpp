// A manager over fakes, on a manual clock, with one script per model id.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/recording_event_sink.hpp"
#include "managers/transcription/fakes.hpp"
#include "fixtures/transcription_hooks.hpp"

namespace bf::transcription::testing {

inline fs::path make_temp_dir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("bf_transcription_" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

struct Harness {
  fs::path dir = make_temp_dir();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>(dir);
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex scripts_mu;
  std::map<std::string, std::shared_ptr<EngineScript>> scripts;
  std::shared_ptr<bf::test::FakeTranscriptionHooks> hooks = std::make_shared<bf::test::FakeTranscriptionHooks>();
  std::atomic<bool>& recording = hooks->recording;
  std::optional<TranscriptionManager> manager;

  explicit Harness(bool watcher = false, bool with_data_dir = true, std::shared_ptr<Clock> real_clock = nullptr) {
    ManagerOptions o;
    o.settings = settings;
    o.registry = registry;
    o.system = system;
    o.events = events;
    o.clock = real_clock ? real_clock : std::shared_ptr<Clock>(clock);
    if (with_data_dir) o.data_dir = dir;
    o.start_idle_watcher = watcher;
    o.hooks = hooks;
    o.factory = [this](const EngineLoadRequest& r) -> Result<LoadedEngine> {
      auto s = script(r.model_id);
      {
        std::lock_guard g(s->mu);
        ++s->builds;
      }
      if (r.model_id.starts_with("broken"))
        return fail(load_failure_message(r.info.engine_type, r.model_id, "scripted load failure"));
      return LoadedEngine{r.info.engine_type, std::make_unique<ScriptedEngine>(s)};
    };
    manager = TranscriptionManager::create(std::move(o));
  }
  ~Harness() {
    manager->shutdown();
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<EngineScript> script(const std::string& id) {
    std::lock_guard g(scripts_mu);
    auto& s = scripts[id];
    if (!s) s = std::make_shared<EngineScript>();
    return s;
  }
  int builds(const std::string& id) {
    auto s = script(id);
    std::lock_guard g(s->mu);
    return s->builds;
  }
  TranscriptionManager& m() { return *manager; }
  std::vector<std::string> state_events() {
    std::vector<std::string> out;
    for (auto& e : events->named("model-state-changed")) out.push_back(e.payload["event_type"].get<std::string>());
    return out;
  }
};

inline std::vector<float> tone(std::size_t n, float amp = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>((i % 32) < 16 ? 1 : -1);
  return v;
}

}  // namespace bf::transcription::testing
