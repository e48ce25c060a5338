// What both conformer encoder-decoder families change in their weights at load on the CPU: the
// F16 pointwise convolutions become F32 copies of the same values (the 16-bit ones freed), and
// cohere folds each encoder layer's Q bias into its two position biases. And the convolutions
// their encoders run there.
#include <cmath>
#include <set>

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/aed/aed_harness.hpp"
#include "engine/native/aed/reference.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace {

using namespace bf::testing;

std::vector<float> values_of(ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
  }
  return out;
}

TEST(AedLoad, PointwiseConvolutionsArePromotedAndCohereFoldsItsQBias) {
  transcribe::canary::register_canary_arch();
  transcribe::cohere::register_cohere_arch();
  struct Case {
    const char* family;
    ggml_type type;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"canary", GGML_TYPE_F16, {"canary: promoted 4 conv pointwise weights from F16 \xE2\x86\x92 F32 for CPU backend"}},
      {"canary", GGML_TYPE_F32, {}},
      {"cohere_asr", GGML_TYPE_F16,
       {"cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks",
        "cohere: promoted 4 conv pointwise weights from F16 \xE2\x86\x92 F32 for CPU backend"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + ggml_type_name(c.type));
    bf::fixtures::AedSpec spec;
    spec.family = c.family;
    spec.enc_layers = 2;
    spec.matrix_type = c.type;
    if (spec.family == "cohere_asr") spec.enc_d_model = 48;
    const auto fx = bf::fixtures::make_aed_fixture(spec);
    const std::string path = temp_model_path("aed_promote");
    ASSERT_TRUE(bf::fixtures::write_aed_gguf(fx, path));
    PlogCapture log;
    ModelPtr m = load_model_file(path);
    std::filesystem::remove(path);
    ASSERT_NE(m, nullptr);
    auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
    std::vector<std::string> said;
    for (const std::string& l : log.at(transcribe::log_info))
      if (l.find("promoted") != std::string::npos || l.find("fused") != std::string::npos) said.push_back(l);
    EXPECT_EQ(said, c.lines);
    EXPECT_EQ(am.weights.read_once, nullptr);
    for (size_t i = 0; i < am.w.enc.size(); ++i) {
      const auto& l = am.w.enc[i];
      const std::string p = "enc.blocks." + std::to_string(i) + ".";
      for (auto [t, name] : {std::pair{l.conv_pw1_w, "conv.pointwise1.weight"}, std::pair{l.conv_pw2_w, "conv.pointwise2.weight"}}) {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
        const auto* stored = fx.find(p + name);
        ASSERT_NE(stored, nullptr);
        // The stored values as the file's type holds them.
        std::vector<float> want = stored->values;
        if (c.type != GGML_TYPE_F32)
          for (float& v : want) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        EXPECT_EQ(values_of(t), want) << name;
        // The file's 16-bit tensor is no longer held beside its copy.
        const ggml_tensor* held = am.weights.get((p + name).c_str());
        ASSERT_NE(held, nullptr);
        if (c.type == GGML_TYPE_F16) {
          EXPECT_NE(held, t) << name;
          EXPECT_EQ(held->data, nullptr) << name;
        } else {
          EXPECT_EQ(held, t) << name;
        }
      }
      if (spec.family != "cohere_asr") continue;
      // Q is read only as Q + u and Q + v: the bias lives on in both.
      EXPECT_EQ(l.q_b, nullptr);
      const auto& qb = fx.find(p + "attn.linear_q.bias")->values;
      const auto u = values_of(l.pos_bias_u), v = values_of(l.pos_bias_v);
      const auto& u0 = fx.find(p + "attn.pos_bias_u")->values;
      const auto& v0 = fx.find(p + "attn.pos_bias_v")->values;
      ASSERT_EQ(u.size(), qb.size());
      for (size_t k = 0; k < qb.size(); ++k) {
        EXPECT_FLOAT_EQ(u[k], u0[k] + qb[k]) << k;
        EXPECT_FLOAT_EQ(v[k], v0[k] + qb[k]) << k;
      }
    }
  }
}

