// brook-fen --transcribe-file end to end: a tiny parakeet model in the data folder, a clip
// written as a WAV file, and the text checked against the double-precision reference.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/subprocess.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

using bf::fixtures::write_wav;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One tiny CTC model whose head is tuned, on the reference alone, so that the clip gives
// a mix of tokens and blanks; and the clip as the WAV file stores it.
struct ClipAndModel {
  fs::path dir;
  std::vector<std::string> env;
  std::vector<std::int16_t> pcm16;
  std::string want;

  ClipAndModel() {
    static int serial = 0;
    dir = fs::temp_directory_path() / ("bf-tf-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir / "data/com.brookfen.app/packs");
    env = {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_RUNTIME_DIR=" + dir.string()};

    auto tiny = bf::fixtures::make_tiny_parakeet();
    pcm16 = tiny.pcm16;
    want = tiny.want;
    EXPECT_TRUE(tiny.write(dir / "data/com.brookfen.app/packs/tiny-parakeet.gguf"));
    write_wav(dir / "clip.wav", pcm16);
  }
  ~ClipAndModel() { fs::remove_all(dir); }
  bf::test::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), kExe);
    return bf::test::run_process(args, env, dir.string());
  }
  std::string log() const { return slurp(dir / "state/com.brookfen.app/logs/brook-fen.log"); }
};

TEST(TranscribeFile, PrintsTheReferenceTextAndNeverLogsIt) {
  ClipAndModel s;
  auto r = s.run({"--transcribe-file", "clip.wav", "--model", "tiny-parakeet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex metrics(R"(^model=tiny-parakeet device=settings backend=cpu audio=1\.60s load=\d+ms best=\d+ms rtf=\d+\.\d\dx$)");
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(0, nl), metrics)) << r.out;
  EXPECT_EQ(r.out.substr(nl + 1), "text: " + s.want + "\n");
  auto log = s.log();
  EXPECT_NE(log.find("Transcription result: [REDACTED]"), std::string::npos);
  EXPECT_EQ(log.find(s.want), std::string::npos);
  EXPECT_EQ(r.err.find(s.want), std::string::npos);
}

TEST(TranscribeFile, JsonWithRepeatsIsOneLineInKeyOrder) {
  ClipAndModel s;
  auto r = s.run({"--transcribe-file", "clip.wav", "--model", "tiny-parakeet", "--json", "--repeat", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "denoise", "kept_secs", "load_ms",
                                            "mic_chain", "model", "requested_device", "rtf", "selected", "text",
                                            "transcribe_ms"}));
  EXPECT_EQ(j["text"], s.want);
  EXPECT_EQ(j["transcribe_ms"].size(), 3u);
  EXPECT_EQ(j["best_ms"], *std::min_element(j["transcribe_ms"].begin(), j["transcribe_ms"].end()));
  EXPECT_EQ(j["audio_secs"], 1.6);
  EXPECT_EQ(j["kept_secs"], 1.6);
  EXPECT_EQ(j["requested_device"], "settings");
  EXPECT_EQ(r.out, j.dump() + "\n");  // compact
}

TEST(TranscribeFile, MicChainKeepsLessThanAClipWithSilence) {
  ClipAndModel s;
  std::vector<std::int16_t> padded(32000, 0);
  padded.insert(padded.end(), s.pcm16.begin(), s.pcm16.end());
  padded.insert(padded.end(), 32000, 0);
  write_wav(s.dir / "quiet.wav", padded);
  auto r = s.run({"--transcribe-file", "quiet.wav", "--model", "tiny-parakeet", "--mic-chain", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["audio_secs"], 5.6);
  EXPECT_LT(j["kept_secs"].get<double>(), 5.6);
  EXPECT_EQ(j["mic_chain"], true);

  // Whole-file noise reduction keeps the length.
  r = s.run({"--transcribe-file", "quiet.wav", "--model", "tiny-parakeet", "--denoise", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["kept_secs"], 5.6);
  EXPECT_EQ(j["denoise"], true);
  EXPECT_EQ(j["mic_chain"], false);
}

// The process ends without taking its model down: what the run saved must be on disk by then,
// and the output whole.
TEST(TranscribeFile, WhatTheRunSavesIsOnDiskWhenItEnds) {
  ClipAndModel s;
  auto r = s.run({"--transcribe-file", "clip.wav", "--model", "tiny-parakeet", "--alt-language", "de", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["text"], s.want);
  const fs::path app = s.dir / "data/com.brookfen.app";
  auto settings = nlohmann::json::parse(slurp(app / "settings_store.json"), nullptr, false);
  ASSERT_FALSE(settings.is_discarded());
  EXPECT_EQ(settings["settings"]["alt_input_language"], "de");
  auto speeds = nlohmann::json::parse(slurp(app / "transcribe_speed.json"), nullptr, false);
  ASSERT_FALSE(speeds.is_discarded());
  EXPECT_TRUE(speeds["load"].contains("tiny-parakeet")) << speeds.dump();
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(app))
    if (e.path().extension() == ".tmp") leftovers.push_back(e.path().filename().string());
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
  auto log = s.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  EXPECT_NE(log.find("Transcription result: [REDACTED]"), std::string::npos);
}

TEST(TranscribeFile, InputAndModelErrors) {
  ClipAndModel s;
  write_wav(s.dir / "cd.wav", std::vector<std::int16_t>(4410 * 2, 0), 44100, 2);
  write_wav(s.dir / "float.wav", std::vector<std::int16_t>(3200, 0), 16000, 1, 32, 3);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--transcribe-file", "cd.wav", "--model", "tiny-parakeet"},
       2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
      {{"--transcribe-file", "float.wav", "--model", "tiny-parakeet"},
       2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {{"--transcribe-file", "missing.wav", "--model", "tiny-parakeet"}, 2, "error: cannot open missing.wav: "},
      {{"--transcribe-file", "clip.wav", "--model", "nope"}, 1, "error: load_model('nope') failed: Model not found: nope\n"},
      {{"--transcribe-file", "clip.wav", "--select", "nope"}, 1, "error: selecting 'nope' failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    auto r = s.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(TranscribeFile, DictatePrintsWhatWouldBePastedAndJsonAddsItsMembers) {
  ClipAndModel s;
  auto r = s.run({"--transcribe-file", "clip.wav", "--model", "tiny-parakeet", "--dictate"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex lines("^text: (.*)\npasted \\((\\d+)ms\\): (.*)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, lines)) << r.out;
  EXPECT_EQ(m[1], s.want);
  EXPECT_EQ(m[3], s.want);  // nothing after the engine changes this clip's text

  r = s.run({"--transcribe-file", "clip.wav", "--model", "tiny-parakeet", "--dictate", "--alt", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alt", "audio_secs", "best_ms", "bound_backend", "denoise", "final_text",
                                            "kept_secs", "load_ms", "mic_chain", "model", "output_ms",
                                            "requested_device", "rtf", "selected", "text", "transcribe_ms"}));
  EXPECT_EQ(j["alt"], true);
  EXPECT_EQ(j["final_text"], s.want);
}

}  // namespace
