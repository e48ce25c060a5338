#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "managers/transcription/harness.hpp"

namespace bf::transcription::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t GiB = 1ull << 30;

// Polls real time briefly; the manager's own waits run on the manual clock.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(ManagerLifecycle, FreshManagerIsEmptyAndGuardIsSingleFlight) {
  Harness h;
  EXPECT_FALSE(h.m().has_engine_in_slot());
  EXPECT_FALSE(h.m().current_model());
  EXPECT_FALSE(h.m().is_loading());
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->wall_now().time_since_epoch()).count();
  EXPECT_EQ(h.m().last_activity(), static_cast<std::uint64_t>(wall));

  ASSERT_TRUE(h.m().try_begin_loading());
  EXPECT_FALSE(h.m().try_begin_loading());
  h.registry->add("a");
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    (void)h.m().transcribe(tone(1600), false);  // waits for the load flag
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  h.m().end_loading();
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(ModelLoading, EventsAndErrorsOfALoad) {
  Harness h;
  h.registry->add("a");
  h.registry->add("gone");
  {
    std::lock_guard g(h.registry->mu);
    h.registry->models.back().is_downloaded = false;
  }
  h.registry->add("partial");
  std::ofstream(h.dir / "partial.gguf.partial") << "x";
  h.registry->add("broken");

  struct Case {
    std::string id;
    std::string error;  // empty: success
    std::vector<std::string> events;
  } cases[] = {
      {"nope", "Model not found: nope", {"loading_started"}},
      {"gone", "Model not downloaded", {"loading_started", "loading_failed"}},
      {"partial", "Complete model file not found: partial", {"loading_started"}},
      {"broken", "Failed to load whisper model broken: scripted load failure", {"loading_started", "loading_failed"}},
      {"a", "", {"loading_started", "loading_completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    h.events->clear();
    auto r = h.m().load_model(c.id);
    EXPECT_EQ(r ? std::string() : r.error().full(), c.error);
    EXPECT_EQ(h.state_events(), c.events);
  }
  EXPECT_EQ(h.m().current_model(), "a");
  auto failed = h.events->named("model-state-changed");
  // A failed load before anything is taken out keeps the loaded model.
  EXPECT_FALSE(h.m().load_model("partial"));
  EXPECT_EQ(h.m().current_model(), "a");
  EXPECT_TRUE(h.m().has_engine_in_slot());
  // A construction failure after the take leaves no model loaded.
  EXPECT_FALSE(h.m().load_model("broken"));
  EXPECT_FALSE(h.m().current_model());
  EXPECT_FALSE(h.m().has_engine_in_slot());
}

TEST(ModelLoading, KeepWarmDecisionsFollowFreeMemory) {
  struct Case {
    const char* name;
    std::uint64_t free;  // 0: unknown
    bool kept;
  } cases[] = {
      {"exactly 4 GiB plus the new model", 4 * GiB + (200ull << 20), true},
      {"one byte short", 4 * GiB + (200ull << 20) - 1, false},
      {"unknown", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.registry->add("a", 100);
    h.registry->add("b", 200);
    ASSERT_TRUE(h.m().load_model("a"));
    h.system->free = c.free;
    ASSERT_TRUE(h.m().load_model("b"));
    EXPECT_EQ(h.m().kept_pack_id(), c.kept ? std::optional<std::string>("a") : std::nullopt);
    EXPECT_EQ(h.script("a")->destroyed, c.kept ? 0 : 1);
  }
}

TEST(ModelLoading, SwitchingBackTakesTheKeptPackFromMemory) {
  Harness h;
  h.registry->add("a", 100);
  h.registry->add("b", 200);
  h.system->free = 8 * GiB;
  ASSERT_TRUE(h.m().load_model("a"));
  ASSERT_TRUE(h.m().load_model("b"));
  log::ScopedCapture cap;
  ASSERT_TRUE(h.m().load_model("a"));
  EXPECT_EQ(h.builds("a"), 1);
  EXPECT_TRUE(cap.contains("pack switch: a from memory in"));
  EXPECT_EQ(h.m().kept_pack_id(), "b");
  EXPECT_EQ(h.m().current_model(), "a");

  // Too little memory now: the outgoing engine goes and the kept pack is released.
  h.system->free = 1 * GiB;
  h.registry->add("c", 100);
  ASSERT_TRUE(h.m().load_model("c"));
  EXPECT_FALSE(h.m().kept_pack_id());
  EXPECT_TRUE(cap.contains("pack switch: b no longer kept in memory (not enough free memory)"));

  // Reloading the same model rebuilds it and keeps nothing.
  ASSERT_TRUE(h.m().load_model("c"));
  EXPECT_EQ(h.builds("c"), 2);
  EXPECT_FALSE(h.m().kept_pack_id());

  // A device index never reuses the kept pack.
  ASSERT_TRUE(h.m().load_model("a"));
  h.system->free = 8 * GiB;
  ASSERT_TRUE(h.m().load_model("b"));
  ASSERT_EQ(h.m().kept_pack_id(), "a");
  int before = h.builds("a");
  ASSERT_TRUE(h.m().load_model("a", 0));
  EXPECT_EQ(h.builds("a"), before + 1);
}

TEST(ModelLoading, PackDeletionAndBackgroundLoad) {
  Harness h;
  h.registry->add("a", 100);
  h.registry->add("b", 100);
  h.system->free = 8 * GiB;
  ASSERT_TRUE(h.m().load_model("a"));
  ASSERT_TRUE(h.m().load_model("b"));
  h.m().prepare_pack_deletion("other");
  EXPECT_EQ(h.m().kept_pack_id(), "a");
  EXPECT_EQ(h.m().current_model(), "b");
  h.m().prepare_pack_deletion("a");
  EXPECT_FALSE(h.m().kept_pack_id());
  EXPECT_EQ(h.m().current_model(), "b");
  h.m().prepare_pack_deletion("b");
  EXPECT_FALSE(h.m().current_model());

  // Background load of the selected model, then nothing to do, then a requested reload.
  h.settings->set([](settings::AppSettings& s) { s.selected_model = "a"; });
  h.m().start_background_load();
  ASSERT_TRUE(eventually([&] { return !h.m().is_loading() && h.m().current_model() == "a"; }));
  int built = h.builds("a");
  h.m().start_background_load();
  ASSERT_TRUE(eventually([&] { return !h.m().is_loading(); }));
  EXPECT_EQ(h.builds("a"), built);
  h.m().request_reload();
  h.m().start_background_load();
  ASSERT_TRUE(eventually([&] { return !h.m().is_loading() && h.builds("a") == built + 1; }));

  // A failing background load still clears the flag.
  h.registry->add("broken");
  h.settings->set([](settings::AppSettings& s) { s.selected_model = "broken"; });
  log::ScopedCapture cap;
  h.m().start_background_load();
  ASSERT_TRUE(eventually([&] { return cap.contains("Failed to load model: Failed to load whisper model broken"); }));
  EXPECT_TRUE(eventually([&] { return !h.m().is_loading(); }));
}

TEST(Transcription, TextIsCleanedAndNeverLogged) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  h.script("a")->caps.languages = {"en"};
  h.script("a")->push(Say{"Um, so I think uh we should go. secretword"});
  log::ScopedCapture cap;
  auto r = h.m().transcribe(tone(16000), false);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "so I think we should go. secretword");
  EXPECT_TRUE(cap.contains("Transcription result: [REDACTED]"));
  EXPECT_FALSE(cap.contains("secretword"));
  EXPECT_TRUE(h.m().has_engine_in_slot());

  // An empty recording is no error and runs nothing.
  auto runs = h.script("a")->requests.size();
  EXPECT_EQ(h.m().transcribe({}, false).value_or("x"), "");
  EXPECT_EQ(h.script("a")->requests.size(), runs);
}

TEST(Transcription, EngineErrorsAndExceptionsAreContained) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  h.script("a")->push(Refuse{"decoder fell over"});
  auto r = h.m().transcribe(tone(1600), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "transcribe-native transcription failed: decoder fell over");
  EXPECT_TRUE(h.m().has_engine_in_slot());
  EXPECT_EQ(h.m().current_model(), "a");

  h.events->clear();
  h.script("a")->push(Throw{"index out of range"});
  log::ScopedCapture cap;
  r = h.m().transcribe(tone(1600), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "Transcription engine panicked: index out of range. The model has been unloaded and will reload on next "
            "attempt.");
  EXPECT_TRUE(cap.contains("Transcription engine panicked: index out of range. Model has been unloaded."));
  EXPECT_FALSE(h.m().current_model());
  EXPECT_FALSE(h.m().has_engine_in_slot());
  EXPECT_EQ(h.script("a")->destroyed, 1);
  auto ev = h.events->named("model-state-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":"Engine panicked: index out of range"})");
  // Nothing is loaded now and this core has no model chosen in its settings.
  EXPECT_EQ(h.m().transcribe(tone(1600), false).error().full(), "No model selected: choose one on the Models page");
  // Reloads on the next attempt.
  ASSERT_TRUE(h.m().load_model("a"));
  EXPECT_TRUE(h.m().transcribe(tone(1600), false));
}

