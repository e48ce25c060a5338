#include <algorithm>
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/sensevoice/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::SenseVoiceFixture;
using bf::fixtures::SenseVoiceSpec;
using transcribe::sensevoice::SenseVoiceModel;
using transcribe::sensevoice::SenseVoiceSession;

ModelPtr load(const SenseVoiceFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::sensevoice::register_sensevoice_arch();
  const std::string path = temp_model_path("sv_" + stem);
  EXPECT_TRUE(bf::fixtures::write_sensevoice_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

std::vector<int> token_ids(transcribe_session* s) {
  std::vector<int> ids;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), 0);
    ids.push_back(t.id);
  }
  return ids;
}

// The text a result gives for emitted ids: word pieces only, one leading space dropped.
std::string text_of(const SenseVoiceFixture& fx, const std::vector<int>& ids) {
  std::string raw;
  for (int id : ids) {
    if (id <= 5) continue;  // the control tags
    std::string p = fx.pieces[static_cast<size_t>(id)];
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  return !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
}

struct Case {
  const char* name;
  ggml_type type;
  const char* language;  // run's language code
  transcribe_control itn;
  int lang_row, textnorm_row;  // what the reference is given
  int d_model = 32;            // 64: heads of 16 values, which take the one-step attention
};

class SenseVoiceVsReference : public ::testing::TestWithParam<Case> {};

// The engine's log-probabilities stay within float rounding of the double reference, and
// the decoded ids and text are the reference's, for every matrix type and query choice. The
// 6 s clip is long enough for the filter bank and the best-class search to share their
// frames out to several threads.
TEST_P(SenseVoiceVsReference, LogProbsTokensAndTextMatch) {
  const Case c = GetParam();
  SenseVoiceSpec spec;
  spec.matrix_type = c.type;
  spec.d_model = c.d_model;
  auto fx = bf::fixtures::make_sensevoice_fixture(spec);
  ModelPtr model = load(fx, c.name);
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto& m = *static_cast<SenseVoiceModel*>(model.get());
  // Q8_0 layers are held in the product kernel's layout from load (the second feed-forward
  // product's in the one of the ReLU's results): the results below are theirs.
  if (c.type == GGML_TYPE_Q8_0)
    for (const auto* blocks : {&m.w.blocks, &m.w.tp_blocks})
      for (const auto& l : *blocks) {
        for (const ggml_tensor* t : {l.qkv_w, l.out_w, l.ff_w1})
          EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
        EXPECT_EQ(transcribe::q8_0_layout(l.ff_w2), held_layout(true)) << l.ff_w2->name;
      }
  int emitted = 0;
  for (const auto& pcm : {synthetic_clip(11200, 1), synthetic_clip(25600, 2), speech_clip(48000), speech_clip(96000)}) {
    ASSERT_FALSE(pcm.empty());
    auto rp = run_params();
    rp.language = c.language;
    rp.itn = c.itn;
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
    std::vector<float> feats;
    const int T = m.fbank->compute(pcm.data(), pcm.size(), feats);
    auto ref = bf::reference::sensevoice::log_probs(fx, feats, T, c.lang_row, c.textnorm_row);
    const auto& got = static_cast<SenseVoiceSession*>(s.get())->log_probs;
    ASSERT_EQ(got.size(), ref.size() * ref[0].size());
    double worst = 0;
    for (size_t t = 0; t < ref.size(); ++t)
      for (size_t k = 0; k < ref[t].size(); ++k)
        worst = std::max(worst, std::abs(got[t * ref[t].size() + k] - ref[t][k]));
    // ggml multiplies F16 and Q8_0 weights with activations rounded to the same type.
    const double tolerance = c.type == GGML_TYPE_F32 ? 2e-3 : c.type == GGML_TYPE_F16 ? 1e-2 : 0.1;
    EXPECT_LT(worst, tolerance);
    const auto want = bf::reference::sensevoice::greedy(ref);
    EXPECT_EQ(token_ids(s.get()), want);
    if (c.type == GGML_TYPE_F32) {
      // Frame by frame, blanks included: a frame the search skipped would hide in a run.
      std::vector<int> best;
      for (const auto& row : ref) best.push_back(static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin()));
      EXPECT_EQ(static_cast<SenseVoiceSession*>(s.get())->best, best);
    }
    EXPECT_STREQ(transcribe_full_text(s.get()), text_of(fx, want).c_str());
    emitted += static_cast<int>(want.size());
  }
  EXPECT_GT(emitted, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SenseVoiceVsReference,
    ::testing::Values(Case{"f32_auto", GGML_TYPE_F32, nullptr, TRANSCRIBE_CONTROL_DEFAULT, 0, 15},
                      Case{"f16_en_itn", GGML_TYPE_F16, "en", TRANSCRIBE_CONTROL_ON, 4, 14},
                      Case{"q8_fr_off", GGML_TYPE_Q8_0, "fr", TRANSCRIBE_CONTROL_OFF, 0, 15},
                      Case{"f32_yue", GGML_TYPE_F32, "yue", TRANSCRIBE_CONTROL_DEFAULT, 7, 15},
                      Case{"f32_wide_heads", GGML_TYPE_F32, nullptr, TRANSCRIBE_CONTROL_DEFAULT, 0, 15, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenseVoice, RiggedModelSpellsAKnownSentenceAndDetectsItsLanguage) {
  ModelPtr model = load(bf::fixtures::rigged_sensevoice(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = bf::fixtures::rigged_sensevoice_clip({6, 7, 8, 9, 10, 11, 12, 6, 13, 14});
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over the lazy dog");
  EXPECT_STREQ(transcribe_detected_language(s.get()), "en");
  EXPECT_STREQ(transcribe_raw_text(s.get()), "<|en|> the quick brown fox jumps over the lazy dog");
  ASSERT_EQ(transcribe_n_segments(s.get()), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), 0);
  EXPECT_EQ(seg.start_ms, 0);
  EXPECT_EQ(seg.end_ms, std::llround(pcm.size() / 16.0));
  EXPECT_EQ(token_ids(s.get()), (std::vector<int>{1, 6, 7, 8, 9, 10, 11, 12, 6, 13, 14}));

  // The tags stay in the text when asked; a given language reads no detection.
  rp.keep_special_tokens = 1;
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "<|en|> the quick brown fox jumps over the lazy dog");
  rp.keep_special_tokens = 0;
  rp.language = "en";  // the zero row of lang_en: no tag at all
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_detected_language(s.get()), "");
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over the lazy dog");

  // Only the tag: an empty text, yet one segment holding the tag token.
  rp.language = nullptr;
  const std::vector<float> quiet(16000, 0.0f);
  ASSERT_EQ(transcribe_run(s.get(), quiet.data(), 16000, &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "");
  EXPECT_EQ(transcribe_n_segments(s.get()), 1);
  EXPECT_EQ(token_ids(s.get()), std::vector<int>{1});
}

// A batch gives each utterance what its own run gives: one padded, masked graph for unequal
// lengths, and the one-at-a-time path when an utterance cannot be featurised.
TEST(SenseVoice, BatchEqualsSingleRuns) {
  auto fx = bf::fixtures::make_sensevoice_fixture(SenseVoiceSpec{});
  ModelPtr model = load(fx, "batch");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const std::vector<std::vector<float>> clips = {synthetic_clip(25600, 2), synthetic_clip(9000, 3),
                                                 synthetic_clip(25600, 4)};
  auto rp = run_params();
  std::vector<std::vector<int>> ids;
  std::vector<std::string> texts;
  for (const auto& c : clips) {
    ASSERT_EQ(transcribe_run(s.get(), c.data(), static_cast<int32_t>(c.size()), &rp), 0);
    ids.push_back(token_ids(s.get()));
    texts.emplace_back(transcribe_full_text(s.get()));
  }
  const float* ptrs[3] = {clips[0].data(), clips[1].data(), clips[2].data()};
  const int32_t counts[3] = {25600, 9000, 25600};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, counts, 3, &rp), 0);
  const auto& br = s->batch_results;
  ASSERT_EQ(br.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(br[i].status, 0);
    std::vector<int> got;
    for (const auto& t : br[i].result.tokens) got.push_back(t.id);
    EXPECT_EQ(got, ids[i]) << i;
    EXPECT_EQ(br[i].result.full_text, texts[i]) << i;
  }
  // An empty entry: one run each, that entry alone refused.
  const float* bad[3] = {clips[0].data(), nullptr, clips[2].data()};
  ASSERT_EQ(model->ops->run_batch(s.get(), bad, counts, 3, &rp), 0);
  ASSERT_EQ(br.size(), 3u);
  EXPECT_EQ(br[1].status, 1);
  EXPECT_EQ(br[1].result.present, 0);
  EXPECT_EQ(br[2].result.full_text, texts[2]);
}

// With dumps on, a run writes every stage of the encoder under its name, stage and shape; the
// log-probabilities are the reference's, and a batch adds only each utterance's own slice.
TEST(SenseVoice, DumpsEveryEncoderStageAndTheReferenceLogProbs) {
  bf::test::DumpDir dumps;
  SenseVoiceSpec spec;
  spec.n_blocks = 4;  // encoders0.0, then three: a first, a middle and a last
  auto fx = bf::fixtures::make_sensevoice_fixture(spec);
  ModelPtr model = load(fx, "dumps");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto& m = *static_cast<SenseVoiceModel*>(model.get());
  const auto pcm = synthetic_clip(11200, 1);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  std::vector<float> feats;
  const int T = m.fbank->compute(pcm.data(), pcm.size(), feats);
  const int64_t N = T + 4, din = 64, d = 32, V = m.hp.n_vocab;
  bf::test::expect_dumps(dumps, {{"frontend.in", "frontend.in", {T, din}},
                                 {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn", {T, din}},
                                 {"enc.prefix.lid_emb", "encoder.prefix.lid", {din}},
                                 {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo", {2, din}},
                                 {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm", {din}},
                                 {"enc.input.with_prefix", "encoder.input.with_prefix", {N, din}},
                                 {"enc.embed.out", "encoder.embed.pos_added", {N, din}},
                                 {"enc.encoders0.0.out", "encoder.encoders0.0", {N, d}},
                                 {"enc.encoders.0.out", "encoder.encoders.0", {N, d}},
                                 {"enc.encoders.1.out", "encoder.encoders.mid", {N, d}},
                                 {"enc.encoders.2.out", "encoder.encoders.last", {N, d}},
                                 {"enc.after_norm.out", "encoder.after_norm", {N, d}},
                                 {"enc.tp_encoders.0.out", "encoder.tp_encoders.0", {N, d}},
                                 // Of two layers the middle one is the last: one name.
                                 {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid", {N, d}},
                                 {"enc.tp_norm.out", "encoder.tp_norm", {N, d}},
                                 {"ctc.logits.raw", "ctc.logits.raw", {N, V}},
                                 {"ctc.log_probs", "ctc.log_probs", {N, V}}});
  EXPECT_EQ(dumps.names().size(), 17u);
  const auto ref = bf::reference::sensevoice::log_probs(fx, feats, T, 0, 15);
  const auto lp = dumps.read("ctc.log_probs");
  ASSERT_TRUE(lp.has_value());
  ASSERT_EQ(lp->values.size(), ref.size() * ref[0].size());
  double worst = 0;
  for (size_t t = 0; t < ref.size(); ++t)
    for (size_t k = 0; k < ref[t].size(); ++k)
      worst = std::max(worst, std::abs(lp->values[t * ref[t].size() + k] - ref[t][k]));
  EXPECT_LT(worst, 2e-3);
  // The language query is the embedding's row as stored.
  const auto lid = dumps.read("enc.prefix.lid_emb");
  ASSERT_TRUE(lid.has_value());
  const auto& embed = fx.find("enc.embed.weight")->values;
  EXPECT_EQ(lid->values, std::vector<float>(embed.begin(), embed.begin() + din));

  dumps.clear();
  const auto other = synthetic_clip(9000, 3);
  const float* ptrs[2] = {pcm.data(), other.data()};
  const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(other.size())};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, counts, 2, &rp), 0);
  const int T1 = m.fbank->compute(other.data(), other.size(), feats);
  bf::test::expect_dumps(dumps, {{"ctc.log_probs.b0", "ctc.log_probs", {N, V}},
                                 {"ctc.log_probs.b1", "ctc.log_probs", {T1 + 4, V}}});
  EXPECT_EQ(dumps.names().size(), 2u);
}

// With dumps on, the graph keeps only what a run writes: a batched graph, whose stages no run
// dumps, has its log-probabilities as its one output.
TEST(SenseVoice, ABatchedGraphKeepsNoStageForADump) {
  bf::test::DumpDir dumps;
  transcribe::debug_dump_init();
  SenseVoiceSpec spec;
  spec.n_blocks = 4;
  auto fx = bf::fixtures::make_sensevoice_fixture(spec);
  ModelPtr model = load(fx, "batched_outputs");
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<SenseVoiceModel*>(model.get());
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  const auto g = transcribe::sensevoice::build_encoder_graph(ctx, m, 20, 2, true);
  ASSERT_NE(g.graph, nullptr);
  std::vector<std::string> outputs;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
    const ggml_tensor* t = ggml_graph_node(g.graph, i);
    if ((t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) outputs.emplace_back(ggml_get_name(t));
  }
  EXPECT_EQ(outputs, std::vector<std::string>{"ctc.log_probs"});
  ggml_free(ctx);
}

struct LoadError {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::function<void(SenseVoiceFixture&)> damage;
  std::string message;
};

TEST(SenseVoice, LoadRefusesBadKeysAndTensorsWithExactMessages) {
  auto set_u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  const std::vector<LoadError> cases = {
      {"even_kernel", set_u32("stt.sensevoice.encoder.kernel_size", 10), {},
       "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=32 d_input=64 n_heads=4 d_ff=64 kernel=10 "
       "— kernel must be positive and odd)"},
      {"heads", set_u32("stt.sensevoice.encoder.n_heads", 5), {},
       "sensevoice: encoder d_model (32) not divisible by n_heads (5)"},
      {"hop", set_u32("stt.frontend.hop_length", 0), {},
       "sensevoice: frontend dimensions must be positive (stt.frontend.hop_length=0)"},
      {"window", set_u32("stt.frontend.win_length", 0x00FF0190), {},
       "sensevoice: stt.frontend.win_length=16712080 exceeds 16384"},
      {"d_input", set_u32("stt.frontend.lfr_m", 3), {},
       "sensevoice: encoder d_input (64) must equal num_mels (16) × lfr_m (3) = 48"},
      {"special_row", set_u32("stt.sensevoice.special.woitn", 16), {},
       "sensevoice: stt.sensevoice.special.woitn=16 is not a row of enc.embed.weight (0..15)"},
      {"huge_row", set_u32("stt.sensevoice.special.lang_zh", 0xFFFFFFFFu), {},
       "sensevoice: stt.sensevoice.special.lang_zh=4294967295 is not a row of enc.embed.weight (0..15)"},
      {"attention", [](gguf_context* g) { gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "full"); }, {},
       "sensevoice: unsupported attention type \"full\" (only \"sanm\" is implemented)"},
      {"window_name", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann"); }, {},
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"missing_key", [](gguf_context* g) { gguf_remove_key(g, "stt.frontend.lfr_n"); }, {},
       "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
      {"wrong_type", [](gguf_context* g) { gguf_set_val_i32(g, "stt.sensevoice.encoder.d_ff", 64); }, {},
       "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
      {"bool_type", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.snip_edges", 1); }, {},
       "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
      {"huge_stack", set_u32("stt.sensevoice.encoder.tp_blocks", 0x7FFFFFFF), {},
       "sensevoice: missing tensor \"enc.tp_encoders.2.norm_attn.weight\""},
      {"missing_tensor", {}, [](SenseVoiceFixture& fx) { fx.erase("enc.tp_norm.bias"); },
       "sensevoice: missing tensor \"enc.tp_norm.bias\""},
      {"embed_rows", {},
       [](SenseVoiceFixture& fx) {
         fx.find("enc.embed.weight")->ne = {64, 15};
         fx.find("enc.embed.weight")->values.resize(64 * 15);
       },
       "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"fsmn_type", {},
       [](SenseVoiceFixture& fx) {
         auto* t = fx.find("enc.encoders.0.attn.fsmn.weight");
         t->type = GGML_TYPE_Q8_0;
         t->ne = {32, 1, 5};  // a Q8_0 block per row; still the wrong type
       },
       "sensevoice: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
  };
  for (const auto& c : cases) {
    auto fx = bf::fixtures::make_sensevoice_fixture(SenseVoiceSpec{});
    if (c.damage) c.damage(fx);
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(fx, c.name, &st, c.edit);
    EXPECT_EQ(st, 4) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    ASSERT_FALSE(log.errors().empty()) << c.name;
    EXPECT_EQ(log.errors().back(), c.message) << c.name;
  }
}

TEST(SenseVoice, CapabilitiesRunRefusalsAndLongAudio) {
  auto fx = bf::fixtures::make_sensevoice_fixture(SenseVoiceSpec{});
  ModelPtr model = load(fx, "caps");
  ASSERT_NE(model, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 30000u);
  EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_STREQ(transcribe_model_variant_string(model.get()), "sensevoice-small");
  EXPECT_EQ(transcribe_model_supports(model.get(), TRANSCRIBE_FEATURE_ITN), 1);
  SessionPtr s = new_session(model.get());
  PlogCapture log;
  auto rp = run_params();
  const std::vector<float> few(399, 0.1f);
  EXPECT_EQ(transcribe_run(s.get(), few.data(), 399, &rp), 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"});
  EXPECT_EQ(transcribe_n_segments(s.get()), 0);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 2);
  struct {
    uint64_t size;
    uint32_t tag, pad;
  } ext{16, 0x54534653, 0};
  rp.ext = &ext;
  EXPECT_EQ(transcribe_run(s.get(), few.data(), 399, &rp), 1);
  rp.ext = nullptr;
  // 30.0 s passes quietly; 30.1 s warns once and still transcribes.
  for (int n : {480000, 481600}) {
    const auto pcm = synthetic_clip(n, 5);
    log.clear();
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), n, &rp), 0);
    const auto warnings = log.at(transcribe::log_warn);
    if (n == 480000) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("sensevoice run: audio is 30.1 s, beyond the ~30 s window", 0), 0u) << warnings[0];
    }
    EXPECT_EQ(transcribe_n_segments(s.get()), transcribe_n_tokens(s.get()) > 0 ? 1 : 0);
  }
}

}  // namespace
