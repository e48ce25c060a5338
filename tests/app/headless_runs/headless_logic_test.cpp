// The headless runs over a scripted engine: outputs, statuses and the pack-switch round trip.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless_runs/headless_runs.hpp"
#include "managers/transcription/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf;
using namespace bf::transcription::testing;

void write_wav(const fs::path& p, std::size_t n) {
  std::ofstream o(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  o << "RIFF";
  u32(static_cast<std::uint32_t>(36 + 2 * n));
  o << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  o << "data";
  u32(static_cast<std::uint32_t>(2 * n));
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t v = static_cast<std::int16_t>((i % 40) < 20 ? 8000 : -8000);
    o.write(reinterpret_cast<const char*>(&v), 2);
  }
}

struct HeadlessRun {
  Harness h{false, true, Clock::system()};
  std::ostringstream out, err;
  headless::HeadlessEnv env;
  explicit HeadlessRun(std::shared_ptr<Clock> clock = nullptr) {
    env.settings = h.settings;
    env.registry = h.registry;
    env.manager = h.m();
    env.clock = clock ? clock : Clock::system();
    env.out = &out;
    env.err = &err;
    env.device_lines = [] { return std::vector<std::string>{"index=0 kind=cpu name=Test CPU vram=1024MB"}; };
    write_wav(h.dir / "clip.wav", 16000);
  }
  int run(cli::CliArgs a) { return headless::run_headless(a, env); }
  cli::CliArgs file_args(std::string model = "a") {
    cli::CliArgs a;
    a.transcribe_file = h.dir / "clip.wav";
    if (!model.empty()) a.model = model;
    return a;
  }
};

TEST(HeadlessRuns, JsonLineWithRepeats) {
  for (std::uint64_t repeat : {0u, 3u}) {
    SCOPED_TRACE(repeat);
    HeadlessRun r;
    r.h.registry->add("a");
    r.h.settings->set([](settings::AppSettings& s) { s.selected_model = "sel"; });
    auto a = r.file_args();
    a.json = true;
    a.repeat = repeat;
    for (int i = 0; i < 3; ++i) r.h.script("a")->push(Say{"uh hello there"});
    ASSERT_EQ(r.run(a), 0) << r.err.str();
    auto j = nlohmann::ordered_json::parse(r.out.str());
    EXPECT_EQ(r.out.str(), j.dump() + "\n");
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "denoise", "kept_secs", "load_ms",
                                              "mic_chain", "model", "requested_device", "rtf", "selected", "text",
                                              "transcribe_ms"}));
    EXPECT_EQ(j["transcribe_ms"].size(), std::max<std::uint64_t>(repeat, 1));
    EXPECT_EQ(j["text"], "hello there");
    EXPECT_EQ(j["selected"], "sel");
    EXPECT_EQ(j["bound_backend"], "cpu");
    EXPECT_EQ(j["audio_secs"], 1.0);
  }
}

TEST(HeadlessRuns, StatusesAndMessages) {
  struct Case {
    const char* name;
    std::function<void(HeadlessRun&, cli::CliArgs&)> setup;
    int status;
    std::string out, err;
  } cases[] = {
      {"no model selected", [](HeadlessRun&, cli::CliArgs& a) { a.model.reset(); }, 2, "",
       "error: no model selected (pass --model or pick one in the app)\n"},
      {"unknown model", [](HeadlessRun&, cli::CliArgs& a) { a.model = "nope"; }, 1, "",
       "error: load_model('nope') failed: Model not found: nope\n"},
      {"engine error", [](HeadlessRun& r, cli::CliArgs&) { r.h.script("a")->push(Refuse{"bad clip"}); }, 1, "",
       "error: transcribe failed: transcribe-native transcription failed: bad clip\n"},
      {"translator runs alone",
       [](HeadlessRun&, cli::CliArgs& a) {
         a.translator = "status";
         a.list_models = true;
       },
       1, "", "error: the translation engine is not part of this build yet\n"},
      {"plain output",
       [](HeadlessRun& r, cli::CliArgs& a) {
         a.device_index = 0;
         r.h.script("a")->push(Say{"fine"});
       },
       0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRun r;
    r.h.registry->add("a");
    auto a = r.file_args();
    c.setup(r, a);
    EXPECT_EQ(r.run(a), c.status);
    if (c.status != 0) {
      EXPECT_EQ(r.out.str(), c.out);
      EXPECT_EQ(r.err.str(), c.err);
      EXPECT_EQ(r.h.builds("nope"), 0);
    } else {
      EXPECT_TRUE(std::regex_match(r.out.str(), std::regex(R"(model=a device=index 0 backend=cpu audio=1\.00s load=\d+ms best=\d+ms rtf=\d+\.\d\dx\ntext: fine\n)")))
          << r.out.str();
    }
  }
}

TEST(HeadlessRuns, ListingsAndReloadBeforeEachRun) {
  HeadlessRun r;
  r.h.registry->add("a");
  cli::CliArgs lists;
  lists.list_devices = true;
  lists.list_models = true;
  ASSERT_EQ(r.run(lists), 0);
  EXPECT_EQ(r.out.str().rfind("transcribe-native compute devices:\n  index=0 kind=cpu name=Test CPU vram=1024MB\n", 0), 0u);
  EXPECT_EQ(r.out.str().find("Available models"), std::string::npos);  // the devices end the run
  r.out.str("");
  auto both = r.file_args();
  both.list_devices = true;
  both.list_models = true;
  ASSERT_EQ(r.run(both), 0);
  auto devices = r.out.str().find("transcribe-native compute devices:"), models = r.out.str().find("Available models");
  auto text = r.out.str().find("text: hello world");
  EXPECT_LT(devices, models);
  EXPECT_LT(models, text);
  EXPECT_NE(text, std::string::npos);

  // Models that unload after each dictation are loaded again before every run.
  r.h.settings->set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });
  auto a = r.file_args();
  a.repeat = 2;
  ASSERT_EQ(r.run(a), 0) << r.err.str();
  EXPECT_EQ(r.h.builds("a"), 3);  // once for the listing run, twice here
}