TEST(Transcription, ImmediateUnloadAfterSuccessAndEmptyAudioOnly) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t samples;
    bool unloaded;
  } cases[] = {
      {"success", {Say{"fine"}}, 1600, true},
      {"empty audio", {}, 0, true},
      {"error", {Refuse{"no"}}, 1600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings->set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });
    h.registry->add("a");
    ASSERT_TRUE(h.m().load_model("a"));
    for (auto& s : c.steps) h.script("a")->push(s);
    (void)h.m().transcribe(tone(c.samples), false);
    EXPECT_EQ(!h.m().current_model().has_value(), c.unloaded);
  }
}

TEST(Transcription, EngineTakenOutOfTheSlot) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  auto s = h.script("a");
  s->push(Hold{"held text"});
  std::optional<Result<std::string>> first;
  std::thread t([&] { first = h.m().transcribe(tone(1600), false); });
  s->wait_held();
  // A second transcription finds no engine at once.
  EXPECT_EQ(h.m().transcribe(tone(1600), false).error().full(), "Model is not loaded for transcription.");
  // Unloaded meanwhile: the text still comes back and the stale engine is dropped.
  log::ScopedCapture cap;
  h.m().unload_model();
  s->release();
  t.join();
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, "held text");
  EXPECT_TRUE(cap.contains("Model changed/unloaded during transcription; dropping stale engine (was 'a')"));
  EXPECT_FALSE(h.m().has_engine_in_slot());
  EXPECT_EQ(s->destroyed, 1);
}

