// The granite_speech_nar family against its double-precision reference, the host-side first
// transcript, slots and collapse, the empty-transcript paths, and its load refusals.
#include <cmath>
#include <fstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"
#include "engine/native/speechlm_families/granite_nar_reference.hpp"
#include "engine/native/speechlm_families/speechlm_harness.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace {

using namespace bf::testing;
namespace fx_ = bf::fixtures;
namespace ref = bf::reference;
namespace nar = transcribe::granite_nar;

struct Loaded {
  ModelPtr model;
  transcribe_status status = 0;
  nar::GraniteNarModel& m() const { return *static_cast<nar::GraniteNarModel*>(model.get()); }
};

Loaded load(const fx_::GraniteNarFixture& fx, const std::function<void(gguf_context*)>& edit = {}) {
  nar::register_granite_nar_arch();
  const std::string path = temp_model_path("granite_nar");
  EXPECT_TRUE(fx_::write_granite_nar_gguf(fx, path, edit));
  Loaded l;
  l.model = load_model_file(path, &l.status);
  std::filesystem::remove(path);
  return l;
}

ref::chat_lm::Seq stacked_features(const nar::GraniteNarModel& m, const std::vector<float>& clip) {
  std::vector<float> stacked;
  int T = 0;
  EXPECT_EQ(transcribe::granite::compute_stacked_mel(*m.frontend, clip.data(), static_cast<int32_t>(clip.size()), 1,
                                                     stacked, T, "granite_nar"),
            0);
  const size_t W = static_cast<size_t>(m.hp.enc_input_dim);
  ref::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t)
    feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  return feats;
}

// Largest |a - b| over the largest |b|.
double relative_error(const std::vector<float>& got, const ref::chat_lm::Seq& want, size_t rows) {
  double diff = 0, scale = 1e-12;
  size_t i = 0;
  for (size_t r = 0; r < rows; ++r)
    for (double v : want[r]) {
      diff = std::max(diff, std::abs(static_cast<double>(got.at(i++)) - v));
      scale = std::max(scale, std::abs(v));
    }
  EXPECT_EQ(i, got.size());
  return diff / scale;
}

struct RefCase {
  const char* name;
  ggml_type type;
  std::vector<int> layer_indices;
  float logits_scaling;
  int samples;
  double tolerance;
  std::uint64_t seed;
};

class GraniteNarVsReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(GraniteNarVsReference, TextAndIntermediatesMatchTheReference) {
  const RefCase& c = GetParam();
  fx_::GraniteNarSpec spec;
  spec.matrix_type = c.type;
  spec.layer_indices = c.layer_indices;
  spec.logits_scaling = c.logits_scaling;
  spec.seed = c.seed;
  auto fx = fx_::make_granite_nar_fixture(spec);
  steer_embeddings(fx, "dec.token_embd.weight", static_cast<size_t>(spec.lm.hidden), fx.eos);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(c.samples, 5);
  const auto feats = stacked_features(l.m(), clip);
  const auto want = ref::granite_nar::transcribe(fx, feats);
  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
  const auto& ns = *static_cast<nar::GraniteNarSession*>(s.get());
  EXPECT_LT(relative_error(ns.enc_cat, want.captures, want.captures.size()), c.tolerance);
  ASSERT_FALSE(want.first.empty());
  ASSERT_FALSE(want.final_tokens.empty());
  ASSERT_GT(want.min_gap, kMinLead) << "the case hinges on a near tie";
  ASSERT_EQ(ns.n_audio, want.n_audio);

  EXPECT_LT(relative_error(ns.audio, want.audio, static_cast<size_t>(want.n_audio)), c.tolerance);
  EXPECT_EQ(std::string(transcribe_full_text(s.get())),
            l.m().tok.decode(std::vector<int32_t>(want.final_tokens.begin(), want.final_tokens.end())));
  ASSERT_EQ(transcribe_n_segments(s.get()), 1);
}