TEST(HeadlessRuns, LanguageOptionsAreSaved) {
  HeadlessRun r;
  r.h.registry->add("a");
  auto a = r.file_args();
  a.language = "de";
  a.alt_language = "fr";
  a.auto_fix = true;
  r.h.settings->set([](settings::AppSettings& s) { s.auto_fix_transcripts = false; });
  ASSERT_EQ(r.run(a), 0) << r.err.str();
  auto s = r.h.settings->read();
  EXPECT_EQ(s.selected_language, "de");
  EXPECT_EQ(s.alt_input_language, "fr");
  EXPECT_TRUE(s.auto_fix_transcripts);
}

TEST(PackSwitch, RoundTripOutput) {
  HeadlessRun r;
  r.h.registry->add("en-pack", 100, models::EngineType::TranscribeNative, {"en"});
  r.h.registry->add("de-pack", 100, models::EngineType::TranscribeNative, {"de"});
  r.h.system->free = 16ull << 30;
  r.h.settings->set([](settings::AppSettings& s) {
    s.selected_model = "en-pack";
    s.selected_language = "en";
    s.alt_input_language = "de";
  });
  write_wav(r.h.dir / "empty.wav", 0);
  write_wav(r.h.dir / "second.wav", 800);
  auto a = r.file_args("");
  a.alt_file = r.h.dir / "empty.wav";
  EXPECT_EQ(r.run(a), 2);
  EXPECT_EQ(r.err.str(), "error: " + (r.h.dir / "empty.wav").string() + " is empty\n");

  a.alt_file = r.h.dir / "second.wav";
  r.out.str("");
  int status = r.run(a);
  auto j = nlohmann::ordered_json::parse(r.out.str());
  EXPECT_EQ(status, j["pass"].get<bool>() ? 0 : 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"free_memory_gb", "i_speak", "pass", "second_key_language", "steps",
                                            "warm_main", "warm_second"}));
  ASSERT_EQ(j["steps"].size(), 5u);
  std::vector<std::string> step_keys;
  for (auto& [k, v] : j["steps"][0].items()) step_keys.push_back(k);
  EXPECT_EQ(step_keys, (std::vector<std::string>{"budget_ms", "down_to_ready_ms", "from_memory", "key", "language", "pack",
                                                 "release_to_text_ms", "speak_ms", "step", "text", "want",
                                                 "within_budget"}));
  EXPECT_EQ(j["steps"][0]["within_budget"], true);
  EXPECT_EQ(j["steps"][0]["speak_ms"], 1000);
  EXPECT_EQ(j["warm_main"]["speak_ms"], 0);
  EXPECT_EQ(j["steps"][1]["want"], "de-pack");
  EXPECT_EQ(j["steps"][1]["speak_ms"], 50);
  // Switching back finds the main pack kept warm.
  EXPECT_EQ(j["steps"][2]["want"], "en-pack");
  EXPECT_EQ(j["steps"][2]["from_memory"], true);
  EXPECT_EQ(j["steps"][2]["pack"], "en-pack");
  EXPECT_EQ(r.h.builds("en-pack"), 1);
  EXPECT_FALSE(transcription::language_override());
}

}  // namespace
