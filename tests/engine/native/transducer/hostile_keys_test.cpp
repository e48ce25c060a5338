// Hostile key values for parakeet files: every relation the graph relies on is checked at
// load, so no value reaches a ggml assertion at the first run.
#include <gtest/gtest.h>

#include <string>

#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tests/fixtures/hostile_keys/hostile_keys.hpp"

namespace {

using bf::fixtures::ParakeetSpec;
using namespace bf::testing;

struct Shape {
  const char* name;
  ParakeetSpec spec;
};

ParakeetSpec tdt_symmetric() {
  ParakeetSpec s;
  s.head = "tdt";
  s.conv_context_left = 2;
  s.conv_context_right = 2;
  s.max_symbols = 4;
  return s;
}

ParakeetSpec rnnt_streaming() {
  ParakeetSpec s;
  s.head = "rnnt";
  s.style = "chunked_limited";
  s.normalize = "none";
  s.att_left = 8;
  s.att_right = 1;
  s.att_choices = {8, 1, 8, 3};
  s.conv_context_left = 4;
  s.conv_context_right = 0;
  return s;
}

ParakeetSpec ctc_prompts() {
  ParakeetSpec s;
  s.head = "ctc";
  s.num_prompts = 2;
  return s;
}

ParakeetSpec rnnt_buffered() {
  ParakeetSpec s;
  s.head = "rnnt";
  s.style = "chunked_limited_with_rc";
  s.chunk_left = {4, 8};
  s.chunk_chunk = {1, 2};
  s.chunk_right = {0, 1};
  return s;
}

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class ParakeetHostileKeys : public ::testing::TestWithParam<Shape> {};

TEST_P(ParakeetHostileKeys, EveryValueIsRefusedOrRuns) {
  transcribe::parakeet::register_parakeet_arch();
  const ParakeetSpec& spec = GetParam().spec;
  const std::string path = temp_model_path(std::string("hostile_") + GetParam().name);
  ASSERT_TRUE(bf::fixtures::write_parakeet_gguf(bf::fixtures::make_parakeet_fixture(spec), path));
  HostileSweep sweep;
  sweep.valid_file = path;
  const std::int64_t k = spec.conv_kernel;
  for (const char* key : {"stt.parakeet.encoder.conv_context_left", "stt.parakeet.encoder.conv_context_right"})
    sweep.key_values[key] = {k - 1, k, k + 1, (k - 1) / 2 + 1, 1 << 30};
  auto outcomes = sweep_integer_keys(sweep);
  std::filesystem::remove(path);
  EXPECT_GT(outcomes.size(), 100u);
  EXPECT_EQ(faults_of(outcomes), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParakeetHostileKeys,
                         ::testing::Values(Shape{"tdt", tdt_symmetric()}, Shape{"rnnt_stream", rnnt_streaming()},
                                           Shape{"ctc_prompts", ctc_prompts()},
                                           Shape{"rnnt_buffered", rnnt_buffered()}),
                         [](const auto& info) { return std::string(info.param.name); });

// The depthwise convolution keeps the frame count only when left + right = kernel - 1; the
// file's context pair must say so, or both stay unset (then the kernel must be odd).
TEST(ParakeetConvContext, PairsThatDoNotFitTheKernelAreRefusedNamingTheKey) {
  struct Row {
    int kernel, left, right;
    bool loads;
  };
  const Row rows[] = {
      {5, -1, -1, true}, {5, 2, 2, true},  {5, 4, 0, true},   {5, 3, 1, true},
      {5, 1, 1, false},  {5, 2, 3, false}, {5, 3, 2, false},  {5, 1 << 30, 0, false},
      {5, -1, 2, false}, {5, 2, -1, false}, {5, 5, -1, false}, {5, -7, -7, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "kernel " << r.kernel << " context (" << r.left << ", " << r.right << ")");
    ParakeetSpec s;
    s.conv_kernel = r.kernel;
    s.conv_context_left = r.left;
    s.conv_context_right = r.right;
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(s), "conv_ctx", &st);
    if (r.loads) {
      ASSERT_EQ(st, TRANSCRIBE_OK);
      SessionPtr session = new_session(m.get(), 1);
      auto clip = synthetic_clip(16000, 3);
      auto rp = run_params();
      EXPECT_EQ(transcribe_run(session.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
      continue;
    }
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("stt.parakeet.encoder.conv_context_"), std::string::npos) << errors.back();
  }
}

TEST(ParakeetConvContext, AnEvenKernelNeedsAnExplicitPair) {
  for (const auto& [left, right, loads] : {std::tuple{-1, -1, false}, std::tuple{3, 0, true}, std::tuple{2, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << "context (" << left << ", " << right << ")");
    ParakeetSpec s;
    s.conv_kernel = 4;
    s.conv_context_left = left;
    s.conv_context_right = right;
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load_fixture(bf::fixtures::make_parakeet_fixture(s), "conv_even", &st);
    if (loads) {
      ASSERT_EQ(st, TRANSCRIBE_OK);
      SessionPtr session = new_session(m.get(), 1);
      auto clip = synthetic_clip(16000, 4);
      auto rp = run_params();
      EXPECT_EQ(transcribe_run(session.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), TRANSCRIBE_OK);
    } else {
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
      ASSERT_FALSE(log.errors().empty());
      EXPECT_NE(log.errors().back().find("stt.parakeet.encoder.conv_kernel"), std::string::npos);
    }
  }
}

}  // namespace
