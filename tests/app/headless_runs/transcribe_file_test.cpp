// brook-fen --transcribe-file end to end: a tiny parakeet model in the data folder, a clip
// written as a WAV file, and the text checked against the double-precision reference.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/subprocess.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/reference.hpp"

namespace {

namespace fs = std::filesystem;
using transcribe::parakeet::ParakeetModel;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

void write_wav(const fs::path& p, const std::vector<std::int16_t>& s, std::uint32_t rate = 16000, std::uint16_t ch = 1,
               std::uint16_t bits = 16, std::uint16_t tag = 1) {
  std::ofstream o(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
  o << "RIFF";
  u32(36 + bytes);
  o << "WAVEfmt ";
  u32(16);
  u16(tag);
  u16(ch);
  u32(rate);
  u32(rate * ch * bits / 8);
  u16(static_cast<std::uint16_t>(ch * bits / 8));
  u16(bits);
  o << "data";
  u32(bytes);
  o.write(reinterpret_cast<const char*>(s.data()), bytes);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string reference_text(const bf::fixtures::ParakeetFixture& fx, const std::vector<bf::reference::Emission>& em) {
  std::string raw;
  for (const auto& e : em) {
    std::string p = fx.pieces[static_cast<size_t>(e.token)];
    if (e.token == 0 || p == "<en-US>") continue;
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  size_t a = raw.find_first_not_of(' ');
  return a == std::string::npos ? "" : raw.substr(a);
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

    auto clip = bf::testing::synthetic_clip(25600, 2);
    std::vector<float> stored;
    for (float v : clip) {
      auto q = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
      pcm16.push_back(q);
      stored.push_back(static_cast<float>(q / 32767.0));
    }
    bf::fixtures::ParakeetSpec shape;
    shape.head = "ctc";
    shape.weight_scale = 2.0f;
    auto probe = bf::testing::load_fixture(bf::fixtures::make_parakeet_fixture(shape), "tf_probe");
    std::vector<float> mel;
    int nm = 0, frames = 0;
    EXPECT_FALSE(static_cast<ParakeetModel*>(probe.get())->mel->compute(stored.data(), stored.size(), mel, nm, frames, 1));
    auto fx = bf::fixtures::make_parakeet_fixture(shape);
    auto enc = bf::reference::encode(fx, mel, frames);
    std::vector<double> mean(static_cast<size_t>(enc.width), 0.0);
    for (int t = 0; t < enc.T; ++t)
      for (int c = 0; c < enc.width; ++c) mean[static_cast<size_t>(c)] += enc.at(t, c) / enc.T;
    auto w = fx.find("head.ctc.weight")->values;
    const size_t rows = w.size() / static_cast<size_t>(enc.width);
    std::vector<float> b(rows, 0.0f);
    for (size_t r = 0; r < rows; ++r)
      for (int c = 0; c < enc.width; ++c) {
        float& v = w[r * static_cast<size_t>(enc.width) + static_cast<size_t>(c)];
        v *= 4.0f;
        b[r] -= static_cast<float>(v * mean[static_cast<size_t>(c)]);
      }
    fx.set("head.ctc.weight", w);
    fx.set("head.ctc.bias", b);
    const auto base = fx.find("head.ctc.bias")->values;
    for (float shift : {4.0f, 3.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.0f}) {
      auto x = base;
      x[fx.pieces.size()] += shift;
      fx.set("head.ctc.bias", x);
      want = reference_text(fx, bf::reference::decode(fx, enc));
      if (want.size() >= 6) break;
    }
    EXPECT_GE(want.size(), 6u) << "no calibration gives text";
    EXPECT_TRUE(bf::fixtures::write_parakeet_gguf(fx, (dir / "data/com.brookfen.app/packs/tiny-parakeet.gguf").string()));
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

}  // namespace
