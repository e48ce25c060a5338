// brook-fen --transcribe-file with a tiny model of each native family in the data folder: a
// rigged model prints its chosen sentence, a random one the text of the family's
// double-precision reference.
#include <functional>

#include <gtest/gtest.h>

#include "app/subprocess.hpp"
#include "engine/native/gigaam/reference.hpp"
#include "engine/native/medasr/reference.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"
#include "engine/native/sensevoice/reference.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "tools/speechlm_fixture/speechlm_fixture.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

// A data folder with one model in its packs folder and one clip.
struct DataFolder {
  fs::path dir;
  std::vector<std::string> env;
  DataFolder() {
    static int serial = 0;
    dir = fs::temp_directory_path() / ("bf-ftf-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(packs());
    env = {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_RUNTIME_DIR=" + dir.string()};
  }
  ~DataFolder() { fs::remove_all(dir); }
  fs::path packs() const { return dir / "data/com.brookfen.app/packs"; }
  // The clip as the WAV file stores it.
  std::vector<float> write_clip(const std::vector<float>& pcm) const {
    std::vector<std::int16_t> q;
    std::vector<float> stored;
    for (float v : pcm) {
      q.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
      stored.push_back(static_cast<float>(q.back() / 32767.0));
    }
    bf::fixtures::write_wav(dir / "clip.wav", q);
    return stored;
  }
  std::string text(const std::string& model) const {
    auto r = bf::test::run_process({kExe, "--transcribe-file", "clip.wav", "--model", model}, env, dir.string());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("\ntext: ");
    if (at == std::string::npos) return "<no text line: " + r.out + ">";
    std::string t = r.out.substr(at + 7);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
};

std::string sensevoice_text(const bf::fixtures::SenseVoiceFixture& fx, const std::vector<int>& ids) {
  std::string raw;
  for (int id : ids) {
    if (id <= 5) continue;
    std::string p = fx.pieces[static_cast<size_t>(id)];
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  return !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
}

TEST(FamilyTranscribeFile, RiggedSenseVoicePrintsItsSentence) {
  DataFolder d;
  ASSERT_TRUE(bf::fixtures::write_sensevoice_gguf(bf::fixtures::rigged_sensevoice(),
                                                  (d.packs() / "tiny-sensevoice.gguf").string()));
  d.write_clip(bf::fixtures::rigged_sensevoice_clip({6, 7, 8, 9, 10, 11, 12, 6, 13, 14}));
  EXPECT_EQ(d.text("tiny-sensevoice"), "the quick brown fox jumps over the lazy dog");
}

TEST(FamilyTranscribeFile, RandomSenseVoicePrintsTheReferenceText) {
  DataFolder d;
  auto fx = bf::fixtures::make_sensevoice_fixture(bf::fixtures::SenseVoiceSpec{});
  const std::string path = (d.packs() / "tiny-sensevoice.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_sensevoice_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  transcribe::sensevoice::register_sensevoice_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  std::vector<float> feats;
  const int T = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model.get())->fbank->compute(
      stored.data(), stored.size(), feats);
  const auto& sp = fx.spec.special;  // the manager asks for automatic language, itn left to the model
  const auto ids = bf::reference::sensevoice::greedy(bf::reference::sensevoice::log_probs(fx, feats, T, sp[0], sp[8]));
  const std::string want = sensevoice_text(fx, ids);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(d.text("tiny-sensevoice"), want);
}

TEST(FamilyTranscribeFile, RiggedGigaamPrintsItsSentence) {
  DataFolder d;
  ASSERT_TRUE(bf::fixtures::write_gigaam_gguf(bf::fixtures::rigged_gigaam(), (d.packs() / "tiny-gigaam.gguf").string()));
  d.write_clip(bf::fixtures::rigged_gigaam_clip({1, 2, 3, 4, 5, 6, 7, 1, 8, 9}));
  EXPECT_EQ(d.text("tiny-gigaam"), "the quick brown fox jumps over the lazy dog");
}

TEST(FamilyTranscribeFile, RandomGigaamPrintsTheReferenceText) {
  DataFolder d;
  auto fx = bf::fixtures::make_gigaam_fixture(bf::fixtures::GigaamSpec{});
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  namespace ref = bf::reference::gigaam;
  const auto enc = ref::encode(fx, ref::log_mel(fx, stored));
  // The CTC head is made to see how frames differ from the clip's mean frame, and the blank's
  // bias is moved until the clip gives words.
  const size_t dm = enc[0].size();
  std::vector<double> mean(dm, 0.0);
  for (const auto& r : enc)
    for (size_t k = 0; k < dm; ++k) mean[k] += r[k] / static_cast<double>(enc.size());
  auto w = fx.find("head.ctc.weight")->values;
  const size_t rows = w.size() / dm;
  std::vector<float> b(rows, 0.0f);
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < dm; ++k) {
      w[r * dm + k] *= 4.0f;
      b[r] -= static_cast<float>(w[r * dm + k] * mean[k]);
    }
  fx.set("head.ctc.weight", w);
  std::string want;
  for (float shift : {3.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.0f}) {
    auto x = b;
    x.back() += shift;
    fx.set("head.ctc.bias", x);
    std::string raw;
    for (const auto& e : ref::decode(fx, enc)) {
      std::string p = fx.pieces[static_cast<size_t>(e.id)];
      size_t pos;
      while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
      raw += p;
    }
    want = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    if (want.size() >= 6) break;
  }
  ASSERT_GE(want.size(), 6u);
  ASSERT_TRUE(bf::fixtures::write_gigaam_gguf(fx, (d.packs() / "tiny-gigaam.gguf").string()));
  EXPECT_EQ(d.text("tiny-gigaam"), want);
}

TEST(FamilyTranscribeFile, RiggedMedAsrPrintsItsSentence) {
  DataFolder d;
  ASSERT_TRUE(bf::fixtures::write_medasr_gguf(bf::fixtures::rigged_medasr(), (d.packs() / "tiny-medasr.gguf").string()));
  d.write_clip(bf::fixtures::rigged_medasr_clip({4, 5, 6, 7, 8, 9, 10, 4, 11, 12}));
  EXPECT_EQ(d.text("tiny-medasr"), "the quick brown fox jumps over the lazy dog");
}

TEST(FamilyTranscribeFile, RandomMedAsrPrintsTheReferenceText) {
  DataFolder d;
  auto fx = bf::fixtures::make_medasr_fixture(bf::fixtures::MedAsrSpec{});
  const std::string path = (d.packs() / "tiny-medasr.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_medasr_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  transcribe::medasr::register_medasr_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(static_cast<transcribe::medasr::MedAsrModel*>(model.get())->mel->compute(stored.data(), stored.size(), mel,
                                                                                        nm, nf, 1));
  bf::reference::medasr::Frames frames(static_cast<size_t>(nf), std::vector<double>(static_cast<size_t>(nm)));
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < nf; ++t) frames[t][j] = mel[static_cast<size_t>(j) * nf + t];
  std::string raw;
  for (const auto& e : bf::reference::medasr::decode(fx, bf::reference::medasr::logits(fx, frames))) {
    std::string p = fx.pieces[static_cast<size_t>(e.id)];
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  const std::string want = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(d.text("tiny-medasr"), want);
}

// The same rigged whisper model as a GGUF file and as a legacy .bin file prints one text.
TEST(FamilyTranscribeFile, RiggedWhisperGgufAndLegacyPrintTheSameSentence) {
  DataFolder d;
  const auto I = bf::fixtures::whisper_ids(true);
  const auto fx = bf::fixtures::rigged_whisper(
      {I.ts(0.0), 256 + 9, I.ts(1.2), I.ts(1.2), 256 + 10, I.ts(2.4), I.eot}, 3, I.first_language);
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, (d.packs() / "tiny-whisper.gguf").string()));
  ASSERT_TRUE(bf::fixtures::write_whisper_bin(fx, (d.packs() / "tiny-whisper-legacy.bin").string()));
  d.write_clip(bf::testing::synthetic_clip(16000, 1));
  EXPECT_EQ(d.text("tiny-whisper"), "Hello world");
  EXPECT_EQ(d.text("tiny-whisper-legacy"), "Hello world");
}

TEST(FamilyTranscribeFile, RiggedSpeechLanguageModelsPrintTheirSentences) {
  DataFolder d;
  ASSERT_TRUE(bf::fixtures::write_qwen3_asr_gguf(bf::fixtures::rigged_qwen3_asr(),
                                                 (d.packs() / "tiny-qwen3-asr.gguf").string()));
  d.write_clip(bf::testing::synthetic_clip(8000, 1));
  EXPECT_EQ(d.text("tiny-qwen3-asr"), "the quick brown fox jumps over a lazy dog");
}

}  // namespace
