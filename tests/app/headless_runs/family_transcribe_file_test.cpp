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
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"
#include "engine/native/speechlm_families/funasr_nano_reference.hpp"
#include "tools/funasr_nano_fixture/funasr_nano_fixture.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"
#include "engine/native/transducer/reference.hpp"
#include "tools/canary_qwen_fixture/canary_qwen_fixture.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "engine/native/speechlm_families/granite_reference.hpp"
#include "tools/granite_fixture/granite_fixture.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"
#include "engine/native/speechlm_families/granite_nar_reference.hpp"
#include "tools/granite_nar_fixture/granite_nar_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"
#include "engine/native/aed/reference.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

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
  ASSERT_TRUE(bf::fixtures::write_voxtral_gguf(bf::fixtures::rigged_voxtral(), (d.packs() / "tiny-voxtral.gguf").string()));
  EXPECT_EQ(d.text("tiny-voxtral"), "the quick brown fox jumps over a lazy dog");
  ASSERT_TRUE(bf::fixtures::write_moss_gguf(bf::fixtures::rigged_moss(), (d.packs() / "tiny-moss.gguf").string()));
  EXPECT_EQ(d.text("tiny-moss"), "hello world");
  ASSERT_TRUE(bf::fixtures::write_voxtral_realtime_gguf(bf::fixtures::rigged_voxtral_realtime(),
                                                        (d.packs() / "tiny-voxtral-realtime.gguf").string()));
  EXPECT_EQ(d.text("tiny-voxtral-realtime"), "the quick brown fox jumps over a lazy dog");
}