// One second leaves a partial last attention block and a padded last projector block; the
// absent index list captures only the last block, [0] the first one; a negative logit scaling
// leaves the logits as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteNarVsReference,
    ::testing::Values(RefCase{"f32_two_captures", GGML_TYPE_F32, {2, -1}, 2.0f, 16000, 1e-3, 5},
                      RefCase{"f16_last_block_only", GGML_TYPE_F16, {}, 2.0f, 16000, 2e-2, 2},
                      RefCase{"q8_first_block_unscaled", GGML_TYPE_Q8_0, {0}, -1.0f, 12000, 5e-2, 3},
                      RefCase{"f32_whole_blocks", GGML_TYPE_F32, {-1}, 1.0f, 4 * 6 * 320 - 80, 1e-3, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraniteNar, FirstTranscriptPoolsWindowsByImportance) {
  // Frames of C = 4 classes; class 0 is the blank when blank = 0.
  auto frames = [](std::initializer_list<int> winners) {
    std::vector<float> v;
    for (int w : winners) {
      std::vector<float> row(4, 0.0f);
      row[static_cast<size_t>(w)] = 1.0f;
      v.insert(v.end(), row.begin(), row.end());
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> logits, importance;
    int W, blank;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"blank 0 shifts ids down", frames({3, 3, 1, 1}), {1, 1, 1, 1}, 2, 0, {2, 0}},
      {"repeats merge", frames({3, 3, 3, 3}), {1, 1, 1, 1}, 2, 0, {2}},
      {"an empty window separates repeats", frames({3, 3, 3, 3, 3, 3}), {1, 1, 0, 0, 1, 1}, 2, 0, {2, 2}},
      {"a blank window separates repeats", frames({3, 0, 0, 3}), {1, 1, 1, 1}, 1, 0, {2, 2}},
      {"importance weights the frames", frames({1, 2, 2, 1}), {0.9f, 0.1f, 0.2f, 0.8f}, 2, 0, {0}},
      {"class 0 winning counts as the blank", frames({0, 2}), {1, 1}, 1, 2, {}},
      {"a non-zero blank keeps ids", frames({1, 3, 2}), {1, 1, 1}, 1, 2, {1, 3}},
      {"a partial last window", frames({1, 1, 2}), {1, 1, 1}, 2, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out{99};
    nar::bpe_ctc_importance_decode(c.importance, c.logits.data(), 4, static_cast<int>(c.importance.size()), c.W,
                                   c.blank, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Spec example: class 5 of a blank-0 head emits token 4.
  std::vector<float> six(6, 0.0f);
  six[5] = 1.0f;
  std::vector<int32_t> out;
  nar::bpe_ctc_importance_decode({1.0f}, six.data(), 6, 1, 4, 0, out);
  EXPECT_EQ(out, std::vector<int32_t>{4});
  PlogCapture log;
  out = {7};
  nar::bpe_ctc_importance_decode({1.0f}, six.data(), 6, 2, 1, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.errors().back(), "granite_nar BPE CTC: importance has 1 entries, need >= 2");
  nar::bpe_ctc_importance_decode({1.0f}, six.data(), 1, 1, 1, 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(GraniteNar, SlotsAndTheirCollapse) {
  const int32_t e = 9;
  EXPECT_EQ(nar::make_text_slots({1, 2, 3}, e), (std::vector<int32_t>{e, 1, e, 2, e, 3, e, e}));
  EXPECT_EQ(nar::make_text_slots({1, 2, 3, 4}, e), (std::vector<int32_t>{e, 1, e, 2, e, 3, e, 4, e}));
  EXPECT_EQ(nar::make_text_slots({}, e), std::vector<int32_t>(8, e));
  // a, a, eos, a, b, b -> a, a, b: a repeat after an eos is kept; equal maxima pick the first.
  const int V = 4;
  auto rows = [&](std::initializer_list<int> winners) {
    std::vector<float> v;
    for (int w : winners) {
      std::vector<float> r(V, 0.0f);
      r[static_cast<size_t>(w)] = 2.0f;
      v.insert(v.end(), r.begin(), r.end());
    }
    return v;
  };
  const auto l = rows({1, 1, 3, 1, 2, 2});
  EXPECT_EQ(nar::decode_slot_logits(l.data(), V, 6, 3), (std::vector<int32_t>{1, 1, 2}));
  const std::vector<float> tie = {0.0f, 5.0f, 5.0f, 1.0f};
  EXPECT_EQ(nar::decode_slot_logits(tie.data(), V, 1, 3), std::vector<int32_t>{1});
  EXPECT_EQ(nar::capture_block(-1, 4), 3);
  EXPECT_EQ(nar::capture_block(0, 4), 0);
  EXPECT_EQ(nar::capture_block(2, 4), 1);
}

TEST(GraniteNar, NoFirstTranscriptGivesOneEmptySegment) {
  fx_::GraniteNarSpec spec;
  spec.bpe_classes = 0;
  Loaded l = load(fx_::make_granite_nar_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  SessionPtr s = new_session(l.model.get());
  const auto clip = synthetic_clip(8000, 1);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s.get()), "");
  ASSERT_EQ(transcribe_n_segments(s.get()), 1);
  transcribe_segment seg;
  seg.struct_size = sizeof seg;
  ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.start_ms, 0);
  EXPECT_EQ(seg.end_ms, 500);

  // A head whose every frame is blank-heavy: the middle head's blank wins everywhere, so all
  // windows are empty.
  fx_::GraniteNarSpec quiet;
  auto fx = fx_::make_granite_nar_fixture(quiet);
  fx.fill("enc.ctc_proj.weight", 0.0f);
  auto bias = fx.find("enc.ctc_proj.bias")->values;
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = i == 0 ? 60.0f : -60.0f;
  fx.set("enc.ctc_proj.bias", bias);
  Loaded q = load(fx);
  ASSERT_NE(q.model, nullptr);
  SessionPtr qs = new_session(q.model.get());
  ASSERT_EQ(transcribe_run(qs.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(qs.get()), "");
  EXPECT_EQ(transcribe_n_segments(qs.get()), 1);
}

// With TRANSCRIBE_DUMP_DIR set, every stage writes its named tensors and the text stays the same.
// On the CPU the encoder's depthwise convolutions are direct steps, not im2col and a product,
// and every Q8_0 weight (encoder, attention, projector, text model and its logits) goes to the
// engine's own product.
TEST(GraniteNar, ConvolutionsAndQ8WeightsTakeTheEnginesOwnSteps) {
  fx_::GraniteNarSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  // Widths of whole Q8_0 blocks, so that the encoder's and projector's weights take the type.
  spec.hidden = 32, spec.head_dim = 16, spec.prj_hidden = 32;
  Loaded l = load(fx_::make_granite_nar_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  std::set<const ggml_tensor*> depthwise;
  for (const auto& layer : l.m().w.enc) depthwise.insert(layer.dw_w);
  ASSERT_EQ(depthwise.count(nullptr), 0u);
  SessionPtr s = new_session(l.model.get());
  auto& sched = static_cast<nar::GraniteNarSession*>(s.get())->sched;
  const auto clip = synthetic_clip(16000, 4);
  auto rp = run_params();
  auto run = [&] { ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK); };
  expect_q8_0_weights_in_own_products(sched, run);
  EXPECT_EQ(im2col_steps_of(sched, depthwise, run), 0);
}

TEST(GraniteNar, TensorDumpsNameEveryStage) {
  Loaded l = load(fx_::make_granite_nar_fixture(fx_::GraniteNarSpec{}));
  ASSERT_NE(l.model, nullptr);
  const auto clip = synthetic_clip(16000, 4);
  auto rp = run_params();
  SessionPtr plain = new_session(l.model.get());
  ASSERT_EQ(transcribe_run(plain.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
  const auto dir = std::filesystem::temp_directory_path() / ("bf_nar_dumps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe::debug_dump_reset_for_tests();
  SessionPtr s = new_session(l.model.get());
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
  unsetenv("TRANSCRIBE_DUMP_DIR");
  transcribe::debug_dump_reset_for_tests();
  EXPECT_EQ(st, TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s.get()), transcribe_full_text(plain.get()));
  for (const char* f : {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                        "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out",
                        "enc.block.2.out", "enc.block.3.out", "enc.ctc_logits", "proj.qformer.out", "proj.out",
                        "dec.flat_embeds", "dec.text_logits"})
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(f) + ".f32"))) << f;
  const auto& ns = *static_cast<nar::GraniteNarSession*>(s.get());
  std::ifstream in(dir / "proj.out.f32", std::ios::binary);
  std::vector<float> dumped(ns.audio.size());
  in.read(reinterpret_cast<char*>(dumped.data()), static_cast<std::streamsize>(dumped.size() * sizeof(float)));
  EXPECT_EQ(dumped, ns.audio);
  std::filesystem::remove_all(dir);
}

TEST(GraniteNar, ContextTooSmallIsRefused) {
  Loaded l = load(fx_::make_granite_nar_fixture(fx_::GraniteNarSpec{}));
  ASSERT_NE(l.model, nullptr);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 12;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &raw), 0);
  SessionPtr s(raw);
  const auto clip = synthetic_clip(16000, 3);
  auto rp = run_params();
  PlogCapture log;
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_NE(log.errors().back().find("exceed the 12-token context"), std::string::npos) << log.errors().back();
}

TEST(GraniteNar, LoadRefusesFilesItCannotRun) {
  const auto fx = fx_::make_granite_nar_fixture(fx_::GraniteNarSpec{});
  const int V = static_cast<int>(fx.vocab.pieces.size());
  auto arr = [](std::vector<int32_t> v) {
    return [v](gguf_context* g) {
      gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, v.data(), v.size());
    };
  };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  struct Case {
    std::function<void(gguf_context*)> edit;
    std::string message;
  };
  const Case cases[] = {
      {arr({5, -1}), "granite_nar: layer_indices entry 5 names no encoder block (4 blocks)"},
      {arr({2, -5}), "granite_nar: layer_indices entry -5 names no encoder block (4 blocks)"},
      {arr({-1}), "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.granite_nar.encoder.layer_indices", "x"); },
       "granite_nar: encoder.layer_indices wrong type"},
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.granite_nar.encoder.bpe_blank_id", "0"); },
       "granite_nar: optional KV \"stt.granite_nar.encoder.bpe_blank_id\" has wrong type"},
      {u32("stt.granite_nar.encoder.bpe_blank_id", static_cast<uint32_t>(V + 1)),
       "granite_nar: bpe_blank_id (" + std::to_string(V + 1) + ") outside the BPE head's " + std::to_string(V + 1) +
           " classes"},
      {u32("stt.granite_nar.projector.llm_dim", 16), "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
      {u32("stt.granite_nar.projector.encoder_dim", 8), "granite_nar: projector encoder_dim (8) != encoder hidden (16)"},
      {u32("stt.granite_nar.text.vocab_size", static_cast<uint32_t>(V + 1)),
       "granite_nar: tokenizer vocab (" + std::to_string(V) + ") != dec_vocab_size (" + std::to_string(V + 1) + ")"},
      {u32("stt.granite_nar.text.pad_id", static_cast<uint32_t>(V)),
       "granite_nar: pad_id " + std::to_string(V) + " outside the vocabulary (" + std::to_string(V) + " pieces)"},
      {u32("stt.granite_nar.projector.downsample_rate", 0), "granite_nar: encoder, projector and text sizes must be positive"},
      {u32("stt.granite_nar.encoder.context_size", 9), "granite_nar: context_size (9) > max_pos_emb (8)"},
      {[](gguf_context* g) {
         gguf_set_val_u32(g, "stt.granite_nar.encoder.n_layers", 1);
         const int32_t last[] = {-1};
         gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, last, 1);
         gguf_set_val_u32(g, "stt.granite_nar.projector.num_encoder_layers", 1);
       },
       "granite_nar: encoder n_layers (1) leaves no block before the middle CTC head"},
  };
  for (const Case& c : cases) {
    PlogCapture log;
    Loaded l = load(fx, c.edit);
    EXPECT_EQ(l.model, nullptr) << c.message;
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD) << c.message;
    ASSERT_FALSE(log.errors().empty()) << c.message;
    EXPECT_EQ(log.errors().back(), c.message);
  }
  // A BPE head with a class beyond the vocabulary: its id could never be embedded.
  fx_::GraniteNarSpec wide;
  wide.bpe_classes = V + 2;
  {
    PlogCapture log;
    Loaded l = load(fx_::make_granite_nar_fixture(wide));
    EXPECT_EQ(l.model, nullptr);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), "granite_nar: highest BPE head token " + std::to_string(V) +
                                       " outside the vocabulary (" + std::to_string(V) + " pieces)");
  }
  // An absent blank id is blank 0 and no error.
  PlogCapture log;
  Loaded l = load(fx, [](gguf_context* g) { gguf_remove_key(g, "stt.granite_nar.encoder.bpe_blank_id"); });
  ASSERT_NE(l.model, nullptr) << l.status;
  EXPECT_EQ(l.m().hp.bpe_blank_id, 0);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(l.m().variant, "granite-speech-nar");
  EXPECT_EQ(l.m().caps.translate, 0);
  EXPECT_EQ(l.m().caps.max_audio_ms, 6ull * 160 * ((2048 - 256) / 3) * 2000 / 16000);
  // Blocks of 6 frames give 3 tokens each, a frame being two hops of 10 ms; no prompt allowance.
  expect_context_budget(l.m(), 2048, 0, 40.0, int64_t{2} * 8 * 2 * 2, 3 * 40.0);
}

}  // namespace