// On the CPU the depthwise convolutions (the subsampling stack's and each layer's module's) run
// as direct steps, as parakeet's do, not as an im2col of the frames and a product: that form
// ran the 20 s encoder of canary_180m_flash more than twice as long at 2 threads.
TEST(AedEncoder, DepthwiseConvolutionsRunAsDirectStepsOnTheCpu) {
  for (const char* family : {"canary", "cohere_asr"}) {
    SCOPED_TRACE(family);
    bf::fixtures::AedSpec spec;
    spec.family = family;
    spec.enc_layers = 2;
    if (spec.family == "cohere_asr") spec.enc_d_model = 48;
    const auto fx = bf::fixtures::make_aed_fixture(spec);
    ModelPtr m = load_aed(fx, "aed_convs");
    ASSERT_NE(m, nullptr);
    auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
    std::set<const ggml_tensor*> depthwise = {am.w.pre.conv2_w, am.w.pre.conv5_w};
    for (const auto& l : am.w.enc) depthwise.insert(l.conv_dw_w);
    ASSERT_EQ(depthwise.count(nullptr), 0u);
    // 5 s of frames: short enough for one slice of the stack, and 30 s for several.
    for (int frames : {500, 3000}) {
      SCOPED_TRACE(frames);
      ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
      ggml_context* ctx = ggml_init(ip);
      ASSERT_NE(ctx, nullptr);
      const auto g = transcribe::encdec::build_encoder_graph(ctx, am.w, am.hp, frames, transcribe::FlashKv::auto_f16,
                                                             true, am.backend_name.c_str(), family);
      ASSERT_NE(g.graph, nullptr);
      int im2col = 0, of_depthwise = 0;
      for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        const ggml_tensor* t = ggml_graph_node(g.graph, i);
        if (t->op != GGML_OP_IM2COL) continue;
        ++im2col;
        // The kernel as stored, or a copy of it cast for the step.
        const ggml_tensor* k = t->src[0];
        while (k != nullptr && !depthwise.count(k) && k->op != GGML_OP_NONE) k = k->src[0];
        if (k != nullptr && depthwise.count(k)) ++of_depthwise;
      }
      EXPECT_EQ(of_depthwise, 0) << im2col << " im2col steps in all";
      ggml_free(ctx);
    }
  }
}

// On the CPU every Q8_0 weight of the encoder and of the decoder's steps goes to the engine's own
// product, not ggml's.
TEST(AedRun, Q8WeightsRunThroughTheEnginesOwnProduct) {
  for (const char* family : {"canary", "cohere_asr"}) {
    SCOPED_TRACE(family);
    bf::fixtures::AedSpec spec;
    spec.family = family;
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.weight_scale = 2.0f;
    if (spec.family == "cohere_asr") spec.enc_d_model = 64;
    ModelPtr m = load_aed(bf::fixtures::make_aed_fixture(spec), "aed_q8");
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get(), 2);
    const auto clip = synthetic_clip(16000, 5);
    auto p = run_params();
    expect_q8_0_weights_in_own_products(static_cast<transcribe::encdec::AedSession*>(s.get())->sched, [&] {
      transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    });
  }
}

// The encoder's Q8_0 layers are held in the product kernel's layout from load (the feed-forward
// modules' second products in the one of the SiLU's results), and the encoder they make stays
// close to the reference computed from the stored values: on these small models the products'
// input rounding alone gives a few percent (RMS), a misread layout errors of the order of the
// output itself.
TEST(AedEncoder, Q8_0LayersAreHeldInTheKernelsLayoutAndEncodeCloseToTheReference) {
  for (const char* family : {"canary", "cohere_asr"}) {
    SCOPED_TRACE(family);
    bf::fixtures::AedSpec spec;
    spec.family = family;
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.weight_scale = 2.0f;
    if (spec.family == "cohere_asr") spec.enc_d_model = 64;
    const auto fx = bf::fixtures::make_aed_fixture(spec);
    ModelPtr m = load_aed(fx, "aed_held");
    ASSERT_NE(m, nullptr);
    auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
    ASSERT_FALSE(am.w.enc.empty());
    for (const auto& l : am.w.enc) {
      for (const ggml_tensor* t : {l.ff1_w1, l.q_w, l.k_w, l.v_w, l.out_w, l.pos_w, l.ff2_w1})
        EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
      for (const ggml_tensor* t : {l.ff1_w2, l.ff2_w2}) EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(true)) << t->name;
    }
    const auto clip = synthetic_clip(16000, 5);
    std::vector<float> mel;
    int nm = 0, frames = 0;
    ASSERT_FALSE(am.mel->compute(clip.data(), clip.size(), mel, nm, frames, 1));
    const auto enc = bf::reference::aed::encode(fx, mel, frames);
    SessionPtr s = new_session(m.get(), 2);
    auto p = run_params();
    const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    const auto& got = static_cast<transcribe::encdec::AedSession*>(s.get())->enc_out;
    ASSERT_EQ(got.size(), enc.data.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      num += (got[i] - enc.data[i]) * (got[i] - enc.data[i]);
      den += enc.data[i] * enc.data[i];
    }
    ASSERT_GT(den, 0);
    EXPECT_LT(std::sqrt(num / den), 0.05);
  }
}