TEST(Transcription, LongDictationRunsInWindows) {
  struct Case {
    std::size_t samples;
    bool long_audio;
    std::vector<std::size_t> runs;
  } cases[] = {
      {480000, false, {480000}},
      {480001, false, {322400, 157601}},  // silence: cut in the middle of the first quiet run
      {1000000, true, {1000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    Harness h;
    h.registry->add("a");
    h.script("a")->caps.long_audio = c.long_audio;
    ASSERT_TRUE(h.m().load_model("a"));
    for (std::size_t i = 0; i < c.runs.size(); ++i) h.script("a")->push(Say{" part" + std::to_string(i) + " "});
    auto r = h.m().transcribe(std::vector<float>(c.samples, 0.0f), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(h.script("a")->sample_counts, c.runs);
    EXPECT_EQ(*r, c.runs.size() == 1 ? "part0" : "part0 part1");
  }
}

TEST(Transcription, AnAbortStopsTheDecodeAndTheEngineGoesBack) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  auto s = h.script("a");
  s->push(UntilAborted{});
  std::atomic<bool> stop{false};
  std::optional<Result<std::string>> out;
  std::thread t([&] { out = h.m().transcribe(tone(1600), false, [&] { return stop.load(); }); });
  s->wait_decoding();
  stop = true;
  t.join();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().full(), "transcribe-native transcription failed: operation aborted: run: aborted by callback (status 13)");
  EXPECT_EQ(s->aborted_runs, 1);
  EXPECT_TRUE(h.m().has_engine_in_slot());
  // The hook was this run's only: the next run goes to its end.
  EXPECT_EQ(h.m().transcribe(tone(1600), false).value_or("?"), "hello world");
}

TEST(Transcription, AnAbortBetweenWindowsSkipsTheRest) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  int asked = 0;
  auto r = h.m().transcribe(std::vector<float>(480001, 0.0f), false, [&] { return ++asked > 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(h.script("a")->sample_counts, std::vector<std::size_t>{322400});
}

TEST(Transcription, ProgressRisesAndEndsAtHundred) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  auto s = h.script("a");
  s->push(Hold{"done"});
  std::optional<Result<std::string>> out;
  std::thread t([&] { out = h.m().transcribe(tone(16000 * 10), true); });
  s->wait_held();
  // Far past the estimate: the percentage keeps rising slowly and stays below 100.
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(h.clock->advance_when_waiting(250ms));
  s->release();
  t.join();
  ASSERT_TRUE(*out);
  auto ev = h.events->named("transcription-progress");
  ASSERT_GE(ev.size(), 3u);
  int last = -1;
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    int p = ev[i].payload.get<int>();
    EXPECT_GT(p, last);
    EXPECT_LE(p, 99);
    last = p;
  }
  EXPECT_EQ(ev.back().payload.get<int>(), 100);
  EXPECT_GT(last, 90);
}

