#include <algorithm>
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/medasr/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::MedAsrFixture;
using bf::fixtures::MedAsrSpec;
using transcribe::medasr::MedAsrModel;
using transcribe::medasr::MedAsrSession;
namespace ref = bf::reference::medasr;

ModelPtr load(const MedAsrFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::medasr::register_medasr_arch();
  const std::string path = temp_model_path("ma_" + stem);
  EXPECT_TRUE(bf::fixtures::write_medasr_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

ref::Frames mel_of(const MedAsrModel& m, const std::vector<float>& pcm) {
  std::vector<float> mel;
  int nm = 0, nf = 0;
  EXPECT_FALSE(m.mel->compute(pcm.data(), pcm.size(), mel, nm, nf, 1));
  ref::Frames out(static_cast<size_t>(nf), std::vector<double>(static_cast<size_t>(nm)));
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < nf; ++t) out[t][j] = mel[static_cast<size_t>(j) * nf + t];
  return out;
}

struct Tokens {
  std::vector<int> ids;
  std::vector<int64_t> starts;
  std::string text;
  bool operator==(const Tokens&) const = default;
};

Tokens from_session(transcribe_session* s, int64_t frame_ms = 40) {
  Tokens o;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), 0);
    o.ids.push_back(t.id);
    o.starts.push_back(t.start_ms);
    EXPECT_EQ(t.end_ms - t.start_ms, frame_ms);
  }
  o.text = transcribe_full_text(s);
  return o;
}

Tokens from_reference(const MedAsrFixture& fx, const std::vector<ref::Emission>& em, int64_t frame_ms = 40) {
  Tokens o;
  std::string raw;
  for (const auto& e : em) {
    o.ids.push_back(e.id);
    o.starts.push_back(frame_ms * e.frame);
    std::string p = fx.pieces[static_cast<size_t>(e.id)];
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  o.text = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
  return o;
}

struct Case {
  const char* name;
  ggml_type type;
  int blank;
  int hop = 160;  // 40 ms encoder frames at 16 kHz; 320 gives 80 ms
};

class MedAsrVsReference : public ::testing::TestWithParam<Case> {};

// The CTC logits stay within float rounding of the double reference, and the tokens, their
// frame times (four hops each) and the text are the reference's.
TEST_P(MedAsrVsReference, LogitsTokensTimesAndTextMatch) {
  const Case c = GetParam();
  MedAsrSpec spec;
  spec.matrix_type = c.type;
  spec.blank_id = c.blank;
  spec.hop_length = c.hop;
  const int64_t frame_ms = 4 * c.hop * 1000 / 16000;
  auto fx = bf::fixtures::make_medasr_fixture(spec);
  ModelPtr model = load(fx, c.name);
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<MedAsrModel*>(model.get());
  SessionPtr s = new_session(model.get());
  int emitted = 0;
  for (const auto& pcm : {synthetic_clip(11200, 1), synthetic_clip(25600, 2), speech_clip(48000)}) {
    ASSERT_FALSE(pcm.empty());
    auto rp = run_params();
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
    const auto lg = ref::logits(fx, mel_of(m, pcm));
    const auto& got = static_cast<MedAsrSession*>(s.get())->logits;
    ASSERT_EQ(got.size(), lg.size() * lg[0].size());
    double worst = 0;
    for (size_t t = 0; t < lg.size(); ++t)
      for (size_t k = 0; k < lg[t].size(); ++k) worst = std::max(worst, std::abs(got[t * lg[t].size() + k] - lg[t][k]));
    // ggml multiplies F16 and Q8_0 weights with activations rounded to the same type.
    EXPECT_LT(worst, c.type == GGML_TYPE_F32 ? 2e-3 : c.type == GGML_TYPE_F16 ? 2e-2 : 0.15);
    ref::Frames own = lg;
    for (size_t t = 0; t < lg.size(); ++t)
      for (size_t k = 0; k < lg[t].size(); ++k) own[t][k] = got[t * lg[t].size() + k];
    const auto want = from_reference(fx, ref::decode(fx, c.type == GGML_TYPE_F32 ? lg : own), frame_ms);
    EXPECT_EQ(from_session(s.get(), frame_ms), want);
    emitted += static_cast<int>(want.ids.size());
  }
  EXPECT_GT(emitted, 3);
}

INSTANTIATE_TEST_SUITE_P(Types, MedAsrVsReference,
                         ::testing::Values(Case{"f32", GGML_TYPE_F32, 0}, Case{"f16", GGML_TYPE_F16, 0},
                                           Case{"q8", GGML_TYPE_Q8_0, 0}, Case{"f32_blank_last", GGML_TYPE_F32, 12},
                                           Case{"f32_hop320", GGML_TYPE_F32, 0, 320}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MedAsr, RiggedModelSpellsAKnownSentenceWithFrameTimes) {
  ModelPtr model = load(bf::fixtures::rigged_medasr(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const std::vector<int> ids = {4, 5, 6, 7, 8, 9, 10, 4, 11, 12};
  const auto pcm = bf::fixtures::rigged_medasr_clip(ids);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over the lazy dog");
  const auto t = from_session(s.get());
  EXPECT_EQ(t.ids, ids);
  for (size_t k = 0; k < t.starts.size(); ++k) EXPECT_NEAR(static_cast<double>(t.starts[k]), 100.0 + 500.0 * k, 80.0) << k;
}

TEST(MedAsr, BatchEqualsSingleRuns) {
  auto fx = bf::fixtures::make_medasr_fixture(MedAsrSpec{});
  ModelPtr model = load(fx, "batch");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const std::vector<std::vector<float>> clips = {synthetic_clip(25600, 2), synthetic_clip(9000, 3),
                                                 synthetic_clip(17000, 4)};
  auto rp = run_params();
  std::vector<Tokens> single;
  for (const auto& c : clips) {
    ASSERT_EQ(transcribe_run(s.get(), c.data(), static_cast<int32_t>(c.size()), &rp), 0);
    single.push_back(from_session(s.get()));
  }
  const float* ptrs[3] = {clips[0].data(), clips[1].data(), clips[2].data()};
  const int32_t counts[3] = {25600, 9000, 17000};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, counts, 3, &rp), 0);
  ASSERT_EQ(s->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    Tokens got;
    for (const auto& t : s->batch_results[i].result.tokens) {
      got.ids.push_back(t.id);
      got.starts.push_back(t.start_ms);
    }
    got.text = s->batch_results[i].result.full_text;
    EXPECT_EQ(got, single[i]) << i;
  }
  const int32_t bad_counts[3] = {25600, 0, 17000};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, bad_counts, 3, &rp), 0);
  EXPECT_EQ(s->batch_results[1].status, 1);
  EXPECT_EQ(s->batch_results[2].result.full_text, single[2].text);
}

