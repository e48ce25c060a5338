// The headless runs over a scripted engine: outputs, statuses and the pack-switch round trip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_runs/headless_runs.hpp"
#include "managers/transcription/harness.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf;
using namespace bf::transcription::testing;

void write_wav(const fs::path& p, std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((i % 40) < 20 ? 8000 : -8000);
  bf::fixtures::write_wav(p, s);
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
    env.device_lines = std::vector<std::string>{"index=0 kind=cpu name=Test CPU vram=1024MB"};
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

// The passes a dictation runs after the engine, as a fake that records what it was asked.
class RecordingPostProcessor final : public dictation::PostProcessor {
 public:
  dictation::PostProcessOutcome post_process(const dictation::PostProcessRequest& r) override {
    requests.push_back(r);
    return {"[" + r.transcription + (r.alt ? "|alt" : "") + "]", "en", std::nullopt, std::nullopt, false};
  }
  std::vector<dictation::PostProcessRequest> requests;
};

// --dictate pastes what the passes made of the transcript, asked as a headless dictation
// asks (no clean-up, not interactive); without passes the transcript goes out unchanged.
TEST(HeadlessRuns, DictateFinishesTheTextThroughThePasses) {
  struct Case {
    std::string name;
    bool with_passes;
    bool alt;
    std::string pasted;
  };
  const std::vector<Case> cases = {
      {"passes", true, false, "[hello there]"},
      {"passes, second language", true, true, "[hello there|alt]"},
      {"no passes", false, false, "hello there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRun r;
    r.h.registry->add("a");
    auto passes = std::make_shared<RecordingPostProcessor>();
    if (c.with_passes) r.env.post_processor = passes;
    auto a = r.file_args();
    a.dictate = true;
    a.alt = c.alt;
    r.h.script("a")->push(Say{"uh hello there"});
    ASSERT_EQ(r.run(a), 0) << r.err.str();
    EXPECT_TRUE(std::regex_search(r.out.str(), std::regex(R"(\npasted \(\d+ms\): )")));
    EXPECT_TRUE(r.out.str().ends_with("ms): " + c.pasted + "\n")) << r.out.str();
    if (!c.with_passes) continue;
    ASSERT_EQ(passes->requests.size(), 1u);
    const auto& q = passes->requests.front();
    EXPECT_EQ(q.transcription, "hello there");
    EXPECT_FALSE(q.post_process);
    EXPECT_EQ(q.alt, c.alt);
    EXPECT_FALSE(q.interactive);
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
       1, "", "error: the translation engine is not available\n"},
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

// A header whose chunk sizes are given by the test, over `payload` bytes of samples.
std::string wav_bytes(std::uint32_t fmt_size, std::uint32_t data_claimed, std::size_t payload) {
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string fmt = le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
  std::string b = "RIFF" + le32(36 + static_cast<std::uint32_t>(payload)) + "WAVE" + "fmt " + le32(fmt_size) + fmt;
  if (fmt_size != 16) return b;  // the header claims more than the file has
  b += "data" + le32(data_claimed);
  for (std::size_t i = 0; i < payload / 2; ++i) b += le16(static_cast<std::uint16_t>((i % 40) < 20 ? 8000 : -8000));
  return b;
}

TEST(HeadlessRuns, InputFilesAreBoundedByTheirRealBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string err;          // the whole error output
    std::size_t samples = 0;  // what the engine got (status 0)
  } cases[] = {
      {"fmt chunk claims 4 GiB", wav_bytes(0xFFFFFFFFu, 0, 0), 2,
       "error: cannot open clip.wav: the fmt chunk claims 4294967295 bytes but only 16 are left in the file\n"},
      {"data chunk claims 4 GiB", wav_bytes(16, 0xFFFFFFFFu, 6400), 0,
       "warning: clip.wav: the data chunk claims 4294967295 bytes but the file holds 6400; transcribing the 3200 "
       "samples there\n",
       3200},
      {"data chunk cut short", wav_bytes(16, 32000, 1000), 0,
       "warning: clip.wav: the data chunk claims 32000 bytes but the file holds 1000; transcribing the 500 samples "
       "there\n",
       500},
      {"no samples", wav_bytes(16, 0, 0), 2,
       "error: clip.wav holds 0 samples; at least 160 (10 ms at 16 kHz) are needed to transcribe\n"},
      {"one sample", wav_bytes(16, 2, 2), 2,
       "error: clip.wav holds 1 samples; at least 160 (10 ms at 16 kHz) are needed to transcribe\n"},
      {"159 samples", wav_bytes(16, 318, 318), 2,
       "error: clip.wav holds 159 samples; at least 160 (10 ms at 16 kHz) are needed to transcribe\n"},
      {"160 samples", wav_bytes(16, 320, 320), 0, "", 160},
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRun r;
    r.h.registry->add("a");
    r.h.script("a")->push(Say{"words"});
    {
      std::ofstream o(r.h.dir / "clip.wav", std::ios::binary | std::ios::trunc);
      o << c.bytes;
    }
    fs::current_path(r.h.dir);
    auto a = r.file_args();
    a.transcribe_file = "clip.wav";
    EXPECT_EQ(r.run(a), c.status);
    EXPECT_EQ(r.err.str(), c.err);
    if (c.status == 0) {
      EXPECT_NE(r.out.str().find("text: words\n"), std::string::npos) << r.out.str();
      EXPECT_EQ(r.h.script("a")->sample_counts, std::vector<std::size_t>{c.samples});
    } else {
      EXPECT_EQ(r.out.str(), "");
    }
    fs::current_path(cwd);
  }
}

TEST(HeadlessRuns, AFifoOrAFolderIsRefusedWithoutWaiting) {
  HeadlessRun r;
  r.h.registry->add("a");
  const fs::path fifo = r.h.dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(r.h.dir / "folder.wav");
  // Should the reader open the FIFO, this writer lets it go on (to a wrong message).
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  for (const auto& [name, why] : {std::pair{"pipe.wav", "not a regular file (a FIFO)"},
                                  std::pair{"folder.wav", "not a regular file (a folder)"}}) {
    r.err.str("");
    auto a = r.file_args();
    a.transcribe_file = r.h.dir / name;
    EXPECT_EQ(r.run(a), 2);
    EXPECT_EQ(r.err.str(), fmt::format("error: cannot open {}: {}\n", (r.h.dir / name).string(), why));
  }
  // Releases the writer if the FIFO was never opened for reading.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(r.h.builds("a"), 0);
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
