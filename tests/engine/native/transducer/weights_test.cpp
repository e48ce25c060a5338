#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/transducer/fixture_ctx.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/parakeet_hparams.hpp"
#include "engine/native/transducer/parakeet_weights.hpp"

namespace {

using namespace transcribe::parakeet;

ParakeetHparams hparams_of(const bf::fixtures::ParakeetSpec& s) {
  gguf_context* g = gguf_init_empty();
  bf::fixtures::write_parakeet_keys(g, s, bf::fixtures::default_pieces());
  ParakeetHparams hp;
  EXPECT_EQ(read_hparams(g, hp), 0);
  gguf_free(g);
  return hp;
}

TEST(ParakeetWeights, BindsEveryHeadAndStyle) {
  struct Case {
    std::string head, style, norm;
    int prompts;
    bool bias;
  };
  for (const Case& c : {Case{"ctc", "regular", "batch_norm", 0, true}, Case{"tdt", "chunked_limited", "layer_norm", 4, false},
                        Case{"rnnt", "regular", "batch_norm", 4, true}}) {
    bf::fixtures::ParakeetSpec s;
    s.head = c.head;
    s.style = c.style;
    s.conv_norm = c.norm;
    s.num_prompts = c.prompts;
    s.use_bias = c.bias;
    if (c.style == "chunked_limited") {
      s.att_left = 8;
      s.att_right = 1;
    }
    auto fx = bf::fixtures::make_parakeet_fixture(s);
    bf::testing::FixtureContext ctx(fx);
    ParakeetHparams hp = hparams_of(s);
    ParakeetWeights w;
    ASSERT_EQ(bind_weights(ctx.get(), hp, w), 0) << c.head;
    ASSERT_EQ(w.layers.size(), 2u);
    EXPECT_EQ(w.layers[1].bn_mean != nullptr, c.norm == "batch_norm");
    EXPECT_EQ(w.layers[0].q_b != nullptr, c.bias);
    EXPECT_EQ(w.prompt_w0 != nullptr, c.prompts > 0);
    EXPECT_EQ(w.ctc_w != nullptr, c.head == "ctc");
    EXPECT_EQ(w.lstm.size(), c.head == "ctc" ? 0u : 1u);
    if (c.head == "ctc") {
      EXPECT_EQ(hp.ctc_classes, 13);
    }
  }
  ParakeetHparams hp;
  ParakeetWeights w;
  EXPECT_EQ(bind_weights(nullptr, hp, w), 1);
}

struct BindCase {
  const char* name;
  std::string head;
  std::function<bool(const std::string&)> keep;
  std::function<void(bf::fixtures::FixtureTensor&)> reshape;
  std::string message;
};

class ParakeetBindErrors : public ::testing::TestWithParam<BindCase> {};

TEST_P(ParakeetBindErrors, FailWithStatus4AndTheLookupMessage) {
  const BindCase& c = GetParam();
  bf::fixtures::ParakeetSpec s;
  s.head = c.head;
  auto fx = bf::fixtures::make_parakeet_fixture(s);
  bf::testing::FixtureContext ctx(fx, c.keep, c.reshape);
  ParakeetHparams hp = hparams_of(s);
  bf::testing::PlogCapture log;
  ParakeetWeights w;
  EXPECT_EQ(bind_weights(ctx.get(), hp, w), 4);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], c.message);
}

const BindCase kBindCases[] = {
    {"missing", "ctc", [](const std::string& n) { return n != "enc.blocks.1.attn.linear_v.weight"; }, {},
     "parakeet: missing tensor \"enc.blocks.1.attn.linear_v.weight\""},
    {"ctc_missing", "ctc", [](const std::string& n) { return n != "head.ctc.weight"; }, {},
     "parakeet: missing tensor \"head.ctc.weight\""},
    {"ctc_one_class", "ctc", {},
     [](bf::fixtures::FixtureTensor& t) {
       if (t.name == "head.ctc.weight") t.ne = {1, 32, 1};
     },
     "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
    {"shape", "rnnt", {},
     [](bf::fixtures::FixtureTensor& t) {
       if (t.name == "joint.out.weight") t.ne = {16, 12};
     },
     "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=13, got 12"},
    {"rank", "ctc", {},
     [](bf::fixtures::FixtureTensor& t) {
       if (t.name == "enc.blocks.0.norm_ff1.weight") t.ne = {32, 2};
     },
     "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" has unexpected non-1 ne[1]=2 (rank too high)"},
    {"bias_type", "ctc", {},
     [](bf::fixtures::FixtureTensor& t) {
       if (t.name == "enc.blocks.0.conv.bn.bias") t.type = GGML_TYPE_F16;
     },
     "parakeet: tensor \"enc.blocks.0.conv.bn.bias\" type mismatch: expected one of {f32}, got f16"},
    {"missing_bias", "ctc", [](const std::string& n) { return n != "enc.blocks.0.conv.pointwise1.bias"; }, {},
     "parakeet: missing tensor \"enc.blocks.0.conv.pointwise1.bias\""},
    {"pre_encode_width", "ctc", {},
     [](bf::fixtures::FixtureTensor& t) {
       if (t.name == "enc.pre_encode.out.weight") t.ne = {88, 32};
     },
     "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=80, got 88"},
};

INSTANTIATE_TEST_SUITE_P(Tensors, ParakeetBindErrors, ::testing::ValuesIn(kBindCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
