#include <algorithm>
#include <cmath>
#include <fstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/dump_dir.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/moonshine/held_weights.hpp"
#include "engine/native/moonshine/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::MoonshineFixture;
using bf::fixtures::MoonshineSpec;
using transcribe::moonshine::MoonshineModel;
using transcribe::moonshine::MoonshineSession;
namespace ref = bf::reference::moonshine;

ModelPtr load(const MoonshineFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::moonshine::register_moonshine_arch();
  const std::string path = temp_model_path("ms_" + stem);
  EXPECT_TRUE(bf::fixtures::write_moonshine_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

MoonshineSession& session_of(const SessionPtr& s) { return *static_cast<MoonshineSession*>(s.get()); }

transcribe_status run(const SessionPtr& s, const std::vector<float>& pcm) {
  auto rp = run_params();
  return transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

std::string text_of(const transcribe::Tokenizer& tok, const std::vector<int>& ids) {
  std::vector<int32_t> v(ids.begin(), ids.end());
  std::string raw = tok.decode(v);
  return !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
}

struct Case {
  const char* name;
  ggml_type type;
  int pad_head_to;
  float rotary_factor;
  bool flash;
};

class MoonshineVsReference : public ::testing::TestWithParam<Case> {};

// The encoder output stays within rounding of the double reference, and greedy decoding gives
// the reference's text, with the truncation status when the position cap is reached.
TEST_P(MoonshineVsReference, EncoderAndDecodedTextMatch) {
  const Case c = GetParam();
  MoonshineSpec spec;
  spec.matrix_type = c.type;
  spec.pad_head_to = c.pad_head_to;
  spec.rotary_factor = c.rotary_factor;
  auto fx = bf::fixtures::make_moonshine_fixture(spec);
  ModelPtr model = load(fx, c.name);
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<MoonshineModel*>(model.get());
  if (c.type == GGML_TYPE_Q8_0) expect_weights_held_as_loaded(m.w.enc, m.w.dec);
  SessionPtr s = new_session(model.get());
  session_of(s).enc_flash = session_of(s).dec_flash = c.flash;
  int texts = 0;
  for (const auto& pcm : {synthetic_clip(4000, 1), synthetic_clip(9000, 2), speech_clip(16000)}) {
    ASSERT_FALSE(pcm.empty());
    const transcribe_status st = run(s, pcm);
    const auto enc = ref::encode(fx, pcm);
    const auto& got = session_of(s).encoder_out;
    ASSERT_EQ(session_of(s).T_enc, static_cast<int>(enc.size()));
    ASSERT_EQ(got.size(), enc.size() * enc[0].size());
    double worst = 0;
    ref::Frames own = enc;
    for (size_t t = 0; t < enc.size(); ++t)
      for (size_t k = 0; k < enc[t].size(); ++k) {
        own[t][k] = got[t * enc[t].size() + k];
        worst = std::max(worst, std::abs(own[t][k] - enc[t][k]));
      }
    EXPECT_LT(worst, c.type == GGML_TYPE_F32 ? 2e-3 : c.type == GGML_TYPE_F16 ? 3e-2 : 0.2) << pcm.size();
    // Quantised activations move the encoder a little; the decoder is then checked on ggml's own
    // encoder output.
    const auto want = ref::greedy(ref::decoder_of(fx), c.type == GGML_TYPE_F32 ? enc : own, spec.max_positions);
    EXPECT_EQ(st, static_cast<int>(want.size()) == spec.max_positions ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_full_text(s.get()), text_of(m.tok, want)) << pcm.size();
    texts += want.empty() ? 0 : 1;
  }
  EXPECT_GT(texts, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MoonshineVsReference,
                         ::testing::Values(Case{"f32", GGML_TYPE_F32, 0, 0.9f, true},
                                           Case{"f32_explicit", GGML_TYPE_F32, 0, 0.9f, false},
                                           Case{"f16", GGML_TYPE_F16, 0, 0.9f, true},
                                           Case{"q8", GGML_TYPE_Q8_0, 0, 0.9f, true},
                                           Case{"padded_full_rotary", GGML_TYPE_F32, 16, 1.0f, true},
                                           Case{"padded_explicit", GGML_TYPE_F32, 12, 0.5f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the CPU every Q8_0 weight goes to the engine's own product, in the encoder, the cross
// projections and the decoder steps alike: with ggml's, moonshine base's 10 s run took about a
// sixth longer at 2 threads.
TEST(Moonshine, Q8WeightsRunThroughTheEnginesOwnProduct) {
  MoonshineSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  spec.dec_ffn = 64;
  auto fx = bf::fixtures::make_moonshine_fixture(spec);
  ModelPtr model = load(fx, "own_products");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(9000, 2);
  expect_q8_0_weights_in_own_products(session_of(s).sched, [&] { run(s, pcm); });
}

// After a run, a decoder step over its caches at position 0 and at position 20 gives the
// reference's log-probabilities over our encoder output: the text alone can follow the token
// embeddings whatever the cross-attention reads, the probabilities cannot.
TEST(Moonshine, DecoderStepsOverTheRunsCachesMatchTheReference) {
  MoonshineSpec spec;
  spec.weight_scale = 3.0f;  // the blocks, not the tied embedding alone, pick the tokens
  auto fx = bf::fixtures::make_moonshine_fixture(spec);
  ModelPtr model = load(fx, "steps");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  run(s, synthetic_clip(9000, 5));
  auto& ss = session_of(s);
  const size_t D = static_cast<size_t>(spec.d_model);
  ref::Frames enc(static_cast<size_t>(ss.T_enc), ref::Frames::value_type(D));
  for (size_t t = 0; t < enc.size(); ++t)
    for (size_t k = 0; k < D; ++k) enc[t][k] = ss.encoder_out[t * D + k];
  const auto d = ref::decoder_of(fx);
  const auto tokens = ref::greedy(d, enc, spec.max_positions);
  ASSERT_GE(tokens.size(), 20u);
  const auto& m = *static_cast<MoonshineModel*>(model.get());
  EXPECT_EQ(transcribe_full_text(s.get()), text_of(m.tok, tokens));
  const auto dspec = transcribe::moonshine::decoder_spec(m.hp, m.w);
  for (int32_t n_past : {0, 20}) {
    std::vector<int> seq{bf::fixtures::kMoonshineStart};
    seq.insert(seq.end(), tokens.begin(), tokens.begin() + n_past);
    const auto want = ref::last_logits(d, enc, seq);
    const double top = *std::max_element(want.begin(), want.end());
    double sum = 0;
    for (double w : want) sum += std::exp(w - top);
    ggml_init_params ip{16u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    const auto g = transcribe::moonshine::build_decoder_graph(ctx, dspec, ss.cache, 1, n_past, ss.T_enc, false, true);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(ss.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(ss.sched, g.graph));
    const int32_t token = seq.back();
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    ASSERT_EQ(ggml_backend_sched_graph_compute(ss.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(want.size());
    ASSERT_EQ(ggml_nelements(g.logits), static_cast<int64_t>(got.size()));
    ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
    ggml_free(ctx);
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - (want[i] - top - std::log(sum))));
    EXPECT_LT(worst, 1e-3) << "position " << n_past;
  }
}

TEST(Moonshine, RiggedModelSpellsAKnownSentence) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  ASSERT_EQ(run(s, synthetic_clip(6000, 4)), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  EXPECT_STREQ(transcribe_raw_text(s.get()), " the quick brown fox jumps over a lazy dog");
  ASSERT_EQ(transcribe_n_segments(s.get()), 1);
  EXPECT_EQ(s->result.segments[0].text, "the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(s->result.segments[0].end_ms, 0);
  // The fixed-window path (GPU backends) decodes the same text.
  session_of(s).fixed_window = true;
  ASSERT_EQ(run(s, synthetic_clip(6000, 4)), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
}

// The text loses one leading space (the raw text keeps it): a first piece with two spaces
// keeps the second.
TEST(Moonshine, OneLeadingSpaceIsRemoved) {
  MoonshineSpec spec;
  spec.dec_ffn = spec.d_model;
  spec.pieces = bf::fixtures::moonshine_pieces();
  spec.pieces[3] = "\xE2\x96\x81\xE2\x96\x81the";
  auto fx = bf::fixtures::make_moonshine_fixture(spec);
  bf::fixtures::rig_moonshine_decoder(fx, spec.dec_layers, spec.d_model, {3, 4}, bf::fixtures::kMoonshineStart,
                                      bf::fixtures::kMoonshineEnd, static_cast<int>(fx.pieces.size()),
                                      "dec.token_embd.weight");
  ModelPtr model = load(fx, "spaces");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  ASSERT_EQ(run(s, synthetic_clip(6000, 4)), 0);
  EXPECT_STREQ(transcribe_raw_text(s.get()), "  the quick");
  EXPECT_STREQ(transcribe_full_text(s.get()), " the quick");
  EXPECT_EQ(s->result.segments.at(0).text, " the quick");
}

TEST(Moonshine, FlashSwitchesFromTheEnvironment) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine(), "flash");
  ASSERT_NE(model, nullptr);
  struct Row {
    const char* no_flash;
    const char* force;
    bool want;
  };
  for (const Row& r : {Row{nullptr, nullptr, true}, Row{"1", nullptr, false}, Row{"1", "1", true},
                       Row{"0", nullptr, true}}) {
    if (r.no_flash) setenv("TRANSCRIBE_NO_FLASH", r.no_flash, 1);
    if (r.force) setenv("TRANSCRIBE_FORCE_FLASH", r.force, 1);
    SessionPtr s = new_session(model.get());
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
    EXPECT_EQ(session_of(s).enc_flash, r.want);
    EXPECT_EQ(session_of(s).dec_flash, r.want);  // on the CPU the decoder starts with flash on
    ASSERT_EQ(run(s, synthetic_clip(6000, 4)), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  }
}

// With TRANSCRIBE_DUMP_DIR set, the run writes the stem, block and final encoder tensors, the
// first step's decoder tensors and the logits of step 20 (and then decodes per step).
TEST(Moonshine, TensorDumpsNameTheEncoderAndDecoderStages) {
  auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  ModelPtr model = load(fx, "dumps");
  ASSERT_NE(model, nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("bf_ms_dumps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe::debug_dump_reset_for_tests();
  SessionPtr s = new_session(model.get());
  session_of(s).fixed_window = true;  // dumps take the per-step path anyway
  const transcribe_status st = run(s, synthetic_clip(9000, 5));
  unsetenv("TRANSCRIBE_DUMP_DIR");
  transcribe::debug_dump_reset_for_tests();
  EXPECT_EQ(st, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  for (const char* f : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out",
                        "enc.block.0.out", "enc.block.1.out", "enc.final", "dec.token_emb", "dec.embed_sum",
                        "dec.block.1.out", "dec.out_before_head", "dec.logits_raw", "dec.logits",
                        "dec.logits_raw.gen20"})
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(f) + ".f32"))) << f;
  std::ifstream in(dir / "enc.final.f32", std::ios::binary);
  std::vector<float> dumped(session_of(s).encoder_out.size());
  in.read(reinterpret_cast<char*>(dumped.data()), static_cast<std::streamsize>(dumped.size() * sizeof(float)));
  EXPECT_EQ(dumped, session_of(s).encoder_out);
  std::filesystem::remove_all(dir);
}

// Each of those dumps carries its stage and is 32-bit floats as many as its shape holds; the
// encoder's output is (frames, width) and the twentieth step's logits one row of the vocabulary.
TEST(Moonshine, TensorDumpsCarryTheirStagesAndShapes) {
  bf::test::DumpDir dumps;
  auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  ModelPtr model = load(fx, "dump_stages");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  EXPECT_EQ(run(s, synthetic_clip(9000, 5)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const std::vector<std::pair<const char*, const char*>> staged = {
      {"enc.audio.in", "encoder.audio.in"},     {"enc.conv1.out", "encoder.conv1"},
      {"enc.groupnorm.out", "encoder.groupnorm"}, {"enc.conv2.out", "encoder.conv2"},
      {"enc.conv3.out", "encoder.conv3"},       {"enc.block.0.out", "encoder.block0.out"},
      {"enc.block.1.out", "encoder.block1.out"}, {"enc.final", "encoder.final"},
      {"dec.token_emb", "decoder.embedding"},   {"dec.embed_sum", "decoder.embed_sum"},
      {"dec.block.0.out", "decoder.block0.out"}, {"dec.block.1.out", "decoder.block1.out"},
      {"dec.out_before_head", "decoder.output_before_head"}, {"dec.logits_raw", "decoder.logits_raw"},
      {"dec.logits", "decoder.logits"},         {"dec.logits_raw.gen20", "decoder.logits_raw.gen"}};
  for (const auto& [name, stage] : staged) {
    const auto d = dumps.read(name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(d->stage, stage) << name;
    EXPECT_EQ(d->dtype, "f32") << name;
    int64_t n = 1;
    for (int64_t v : d->shape) n *= v;
    EXPECT_EQ(static_cast<int64_t>(d->values.size()), n) << name;
  }
  EXPECT_EQ(dumps.names().size(), staged.size());
  const int64_t T = session_of(s).T_enc, D = MoonshineSpec{}.d_model;
  const auto& m = *static_cast<MoonshineModel*>(model.get());
  bf::test::expect_dumps(dumps, {{"enc.final", "encoder.final", {T, D}},
                                 {"dec.logits_raw.gen20", "decoder.logits_raw.gen", {m.hp.vocab_size}}});
}

// With dumps on, a later step's graph keeps no stage for a dump: its pick is its one output,
// the steps that dump mark what they write themselves.
TEST(Moonshine, ALaterStepGraphKeepsNoStageForADump) {
  bf::test::DumpDir dumps;
  auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  ModelPtr model = load(fx, "step_outputs");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  EXPECT_EQ(run(s, synthetic_clip(9000, 5)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const auto& m = *static_cast<MoonshineModel*>(model.get());
  const transcribe::moonshine::DecoderSpec spec = transcribe::moonshine::decoder_spec(m.hp, m.w);
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  const auto g = transcribe::moonshine::build_decoder_graph(ctx, spec, session_of(s).cache, 1, 3,
                                                            session_of(s).T_enc, true, false);
  ASSERT_NE(g.graph, nullptr);
  std::vector<std::string> outputs;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
    const ggml_tensor* t = ggml_graph_node(g.graph, i);
    if ((t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) outputs.emplace_back(ggml_get_name(t));
  }
  EXPECT_EQ(outputs, std::vector<std::string>{"dec.argmax"});
  ggml_free(ctx);
}

TEST(Moonshine, FixedWindowPathMatchesPerStepOnRandomWeights) {
  auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  ModelPtr model = load(fx, "window");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(9000, 5);
  const transcribe_status a = run(s, pcm);
  const std::string per_step = transcribe_full_text(s.get());
  session_of(s).fixed_window = true;
  EXPECT_EQ(run(s, pcm), a);
  EXPECT_EQ(transcribe_full_text(s.get()), per_step);
  EXPECT_FALSE(per_step.empty());
}

// A rigged sentence longer than the position cap stops at exactly R tokens with status 18
// and one warning; a first token equal to the end gives an empty, not-present result.
TEST(Moonshine, PositionCapTruncatesAndAnImmediateEndIsEmpty) {
  struct Row {
    int cap;
    std::vector<int> sequence;
    transcribe_status status;
    const char* text;
    size_t warnings;
  };
  for (const Row& r : {Row{5, bf::fixtures::rigged_moonshine_sequence(), TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
                           "the quick brown fox jump", 1},
                       Row{32, {}, TRANSCRIBE_OK, "", 0}}) {
    MoonshineSpec spec;
    spec.dec_ffn = spec.d_model;
    spec.max_positions = r.cap;
    auto fx = bf::fixtures::make_moonshine_fixture(spec);
    bf::fixtures::rig_moonshine_decoder(fx, spec.dec_layers, spec.d_model, r.sequence, bf::fixtures::kMoonshineStart,
                                        bf::fixtures::kMoonshineEnd, static_cast<int>(fx.pieces.size()),
                                        "dec.token_embd.weight");
    ModelPtr model = load(fx, "cap" + std::to_string(r.cap));
    ASSERT_NE(model, nullptr);
    SessionPtr s = new_session(model.get());
    PlogCapture log;
    EXPECT_EQ(run(s, synthetic_clip(6000, 4)), r.status);
    EXPECT_STREQ(transcribe_full_text(s.get()), r.text);
    EXPECT_EQ(s->result.present, r.warnings ? 1 : 0);
    EXPECT_EQ(log.at(TRANSCRIBE_LOG_WARN).size(), r.warnings);
    if (r.warnings) {
      EXPECT_EQ(log.at(TRANSCRIBE_LOG_WARN)[0],
                "moonshine run: output truncated at 5 tokens — decode reached the position cap (5) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.");
    }
  }
}

TEST(Moonshine, CacheIsKeptForTheSameEncoderLengthAndReplacedForAnother) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine(), "cache");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  ASSERT_EQ(run(s, synthetic_clip(6000, 1)), 0);
  const auto* first = session_of(s).cache.buffer;
  const int T = session_of(s).cache.cross_len;
  ASSERT_EQ(run(s, synthetic_clip(6001, 2)), 0);  // the same T_enc
  EXPECT_EQ(session_of(s).cache.buffer, first);
  EXPECT_EQ(session_of(s).cache.cross_len, T);
  ASSERT_EQ(run(s, synthetic_clip(12000, 3)), 0);
  EXPECT_NE(session_of(s).cache.cross_len, T);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
}

TEST(Moonshine, ShortInputAbortAndCapabilities) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine(), "short");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->caps.max_audio_ms, 32u * 250u);
  EXPECT_EQ(model->caps.streaming, 0);
  EXPECT_EQ(model->variant, "moonshine");
  EXPECT_TRUE(transcribe_model_supports(model.get(), 3));
  SessionPtr s = new_session(model.get());
  {
    PlogCapture log;
    EXPECT_EQ(run(s, std::vector<float>(15, 0.1f)), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors()[0], "moonshine encoder: input too short (n_samples=15 produces T_enc<=0)");
    EXPECT_EQ(s->result.present, 0);
  }
  s->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run(s, synthetic_clip(6000, 1)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
}

TEST(Moonshine, StemLengthsRotaryWidthAndHeadPadding) {
  transcribe::moonshine::MoonshineHparams hp;
  hp.conv_kernel_sizes = {127, 7, 3};
  hp.conv_strides = {64, 3, 2};
  EXPECT_EQ(hp.encoder_frames(126), 0);
  EXPECT_EQ(hp.encoder_frames(16000), 40);  // 249 -> 81 -> 40
  hp.conv_kernel_sizes = {127, 1, 1};
  hp.conv_strides = {64, 1, 1};
  EXPECT_EQ(hp.encoder_frames(127), 1);  // n = k0 gives one frame from the first layer
  EXPECT_EQ(hp.encoder_frames(127 + 64), 2);
  EXPECT_EQ(transcribe::moonshine::rotary_dims(36, 0.9f), 32);
  EXPECT_EQ(transcribe::moonshine::rotary_dims(52, 0.62f), 32);
  EXPECT_EQ(transcribe::moonshine::rotary_dims(8, 1.0f), 8);
  EXPECT_EQ(transcribe::moonshine::padded_head_dim(36, 0), 36);
  EXPECT_EQ(transcribe::moonshine::padded_head_dim(36, 1), 36);
  EXPECT_EQ(transcribe::moonshine::padded_head_dim(36, 64), 64);
  EXPECT_EQ(transcribe::moonshine::padded_head_dim(36, 8), 40);
}

struct LoadError {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::string message;  // empty: the file loads
};

TEST(Moonshine, LoadRefusesBadKeysWithExactMessages) {
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  auto f32 = [](const char* k, float v) { return [=](gguf_context* g) { gguf_set_val_f32(g, k, v); }; };
  auto arr = [](const char* k, std::vector<int32_t> v) {
    return [=](gguf_context* g) { gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size()); };
  };
  const std::vector<LoadError> cases = {
      {"two_channels", arr("stt.moonshine.conv_stem.channels", {32, 32}),
       "moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
      {"four_strides", arr("stt.moonshine.conv_stem.strides", {8, 3, 2, 2}),
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=4)"},
      {"channels", arr("stt.moonshine.conv_stem.channels", {32, 48, 16}),
       "moonshine: conv stem channels [32, 48, 16] disagree with enc_d_model=32"},
      {"rotary_zero", f32("stt.moonshine.partial_rotary_factor", 0.0f),
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary_big", f32("stt.moonshine.partial_rotary_factor", 1.5f),
       "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"rotary_one", f32("stt.moonshine.partial_rotary_factor", 1.0f), ""},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.moonshine.decoder.tie_word_embeddings", false); },
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"tie_absent", [](gguf_context* g) { gguf_remove_key(g, "stt.moonshine.decoder.tie_word_embeddings"); }, ""},
      {"groups", u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2),
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"frontend", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.type", "mel"); },
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"rate", u32("stt.frontend.sample_rate", 8000), "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"enc_heads", u32("stt.moonshine.encoder.n_heads", 5), "moonshine: enc d_model (32) not divisible by n_heads (5)"},
      {"activation", [](gguf_context* g) { gguf_set_val_str(g, "stt.moonshine.decoder.activation", "gelu"); },
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"wrong_type", [](gguf_context* g) { gguf_set_val_str(g, "stt.moonshine.rope_theta", "x"); },
       "moonshine: KV stt.moonshine.rope_theta has wrong type"},
      {"array_type", [](gguf_context* g) {
         const float v[3] = {1, 2, 3};
         gguf_set_arr_data(g, "stt.moonshine.conv_stem.strides", GGUF_TYPE_FLOAT32, v, 3);
       },
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
      // Refused because they would read past a table, divide by zero or size a huge buffer.
      {"eos_past_vocab", u32("stt.moonshine.eos_token_id", 13), "moonshine: special token IDs must be below vocab_size (13)"},
      {"zero_stride", arr("stt.moonshine.conv_stem.strides", {8, 0, 2}),
       "moonshine: conv stem entry 1 has kernel 5, stride 0, channels 48 (each must be at least 1)"},
      {"huge_positions", u32("stt.moonshine.decoder.max_position_embeddings", 1u << 24),
       "moonshine: max_position_embeddings=16777216 exceeds 4096"},
      {"negative_eps", f32("stt.moonshine.conv_stem.groupnorm_eps", -1.0f),
       "moonshine: groupnorm_eps=-1 must be a finite number >= 0"},
      {"huge_padding", u32("stt.moonshine.pad_head_dim_to_multiple_of", 1u << 20),
       "moonshine: pad_head_dim_to_multiple_of=1048576 is out of range (0..256)"},
  };
  const auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(fx, c.name, &st, c.edit);
    if (c.message.empty()) {
      EXPECT_EQ(st, 0);
      EXPECT_NE(m, nullptr);
      continue;
    }
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), c.message);
  }
}

TEST(Moonshine, LoadRefusesAWeightOfTheWrongShape) {
  auto fx = bf::fixtures::make_moonshine_fixture(MoonshineSpec{});
  fx.find("dec.blocks.1.ffn.fc1.weight")->ne = {32, 48};
  fx.find("dec.blocks.1.ffn.fc1.weight")->values.resize(32 * 48);
  PlogCapture log;
  transcribe_status st = 0;
  EXPECT_EQ(load(fx, "shape", &st), nullptr);
  EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_EQ(log.errors().back(), "moonshine: tensor \"dec.blocks.1.ffn.fc1.weight\" shape mismatch: expected ne[1]=96, got 48");
}

}  // namespace