// Moves the manual clock in steps, each once the watcher waits again (so it has acted on the
// step before), until `done` holds; the manual seconds it took, or nothing.
template <class F>
std::optional<int> advance_until(ManualClock& clock, F done, std::chrono::seconds step, int max_steps) {
  for (int i = 1; i <= max_steps; ++i) {
    if (!clock.advance_when_waiting(step)) return std::nullopt;
    if (!clock.wait_until_waiting(1)) return std::nullopt;
    if (done()) return static_cast<int>(i * step.count());
  }
  return std::nullopt;
}

TEST(IdleWatcher, UnloadsAfterTheLimitOnTheInjectedClock) {
  Harness h(/*watcher=*/true);
  h.settings->set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::sec15; });
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  auto unloaded = [&] { return !h.m().has_engine_in_slot(); };
  auto after = advance_until(*h.clock, unloaded, 1s, 60);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 15);
  EXPECT_LE(*after, 30);  // the first pass after 15 s (passes every 10 s), with slack for a slow machine
  EXPECT_FALSE(h.m().current_model());
  EXPECT_EQ(h.state_events().back(), "unloaded");

  // While a recording runs the model stays, and idleness counts from its end.
  ASSERT_TRUE(h.m().load_model("a"));
  h.recording = true;
  EXPECT_FALSE(advance_until(*h.clock, unloaded, 1s, 60));
  h.recording = false;
  after = advance_until(*h.clock, unloaded, 1s, 60);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 5);
  EXPECT_LE(*after, 36);
}

TEST(IdleWatcher, NeverAndImmediatelyDoNotUnload) {
  for (auto t : {settings::ModelUnloadTimeout::never, settings::ModelUnloadTimeout::immediately}) {
    Harness h(/*watcher=*/true);
    h.settings->set([&](settings::AppSettings& s) { s.model_unload_timeout = t; });
    h.registry->add("a");
    ASSERT_TRUE(h.m().load_model("a"));
    int before = h.settings->reads.load();
    // Two hours of passes.
    EXPECT_FALSE(advance_until(*h.clock, [&] { return !h.m().has_engine_in_slot(); }, 10s, 720));
    EXPECT_GE(h.settings->reads.load() - before, 100);
  }
}