// With dumps on, a run writes the subsampling, block 0's four sums, every block, the output
// norm (also as the decoder's input) and the logits, time along their inner axis, which are
// the reference's; a batch writes each utterance's encoder rows at its own length.
TEST(MedAsr, DumpsEveryBlockAndTheReferenceLogits) {
  bf::test::DumpDir dumps;
  MedAsrSpec spec;
  spec.n_layers = 3;
  auto fx = bf::fixtures::make_medasr_fixture(spec);
  ModelPtr model = load(fx, "dumps");
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<MedAsrModel*>(model.get());
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(11200, 1);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  const auto mel = mel_of(m, pcm);
  const auto lg = ref::logits(fx, mel);
  const int64_t F = static_cast<int64_t>(mel.size()), T = static_cast<int64_t>(lg.size()), H = 32, M = 32,
                V = m.hp.vocab_size;
  bf::test::expect_dumps(dumps, {{"mel.in", "encoder.mel", {F, M}},
                                 {"enc.subsampling.out", "encoder.subsampling", {T, H}},
                                 {"enc.block.0.post_ff1", "encoder.block.0", {T, H}},
                                 {"enc.block.0.post_attn", "encoder.block.0", {T, H}},
                                 {"enc.block.0.post_conv", "encoder.block.0", {T, H}},
                                 {"enc.block.0.post_ff2", "encoder.block.0", {T, H}},
                                 {"enc.block.0.out", "encoder.block", {T, H}},
                                 {"enc.block.1.out", "encoder.block", {T, H}},
                                 {"enc.block.2.out", "encoder.block", {T, H}},
                                 {"enc.out_norm.out", "encoder.out_norm", {T, H}},
                                 {"enc.ctc_logits", "encoder.ctc_logits", {V, T}},
                                 {"dec.enc_out", "decoder.enc_out", {T, H}}});
  EXPECT_EQ(dumps.names().size(), 12u);
  const auto logits = dumps.read("enc.ctc_logits");
  ASSERT_TRUE(logits.has_value());
  double worst = 0;
  for (int64_t t = 0; t < T; ++t)
    for (int64_t k = 0; k < V; ++k) worst = std::max(worst, std::abs(logits->values[k * T + t] - lg[t][k]));
  EXPECT_LT(worst, 2e-3);
  EXPECT_EQ(dumps.read("dec.enc_out")->values, dumps.read("enc.out_norm.out")->values);

  dumps.clear();
  const auto other = synthetic_clip(25600, 2);
  const float* ptrs[2] = {pcm.data(), other.data()};
  const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(other.size())};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, counts, 2, &rp), 0);
  const int64_t T1 = static_cast<int64_t>(ref::logits(fx, mel_of(m, other)).size());
  bf::test::expect_dumps(dumps, {{"dec.enc_out.b0", "decoder.enc_out", {T, H}},
                                 {"dec.enc_out.b1", "decoder.enc_out", {T1, H}}});
  EXPECT_EQ(dumps.names().size(), 2u);
}