// A random canary model prints its reference's text; the manager leaves the language to the
// model, which then prompts in English. The manager refuses a truncated run and folds repeated
// words, so the model is the first (seed, end bias) whose reference decode ends within the
// budget in distinct word pieces.
TEST(FamilyTranscribeFile, RandomCanaryPrintsTheReferenceText) {
  for (const char* family : {"canary"}) {
    SCOPED_TRACE(family);
    DataFolder d;
    const auto stored = d.write_clip(bf::testing::synthetic_clip(16000, 5));
    const std::string path = (d.packs() / "tiny-aed.gguf").string();
    transcribe::canary::register_canary_arch();
    transcribe::cohere::register_cohere_arch();
    std::string want;
    for (std::uint64_t trial = 0; trial < 240 && want.empty(); ++trial) {
      const std::uint64_t seed = 1 + trial / 6;
      const float end_boost = 1.0f + static_cast<float>(trial % 6);
      bf::fixtures::AedSpec spec;
      spec.family = family;
      spec.enc_d_model = 48;
      spec.projection = true;
      spec.weight_scale = 2.0f;
      spec.seed = seed;
      auto fx = bf::fixtures::make_aed_fixture(spec);
      const std::string head = std::string(family) == "canary" ? "dec.head.bias" : "head.bias";
      auto bias = fx.find(head)->values;
      for (int32_t id = 0; id <= 18; ++id) bias[static_cast<size_t>(id)] -= 5.0f;  // words, not control pieces
      bias[static_cast<size_t>(fx.eos())] += 5.0f + end_boost;                     // and an end within reach
      fx.set(head, bias);
      ASSERT_TRUE(bf::fixtures::write_aed_gguf(fx, path));
      auto model = bf::testing::load_model_file(path);
      ASSERT_NE(model, nullptr);
      std::vector<float> mel;
      int nm = 0, frames = 0;
      ASSERT_FALSE(static_cast<transcribe::encdec::AedModel*>(model.get())->mel->compute(stored.data(), stored.size(), mel,
                                                                                          nm, frames, 1));
      const auto enc = bf::reference::aed::encode(fx, mel, frames);
      const std::vector<int32_t> prompt = {fx.id("\xE2\x96\x81"), fx.id("<|startofcontext|>"),
                                           fx.id("<|startoftranscript|>"), fx.id("<|emo:undefined|>"), fx.id("<|en|>"),
                                           fx.id("<|en|>"), fx.id("<|pnc|>"), fx.id("<|noitn|>"),
                                           fx.id("<|notimestamp|>"), fx.id("<|nodiarize|>")};
      const auto ids = bf::reference::aed::greedy(fx, enc, prompt, 54);
      if (ids.size() >= 54) continue;
      std::string text;
      for (int32_t id : ids) {
        if (id < 18) continue;  // keep to word pieces, which both families print alike
        std::string p = fx.pieces[static_cast<size_t>(id)];
        for (size_t at; (at = p.find("\xE2\x96\x81")) != std::string::npos;) p.replace(at, 3, " ");
        text += p;
      }
      // Word pieces only, none repeated in a row: the manager's clean-up would fold repeats.
      bool words_only = true;
      for (size_t i = 0; i < ids.size(); ++i) words_only = words_only && ids[i] > 18 && (i == 0 || ids[i] != ids[i - 1]);
      if (words_only && ids.size() >= 2) want = text[0] == ' ' ? text.substr(1) : text;
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(d.text("tiny-aed"), want);
  }
}

TEST(FamilyTranscribeFile, RandomFunAsrNanoPrintsTheReferenceText) {
  DataFolder d;
  bf::fixtures::FunAsrNanoSpec spec;
  spec.seed = 5;  // a seed whose random decoder ends its text before the output budget
  auto fx = bf::fixtures::make_funasr_nano_fixture(spec);
  // Small embeddings let the audio steer the words; a strong end-of-stream row ends them.
  auto emb = fx.find("dec.token_embd.weight")->values;
  const size_t E = static_cast<size_t>(fx.spec.lm.hidden);
  for (size_t r = 0; r < emb.size() / E; ++r)
    for (size_t i = 0; i < E; ++i) emb[r * E + i] *= r < 256 ? 0.1f : r == static_cast<size_t>(fx.eos) ? 0.5f : 0.25f;
  fx.set("dec.token_embd.weight", emb);
  const std::string path = (d.packs() / "tiny-funasr-nano.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_funasr_nano_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  transcribe::funasr_nano::register_funasr_nano_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  auto& m = *static_cast<transcribe::funasr_nano::FunAsrNanoModel*>(model.get());
  std::vector<float> feats;
  const int T = m.fbank->compute(stored.data(), stored.size(), feats);
  const auto audio = bf::reference::funasr_nano::audio_embeddings(fx, feats, T);
  const int T_audio = transcribe::funasr_nano::audio_tokens(m.hp, T);
  std::vector<int32_t> ids;
  int prefix = 0;
  ASSERT_EQ(transcribe::funasr_nano::build_prompt_ids(m, nullptr, false, T_audio, ids, prefix), 0);
  bf::reference::chat_lm::Seq prompt;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int k = static_cast<int>(i) - prefix;
    prompt.push_back(k >= 0 && k < T_audio ? audio[static_cast<size_t>(k)] : bf::reference::chat_lm::embedding(fx, ids[i]));
  }
  auto tokens = bf::reference::chat_lm::greedy(fx, bf::reference::funasr_nano::decoder_config(fx), prompt, fx.eos, 256).tokens;
  ASSERT_EQ(tokens.back(), fx.eos);
  tokens.pop_back();
  std::string want = m.tok.decode(std::vector<int32_t>(tokens.begin(), tokens.end()));
  while (!want.empty() && want.front() == ' ') want.erase(0, 1);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(d.text("tiny-funasr-nano"), want);
}

TEST(FamilyTranscribeFile, RandomCanaryQwenPrintsTheReferenceText) {
  DataFolder d;
  bf::fixtures::CanaryQwenSpec spec;
  spec.seed = 2;  // a seed whose random decoder ends its text before the output budget
  auto fx = bf::fixtures::make_canary_qwen_fixture(spec);
  auto emb = fx.find("dec.token_embd.weight")->values;
  const size_t E = static_cast<size_t>(fx.spec.lm.hidden);
  for (size_t r = 0; r < emb.size() / E; ++r)
    for (size_t i = 0; i < E; ++i) emb[r * E + i] *= r < 256 ? 0.1f : r == static_cast<size_t>(fx.eos) ? 0.5f : 0.25f;
  fx.set("dec.token_embd.weight", emb);
  const std::string path = (d.packs() / "tiny-canary-qwen.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_canary_qwen_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  transcribe::canary_qwen::register_canary_qwen_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  auto& m = *static_cast<transcribe::canary_qwen::CanaryQwenModel*>(model.get());
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(m.frontend->compute(stored.data(), stored.size(), mel, nm, nf, 1));
  const auto enc = bf::reference::encode(fx.encoder, mel, nf);
  bf::reference::chat_lm::Seq frames;
  for (int t = 0; t < enc.T; ++t)
    frames.emplace_back(enc.data.begin() + static_cast<long>(t) * enc.width,
                        enc.data.begin() + static_cast<long>(t + 1) * enc.width);
  const auto audio = bf::reference::chat_lm::linear(fx, "enc.proj.weight", "enc.proj.bias", frames);
  bf::reference::chat_lm::Seq prompt;
  for (int id : m.prompt_prefix_ids) prompt.push_back(bf::reference::chat_lm::embedding(fx, id));
  prompt.insert(prompt.end(), audio.begin(), audio.end());
  for (int id : m.prompt_suffix_ids) prompt.push_back(bf::reference::chat_lm::embedding(fx, id));
  bf::reference::chat_lm::Config c;
  c.prefix = "dec.blocks.";
  c.layers = spec.lm.layers;
  c.hidden = spec.lm.hidden;
  c.intermediate = spec.lm.intermediate;
  c.heads = spec.lm.heads;
  c.kv_heads = spec.lm.kv_heads;
  c.head_dim = spec.lm.head_dim;
  c.vocab = static_cast<int>(fx.vocab.pieces.size());
  auto tokens = bf::reference::chat_lm::greedy(fx, c, prompt, fx.eos, 256).tokens;
  ASSERT_EQ(tokens.back(), fx.eos);
  tokens.pop_back();
  std::string want = m.tok.decode(std::vector<int32_t>(tokens.begin(), tokens.end()));
  while (!want.empty() && want.front() == ' ') want.erase(0, 1);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(d.text("tiny-canary-qwen"), want);
}

TEST(FamilyTranscribeFile, RandomGraniteSpeechPrintsTheReferenceText) {
  DataFolder d;
  bf::fixtures::GraniteSpec spec;
  spec.seed = 2;  // a seed whose random decoder ends its text before the output budget
  auto fx = bf::fixtures::make_granite_fixture(spec);
  for (const char* name : {"dec.token_embd.weight", "dec.output.weight"}) {
    auto emb = fx.find(name)->values;
    const size_t E = static_cast<size_t>(spec.lm.hidden);
    for (size_t r = 0; r < emb.size() / E; ++r)
      for (size_t i = 0; i < E; ++i) emb[r * E + i] *= r < 256 ? 0.1f : r == static_cast<size_t>(fx.eos) ? 0.5f : 0.25f;
    fx.set(name, emb);
  }
  const std::string path = (d.packs() / "tiny-granite.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_granite_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(25600, 2));
  transcribe::granite::register_granite_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  auto& m = *static_cast<transcribe::granite::GraniteModel*>(model.get());
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(transcribe::granite::compute_stacked_mel(*m.frontend, stored.data(), static_cast<int32_t>(stored.size()), 1,
                                                     stacked, T, "granite"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  bf::reference::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t)
    feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto audio = bf::reference::granite::audio_embeddings(fx, feats);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(transcribe::granite::build_prompt(m, nullptr, prefix, suffix), 0);
  bf::reference::chat_lm::Seq prompt;
  for (int id : prefix) prompt.push_back(bf::reference::chat_lm::embedding(fx, id));
  prompt.insert(prompt.end(), audio.begin(), audio.end());
  for (int id : suffix) prompt.push_back(bf::reference::chat_lm::embedding(fx, id));
  auto tokens =
      bf::reference::chat_lm::greedy(fx, bf::reference::granite::decoder_config(fx), prompt, fx.eos, 256).tokens;
  ASSERT_EQ(tokens.back(), fx.eos);
  tokens.pop_back();
  std::string want = m.tok.decode(std::vector<int32_t>(tokens.begin(), tokens.end()));
  while (!want.empty() && want.front() == ' ') want.erase(0, 1);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(d.text("tiny-granite"), want);
}

TEST(FamilyTranscribeFile, RandomGraniteSpeechNarPrintsTheReferenceText) {
  DataFolder d;
  bf::fixtures::GraniteNarSpec spec;
  spec.seed = 3;
  auto fx = bf::fixtures::make_granite_nar_fixture(spec);
  // Whole words win the first pass (their classes are the vocabulary ids plus one) and the
  // text model's choices (weaker byte rows), so the printed text is words.
  auto bias = fx.find("enc.ctc_bpe.bias")->values;
  for (size_t c = 1; c < bias.size(); ++c) bias[c] += c - 1 >= 256 && static_cast<int>(c - 1) != fx.eos ? 4.0f : 0.0f;
  fx.set("enc.ctc_bpe.bias", bias);
  auto emb = fx.find("dec.token_embd.weight")->values;
  const size_t E = static_cast<size_t>(spec.lm.hidden);
  for (size_t r = 0; r < emb.size() / E; ++r)
    for (size_t i = 0; i < E; ++i) emb[r * E + i] *= r < 256 ? 0.1f : 1.0f;
  fx.set("dec.token_embd.weight", emb);
  const std::string path = (d.packs() / "tiny-granite-nar.gguf").string();
  ASSERT_TRUE(bf::fixtures::write_granite_nar_gguf(fx, path));
  const auto stored = d.write_clip(bf::testing::synthetic_clip(24000, 2));
  transcribe::granite_nar::register_granite_nar_arch();
  auto model = bf::testing::load_model_file(path);
  ASSERT_NE(model, nullptr);
  auto& m = *static_cast<transcribe::granite_nar::GraniteNarModel*>(model.get());
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(transcribe::granite::compute_stacked_mel(*m.frontend, stored.data(), static_cast<int32_t>(stored.size()), 1,
                                                     stacked, T, "granite_nar"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  bf::reference::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t)
    feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto want = bf::reference::granite_nar::transcribe(fx, feats);
  ASSERT_GT(want.min_gap, 2e-3) << "the case hinges on a near tie";
  std::string text = m.tok.decode(std::vector<int32_t>(want.final_tokens.begin(), want.final_tokens.end()));
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  ASSERT_FALSE(text.empty());
  for (char c : text) ASSERT_TRUE(c >= ' ' && c < 127) << text;
  EXPECT_EQ(d.text("tiny-granite-nar"), text);
}

}  // namespace