TEST(SystemProbe, MeminfoAndBattery) {
  const char* meminfo = "MemTotal:       32000000 kB\nMemFree:         1000 kB\nMemAvailable:   16000000 kB\n";
  EXPECT_EQ(meminfo_field_bytes(meminfo, "MemAvailable"), 16000000ull * 1024);
  EXPECT_EQ(meminfo_field_bytes(meminfo, "MemTotal"), 32000000ull * 1024);
  EXPECT_FALSE(meminfo_field_bytes(meminfo, "Mem"));
  EXPECT_FALSE(meminfo_field_bytes("MemAvailable: lots\n", "MemAvailable"));

  auto dir = make_temp_dir();
  auto write = [&](const std::string& dev, const std::string& file, const std::string& v) {
    fs::create_directories(dir / "ps" / dev);
    std::ofstream(dir / "ps" / dev / file) << v << "\n";
  };
  std::ofstream(dir / "meminfo") << meminfo;
  LinuxSystemProbe probe(dir / "meminfo", dir / "ps");
  EXPECT_EQ(probe.free_memory_bytes(), 16000000ull * 1024);
  write("BAT0", "type", "Battery");
  write("BAT0", "status", "Discharging");
  EXPECT_EQ(probe.on_battery(), true);
  write("AC", "type", "Mains");
  write("AC", "online", "1");
  EXPECT_EQ(probe.on_battery(), false);
  EXPECT_FALSE(LinuxSystemProbe(dir / "none", dir / "none").free_memory_bytes());
  fs::remove_all(dir);
}

TEST(Preload, LaunchSkipReasonsAndKeptPack) {
  EXPECT_EQ(launch_preload_skip_reason(8 * GiB, false), "8 GB of memory, below 16 GB");
  EXPECT_EQ(launch_preload_skip_reason(16 * GiB, false), std::nullopt);
  EXPECT_EQ(launch_preload_skip_reason(64 * GiB, true), "on battery");
  EXPECT_EQ(launch_preload_skip_reason(std::nullopt, false), "memory size unknown");

  Harness h;
  h.registry->add("a");
  h.registry->add("b");
  h.system->free = 8 * GiB;
  log::ScopedCapture cap;
  h.m().preload_pack("a", "launch");  // nothing loaded: becomes the model
  EXPECT_EQ(h.m().current_model(), "a");
  h.m().preload_pack("a", "launch");
  EXPECT_TRUE(cap.contains("pack preload (launch): a already loaded"));
  h.m().preload_pack("b", "setting");  // another is current: kept warm
  EXPECT_EQ(h.m().kept_pack_id(), "b");
  EXPECT_TRUE(cap.contains("pack preload (setting): b kept in memory, loaded in"));
  ASSERT_TRUE(h.m().load_model("b"));
  EXPECT_EQ(h.builds("b"), 1);
  h.system->free = 1 * GiB;
  h.registry->add("c");
  h.m().preload_pack("c", "setting");
  EXPECT_TRUE(cap.contains("pack preload (setting): c skipped (not enough free memory to keep both)"));
}

}  // namespace
}  // namespace bf::transcription::testing