TEST(MedAsr, CtcNeverEmitsTheSpecialsAndABlankSeparatesRepeats) {
  struct Row {
    std::vector<int> classes;
    std::vector<int> want;
  };
  for (const Row& r : {Row{{5, 0, 5}, {5, 5}}, Row{{5, 5}, {5}}, Row{{5, 2, 5}, {5, 5}}, Row{{1, 2, 3, 3, 1}, {}},
                       Row{{0, 6, 6, 0, 0, 7}, {6, 7}}}) {
    const int V = 8, T = static_cast<int>(r.classes.size());
    std::vector<float> logits(static_cast<size_t>(T * V), 0.0f);
    for (int t = 0; t < T; ++t) logits[static_cast<size_t>(t * V + r.classes[static_cast<size_t>(t)])] = 1.0f;
    std::vector<int32_t> ids, frames;
    transcribe::medasr::ctc_greedy_decode(logits.data(), T, V, 0, ids, frames);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), r.want);
  }
}

struct LoadError {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::string message;
};

TEST(MedAsr, LoadRefusesBadKeysAndRelationsWithExactMessages) {
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  const std::vector<LoadError> cases = {
      {"stride", u32("stt.medasr.encoder.sub_stride", 3),
       "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
      {"sub_layers", u32("stt.medasr.encoder.sub_n_layers", 1),
       "medasr: unsupported subsampling shape (n_layers=1, stride=2) — only 2 stride-2 convs implemented"},
      {"rope", [](gguf_context* g) { gguf_set_val_str(g, "stt.medasr.encoder.rope_type", "yarn"); },
       "medasr: unsupported rope_type=yarn (expected default)"},
      {"heads", u32("stt.medasr.encoder.n_heads", 3), "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=3)"},
      {"blank", u32("stt.medasr.ctc.blank_id", 13), "medasr: stt.medasr.ctc.blank_id=13 is not a class of stt.medasr.ctc.vocab_size=13"},
      {"vocab", u32("stt.medasr.ctc.vocab_size", 20), "medasr: stt.medasr.ctc.vocab_size=20 exceeds the tokenizer's 13 pieces"},
      {"eps", [](gguf_context* g) { gguf_set_val_f32(g, "stt.medasr.encoder.layer_norm_eps", -1e-6f); },
       "medasr: stt.medasr.encoder.layer_norm_eps=-1e-06 must be a finite number >= 0"},
      {"hop", u32("stt.frontend.hop_length", 0), "medasr: stt.frontend.hop_length=0 must be at least 1"},
      {"rate", u32("stt.frontend.sample_rate", 0), "medasr: stt.frontend.sample_rate=0 must be at least 1"},
      {"window", u32("stt.frontend.win_length", 600), "medasr: stt.frontend.win_length (600) must not exceed stt.frontend.n_fft (512)"},
      {"mels", u32("stt.frontend.num_mels", 40), "medasr: stt.frontend.num_mels (40) must equal stt.medasr.encoder.num_mel_bins (32)"},
      {"missing", [](gguf_context* g) { gguf_remove_key(g, "stt.medasr.encoder.rope_theta"); },
       "medasr: required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
  };
  for (const auto& c : cases) {
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(bf::fixtures::make_medasr_fixture(MedAsrSpec{}), c.name, &st, c.edit);
    EXPECT_EQ(st, 4) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    ASSERT_FALSE(log.errors().empty()) << c.name;
    EXPECT_EQ(log.errors().back(), c.message) << c.name;
  }
  auto fx = bf::fixtures::make_medasr_fixture(MedAsrSpec{});
  fx.erase("enc.blocks.1.conv_bn.running_var");
  PlogCapture log;
  transcribe_status st = 0;
  EXPECT_EQ(load(fx, "bn", &st), nullptr);
  EXPECT_EQ(st, 4);
  EXPECT_EQ(log.errors().back(), "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\"");
}

TEST(MedAsr, BatchNormFusionWithZeroVarianceAndCapabilities) {
  auto fx = bf::fixtures::make_medasr_fixture(MedAsrSpec{});
  fx.fill("enc.blocks.0.conv_bn.running_var", 0.0f);
  ModelPtr model = load(fx, "bnfuse");
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<MedAsrModel*>(model.get());
  const auto& w = fx.find("enc.blocks.0.conv_bn.weight")->values;
  EXPECT_FLOAT_EQ(m.bn_scale[0][3], w[3] / std::sqrt(1e-5f));
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 120000u);  // 40 ms × 3000 frames
  EXPECT_STREQ(transcribe_model_variant_string(model.get()), "medasr");
}

// A rotary range of 0 is a model without an audio limit: it loads, reports max_audio_ms 0 and
// decodes as the stock file does (the range only sizes the warning).
TEST(MedAsr, ARotaryRangeOfZeroLoadsWithNoAudioLimit) {
  const std::vector<int> ids = {4, 5, 6, 7, 8, 9, 10, 4, 11, 12};
  const auto pcm = bf::fixtures::rigged_medasr_clip(ids);
  ModelPtr stock = load(bf::fixtures::rigged_medasr(), "range_stock");
  transcribe_status st = -1;
  ModelPtr zero = load(bf::fixtures::rigged_medasr(), "range_zero", &st,
                       [](gguf_context* g) { gguf_set_val_u32(g, "stt.medasr.encoder.max_pos_emb", 0); });
  ASSERT_EQ(st, 0);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(stock, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(zero.get(), &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 0u);
  SessionPtr a = new_session(stock.get()), b = new_session(zero.get());
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(a.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  ASSERT_EQ(transcribe_run(b.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_EQ(from_session(b.get()), from_session(a.get()));
  EXPECT_STREQ(transcribe_full_text(b.get()), "the quick brown fox jumps over the lazy dog");
}

TEST(MedAsr, ShortInputIsRefusedAndLongInputWarnsPastTheRotaryRange) {
  // With a rotary range of 50 frames: 32720 samples give 50 encoder frames, 33360 give 51.
  auto fx = bf::fixtures::make_medasr_fixture(MedAsrSpec{});
  ModelPtr model = load(fx, "range", nullptr, [](gguf_context* g) { gguf_set_val_u32(g, "stt.medasr.encoder.max_pos_emb", 50); });
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto rp = run_params();
  PlogCapture log;
  const auto pcm = synthetic_clip(33360, 1);
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 1359, &rp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"medasr run: input too short: 6 mel frames leave no encoder frame (need 7)"});
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 1360, &rp), 0);
  log.clear();
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 32720, &rp), 0);
  EXPECT_TRUE(log.at(transcribe::log_warn).empty());
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 33360, &rp), 0);
  EXPECT_EQ(log.at(transcribe::log_warn),
            std::vector<std::string>{"medasr run: audio is 2.0 s (51 encoder frames), beyond the 50-frame RoPE range this "
                                     "model was trained on; transcription may be degraded past this point. See "
                                     "transcribe_capabilities.max_audio_ms."});
}

}  // namespace