// A decoder of Q5_K weights (cohere's catalog type) takes the K-quant step products for its
// token steps' single columns instead of ggml's. (The fixture's tied head of 33 rows fits no
// K-quant product of ours: a real vocabulary's rows come in whole groups of 8.)
TEST(AedRun, KQuantDecoderStepsTakeTheStepProducts) {
  bf::fixtures::AedSpec spec;
  spec.family = "cohere_asr";
  spec.matrix_type = GGML_TYPE_Q5_K;
  spec.weight_scale = 2.0f;
  // Rows of whole 256-value blocks, so that the decoder's weights take the type.
  spec.dec_d_model = 256, spec.dec_d_ff = 512;
  ModelPtr m = load_aed(bf::fixtures::make_aed_fixture(spec), "aed_q5k");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  auto& sched = static_cast<transcribe::encdec::AedSession*>(s.get())->sched;
  const auto clip = synthetic_clip(16000, 5);
  auto p = run_params();
  auto run = [&] { transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p); };
  run();
  ASSERT_NE(sched, nullptr);
  const auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
  const WeightReaders seen = weight_readers(sched, GGML_TYPE_Q5_K, run, {am.w.token_embd});
  EXPECT_GT(seen.all, 10);
  EXPECT_EQ(seen.ggml_products, 0);
}

// A pass that only picks the next token (the prompt's, then each step's) multiplies the head by
// its last position alone: no node that reads the head's weight has more than one column.
TEST(AedRun, APassPicksItsTokenFromTheLastPositionsLogitsAlone) {
  for (const char* family : {"canary", "cohere_asr"})
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
      SCOPED_TRACE(std::string(family) + " " + ggml_type_name(type));
      bf::fixtures::AedSpec spec;
      spec.family = family;
      spec.enc_layers = 2;
      spec.matrix_type = type;
      if (spec.family == "cohere_asr") spec.enc_d_model = 48;
      ModelPtr m = load_aed(bf::fixtures::make_aed_fixture(spec), "aed_head");
      ASSERT_NE(m, nullptr);
      SessionPtr s = new_session(m.get(), 2);
      auto& sched = static_cast<transcribe::encdec::AedSession*>(s.get())->sched;
      const auto clip = synthetic_clip(16000, 5);
      auto p = run_params();
      // A random decoder runs to its budget: a whole run, its text cut short.
      auto run = [&] {
        const int st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
      };
      run();
      ASSERT_NE(sched, nullptr);
      const auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
      struct Seen {
        const ggml_tensor* head;
        int readers = 0;
        int64_t widest = 0;
      } seen{am.w.head_w != nullptr ? am.w.head_w : am.w.token_embd};
      ggml_backend_sched_set_eval_callback(
          sched,
          [](ggml_tensor* t, bool ask, void* user) {
            auto& v = *static_cast<Seen*>(user);
            if (!ask || t->op == GGML_OP_GET_ROWS) return true;
            for (const ggml_tensor* src : t->src)
              if (src != nullptr && (src == v.head || src->view_src == v.head)) {
                ++v.readers;
                v.widest = std::max(v.widest, t->ne[1]);
              }
            return true;
          },
          &seen);
      run();
      ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
      EXPECT_GT(seen.readers, 1);
      EXPECT_EQ(seen.widest, 1);
    }
}

}  // namespace