namespace bf::transcription::testing {
namespace {

using namespace std::chrono_literals;

TEST(TranscriptionSpeeds, FactorRecordedForFourSecondsOrMore) {
  struct Case {
    std::size_t samples;
    bool data_dir;
    bool file_has_factor;
  } cases[] = {{64000, true, true}, {63999, true, false}, {64000, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + (c.data_dir ? " with data dir" : " without"));
    Harness h(false, c.data_dir);
    h.registry->add("a");
    ASSERT_TRUE(h.m().load_model("a"));
    ASSERT_TRUE(h.m().transcribe(tone(c.samples), false));
    auto text = read_file(h.dir / "transcribe_speed.json");
    auto rates = text ? parse_rates(*text) : Result<Rates>(fail("none"));
    EXPECT_EQ(rates && rates->engine.count("a") == 1, c.file_has_factor);
    if (!c.data_dir) {
      EXPECT_FALSE(fs::exists(h.dir / "transcribe_speed.json"));
    }
  }
}

TEST(TranscriptionProgress, CancellationStopsTheReporter) {
  Harness h;
  h.registry->add("a");
  ASSERT_TRUE(h.m().load_model("a"));
  auto s = h.script("a");
  s->push(Hold{"done"});
  std::thread t([&] { (void)h.m().transcribe(tone(16000 * 10), true); });
  s->wait_held();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.clock->advance_when_waiting(250ms));
  ASSERT_TRUE(h.clock->wait_until_waiting(1));
  ASSERT_FALSE(h.events->named("transcription-progress").empty());
  (void)next_progress_generation();  // what a cancellation does
  h.clock->advance(250ms);
  std::this_thread::sleep_for(10ms);
  auto before = h.events->named("transcription-progress").size();
  for (int i = 0; i < 8; ++i) {
    h.clock->advance(250ms);
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(h.events->named("transcription-progress").size(), before);
  s->release();
  t.join();
  // The final 100 belongs to the current generation only.
  EXPECT_EQ(h.events->named("transcription-progress").size(), before);
}

TEST(ModelLoading, AnEngineThatThrowsWhileLoadingIsAFailedLoad) {
  Harness h;
  h.registry->add("a");
  ManagerOptions o;
  o.settings = h.settings;
  o.registry = h.registry;
  o.events = h.events;
  o.clock = h.clock;
  o.start_idle_watcher = false;
  o.factory = [](const EngineLoadRequest&) -> Result<LoadedEngine> { throw std::runtime_error("bad tensor"); };
  auto m = TranscriptionManager::create(o);
  auto r = m.load_model("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to load whisper model a: bad tensor");
  EXPECT_EQ(h.state_events().back(), "loading_failed");
  EXPECT_FALSE(m.current_model());
  m.shutdown();
}

}  // namespace
}  // namespace bf::transcription::testing

namespace bf::transcription::testing {
namespace {

TEST(Transcription, OnnxFamiliesGetTheirOwnArguments) {
  using models::EngineType;
  struct Case {
    EngineType type;
    std::string selected;
    std::size_t samples;
    std::vector<std::size_t> runs;  // what the engine is handed
    std::optional<std::string> language;
    bool itn;
  } cases[] = {
      // The Parakeet engine pads its quarter second of silence itself: the manager does not.
      {EngineType::Parakeet, "en", 16000, {16000}, std::nullopt, false},
      {EngineType::SenseVoice, "zh-Hant", 16000, {16000}, "zh", true},
      {EngineType::SenseVoice, "fr", 16000, {16000}, "auto", true},
      {EngineType::Cohere, "auto", 16000, {16000}, std::nullopt, false},
      {EngineType::Cohere, "zh-Hans", 16000, {16000}, "zh", false},
      {EngineType::Canary, "auto", 480001, {322400, 157601}, "en", false},
      {EngineType::Moonshine, "en", 1000000, {1000000}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(models::engine_type_name(c.type)) + " " + c.selected);
    Harness h;
    h.registry->add("a", 100, c.type, {});
    h.settings->set([&](settings::AppSettings& s) { s.selected_language = c.selected; });
    ASSERT_TRUE(h.m().load_model("a"));
    for (std::size_t i = 0; i < c.runs.size(); ++i) h.script("a")->push(Say{"part"});
    ASSERT_TRUE(h.m().transcribe(std::vector<float>(c.samples, 0.0f), false));
    auto s = h.script("a");
    EXPECT_EQ(s->sample_counts, c.runs);
    ASSERT_FALSE(s->requests.empty());
    EXPECT_EQ(s->requests[0].language, c.language);
    EXPECT_EQ(s->requests[0].inverse_text_normalisation, c.itn);
  }
}

}  // namespace
}  // namespace bf::transcription::testing
