#include <functional>
#include <string>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/parakeet_hparams.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace {

using transcribe::parakeet::AttContextStyle;
using transcribe::parakeet::HeadKind;
using transcribe::parakeet::ParakeetHparams;
using transcribe::parakeet::read_hparams;
using Edit = std::function<void(gguf_context*)>;

struct Keys {
  gguf_context* g = gguf_init_empty();
  explicit Keys(const bf::fixtures::ParakeetSpec& spec, const Edit& edit = {}) {
    bf::fixtures::write_parakeet_keys(g, spec, bf::fixtures::default_pieces());
    if (edit) edit(g);
  }
  ~Keys() { gguf_free(g); }
};

bf::fixtures::ParakeetSpec spec_of(const std::string& head) {
  bf::fixtures::ParakeetSpec s;
  s.head = head;
  return s;
}

void set_i32s(gguf_context* g, const char* key, std::vector<int32_t> v) {
  gguf_set_arr_data(g, key, GGUF_TYPE_INT32, v.data(), v.size());
}

TEST(ParakeetHparams, ReadsEachHeadKindWithItsDefaults) {
  {
    Keys k(spec_of("tdt"), [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.head_kind"); });
    ParakeetHparams hp;
    ASSERT_EQ(read_hparams(k.g, hp), 0);
    EXPECT_EQ(hp.head_kind, HeadKind::tdt);  // absent head kind reads as TDT
    EXPECT_EQ(hp.tdt_durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hp.max_symbols, 10);
    EXPECT_EQ(hp.pred_vocab, 13);
    ASSERT_EQ(hp.att_context_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_choices[0], std::make_pair(-1, -1));
  }
  {
    Keys k(spec_of("rnnt"), [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.tdt.max_symbols", 3); });
    ParakeetHparams hp;
    ASSERT_EQ(read_hparams(k.g, hp), 0);
    EXPECT_EQ(hp.max_symbols, 10);  // fixed for RNN-T whatever the file says
    EXPECT_TRUE(hp.tdt_durations.empty());
  }
  {
    Keys k(spec_of("ctc"));
    ParakeetHparams hp;
    ASSERT_EQ(read_hparams(k.g, hp), 0);
    EXPECT_EQ(hp.head_kind, HeadKind::ctc);
    EXPECT_EQ(hp.max_symbols, 0);
    EXPECT_EQ(hp.frontend.num_mels, 80);
    EXPECT_FALSE(hp.prompt.enabled);
  }
  ParakeetHparams hp;
  EXPECT_EQ(read_hparams(nullptr, hp), 1);
}

TEST(ParakeetHparams, PromptAndChunkMenusAreRead) {
  auto s = spec_of("rnnt");
  s.num_prompts = 4;
  s.style = "chunked_limited_with_rc";
  s.chunk_left = {70, 140};
  s.chunk_chunk = {1, 2};
  s.chunk_right = {0, 1};
  Keys k(s);
  ParakeetHparams hp;
  ASSERT_EQ(read_hparams(k.g, hp), 0);
  EXPECT_TRUE(hp.prompt.enabled);
  EXPECT_EQ(hp.prompt.locales, (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(hp.prompt.auto_id, -1);
  EXPECT_EQ(hp.att_context_style, AttContextStyle::chunked_limited_with_rc);
  EXPECT_EQ(hp.att_chunk_left_choices, (std::vector<int32_t>{70, 140}));

  // num_prompts 0 turns the prompt off without reading the other prompt keys.
  Keys off(s, [](gguf_context* g) {
    gguf_set_val_u32(g, "stt.parakeet.prompt.num_prompts", 0);
    gguf_set_val_str(g, "stt.parakeet.prompt.activation", "gelu");
  });
  ASSERT_EQ(read_hparams(off.g, hp), 0);
  EXPECT_FALSE(hp.prompt.enabled);
}

struct BadCase {
  const char* name;
  std::string head;
  Edit edit;
  std::string message;
};

class ParakeetHparamsErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParakeetHparamsErrors, FailWithStatus4AndTheExactMessage) {
  const BadCase& c = GetParam();
  bf::fixtures::ParakeetSpec s = spec_of(c.head);
  Keys k(s, c.edit);
  bf::testing::PlogCapture log;
  ParakeetHparams hp;
  EXPECT_EQ(read_hparams(k.g, hp), 4);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], c.message);
}

const BadCase kBadCases[] = {
    {"missing_required", "ctc", [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.encoder.d_model"); },
     "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
    {"required_wrong_type", "ctc", [](gguf_context* g) { gguf_set_val_i32(g, "stt.parakeet.encoder.n_layers", 2); },
     "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
    {"optional_wrong_type", "ctc", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.encoder.use_bias", 1); },
     "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
    {"menu_wrong_type", "ctc",
     [](gguf_context* g) { gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_size_choices", 1); },
     "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
    {"menu_odd", "ctc", [](gguf_context* g) { set_i32s(g, "stt.parakeet.encoder.att_context_size_choices", {-1, -1, 70}); },
     "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
    {"menu_empty", "ctc", [](gguf_context* g) { set_i32s(g, "stt.parakeet.encoder.att_context_size_choices", {}); },
     "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
    {"menu_inconsistent", "ctc",
     [](gguf_context* g) { set_i32s(g, "stt.parakeet.encoder.att_context_size_choices", {70, 0}); },
     "parakeet: att_context_size_choices[0] = (70, 0) but att_context_left/right = (-1, -1); GGUF is inconsistent"},
    {"chunk_menu_type", "ctc",
     [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.encoder.att_chunk_chunk_choices", "1"); },
     "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
    {"style", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "full"); },
     "parakeet: unsupported att_context_style \"full\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
    {"style_rc_menus", "ctc",
     [](gguf_context* g) {
       gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
       set_i32s(g, "stt.parakeet.encoder.att_chunk_left_choices", {70});
     },
     "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
     "arrays in the GGUF; got 1/0/0 entries"},
    {"conv_norm", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.encoder.conv_norm_type", "group"); },
     "parakeet: unsupported conv_norm_type \"group\" (allowed: batch_norm, layer_norm)"},
    {"head_kind", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.head_kind", "las"); },
     "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
    {"durations_missing", "tdt", [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.tdt.durations"); },
     "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
    {"max_symbols_type", "tdt", [](gguf_context* g) { gguf_set_val_f32(g, "stt.parakeet.tdt.max_symbols", 1.0f); },
     "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
    {"max_symbols_negative", "tdt", [](gguf_context* g) { gguf_set_val_i32(g, "stt.parakeet.tdt.max_symbols", -2); },
     "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2)"},
    // A limit of 0 would let a duration-0 token hold the frame until the iteration cap.
    {"max_symbols_zero", "tdt", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.tdt.max_symbols", 0); },
     "parakeet: stt.parakeet.tdt.max_symbols must be >= 1 (got 0)"},
    {"encoder_positive", "ctc", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.encoder.d_ff", 0); },
     "parakeet: encoder hparams must be positive"},
    {"heads_divide", "ctc", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.encoder.n_heads", 5); },
     "parakeet: encoder d_model (32) not divisible by n_heads (5)"},
    {"predictor", "rnnt", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.predictor.vocab", 1); },
     "parakeet: predictor hparams must be positive"},
    {"joint", "rnnt", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs", 0x80000000u); },
     "parakeet: joint hparams invalid"},
    {"joint_activation", "rnnt", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.joint.activation", "gelu"); },
     "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
    {"rnnt_extra", "rnnt", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs", 2); },
     "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
    {"durations_empty", "tdt", [](gguf_context* g) { set_i32s(g, "stt.parakeet.tdt.durations", {}); },
     "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
    {"durations_length", "tdt", [](gguf_context* g) { set_i32s(g, "stt.parakeet.tdt.durations", {0, 1}); },
     "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (5)"},
    {"durations_negative", "tdt", [](gguf_context* g) { set_i32s(g, "stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
     "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
    {"frontend_positive", "ctc", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.hop_length", 0); },
     "parakeet: frontend dimensions must be positive"},
    {"win_over_fft", "ctc",
     [](gguf_context* g) {
       gguf_set_val_u32(g, "stt.frontend.n_fft", 400);
       gguf_set_val_u32(g, "stt.frontend.win_length", 512);
     },
     "parakeet: frontend win_length (512) > n_fft (400)"},
    {"mel_band", "ctc", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.f_min", 8000.0f); },
     "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
    {"dither", "ctc", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.dither", -1.0f); },
     "parakeet: frontend dither must be >= 0 (got -1.000000)"},
    {"frontend_type", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.type", "fbank"); },
     "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
    {"window", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hamming"); },
     "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
    {"normalize", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", "all_features"); },
     "parakeet: unsupported frontend normalize \"all_features\" (only \"per_feature\" and \"none\" are implemented)"},
    {"fft_power", "ctc", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_fft", 400); },
     "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
    {"spk_type", "ctc", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_layers", "0"); },
     "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
    {"spk_kernel_type", "ctc",
     [](gguf_context* g) {
       set_i32s(g, "stt.parakeet.encoder.spk_kernel_layers", {0});
       gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_type", "conv");
     },
     "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
    {"spk_layer", "ctc",
     [](gguf_context* g) {
       set_i32s(g, "stt.parakeet.encoder.spk_kernel_layers", {0, 1});
       gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_type", "ff");
     },
     "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
};

INSTANTIATE_TEST_SUITE_P(Keys, ParakeetHparamsErrors, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PromptCase {
  const char* name;
  Edit edit;
  std::string message;
};

class ParakeetPromptErrors : public ::testing::TestWithParam<PromptCase> {};

TEST_P(ParakeetPromptErrors, FailWithTheExactMessage) {
  auto s = spec_of("ctc");
  s.num_prompts = 4;
  Keys k(s, GetParam().edit);
  bf::testing::PlogCapture log;
  ParakeetHparams hp;
  EXPECT_EQ(read_hparams(k.g, hp), 4);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], GetParam().message);
}

const PromptCase kPromptCases[] = {
    {"locales_type", [](gguf_context* g) { set_i32s(g, "stt.parakeet.prompt.dictionary.locales", {1}); },
     "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
    {"locales_missing", [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.prompt.dictionary.locales"); },
     "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
    {"indices_type", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.prompt.dictionary.indices", "0"); },
     "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
    {"indices_missing", [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.prompt.dictionary.indices"); },
     "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
    {"length", [](gguf_context* g) { set_i32s(g, "stt.parakeet.prompt.dictionary.indices", {0}); },
     "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
    {"activation", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.prompt.activation", "tanh"); },
     "parakeet: unsupported prompt activation \"tanh\" (only \"relu\" is implemented)"},
    {"hidden", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.prompt.hidden", 0); },
     "parakeet: prompt.hidden must be > 0 (got 0)"},
    {"index_range", [](gguf_context* g) { set_i32s(g, "stt.parakeet.prompt.dictionary.indices", {0, 4}); },
     "parakeet: prompt dictionary index 4 out of range [0, 4)"},
    {"auto_id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.prompt.auto_id", 9); },
     "parakeet: prompt.auto_id 9 out of range [0, 4)"},
};

INSTANTIATE_TEST_SUITE_P(Keys, ParakeetPromptErrors, ::testing::ValuesIn(kPromptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParakeetHparams, SubsampledBinsFollowTheStyle) {
  ParakeetHparams hp;
  hp.frontend.num_mels = 128;
  EXPECT_EQ(transcribe::parakeet::subsampled_bins(hp), 16);
  hp.att_context_style = AttContextStyle::chunked_limited;
  EXPECT_EQ(transcribe::parakeet::subsampled_bins(hp), 17);
}

}  // namespace
