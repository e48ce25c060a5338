// Statuses, record initialisers, record size checks, extension checks and the log sink.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "engine/native/core/core.hpp"
#include "engine/native/support/engine_log.hpp"
#include "engine_log_capture.hpp"

namespace {

TEST(EngineStatus, EveryStatusHasItsText) {
  const std::pair<transcribe_status, const char*> cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {2, "not implemented"},
      {3, "file not found"},
      {4, "gguf load error"},
      {5, "unsupported architecture"},
      {6, "unsupported variant"},
      {7, "out of memory"},
      {8, "backend error"},
      {9, "sample rate mismatch"},
      {10, "unsupported language"},
      {11, "unsupported task"},
      {12, "unsupported timestamp granularity"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {17, "input audio too long for model context"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {-1, "unknown status"},
  };
  for (const auto& [status, text] : cases) EXPECT_STREQ(transcribe_status_string(status), text) << status;
  EXPECT_STREQ(transcribe_version(), "0.2.0");
}

// Every byte after struct_size must be zero unless listed.
template <typename T>
void expect_zero_except(const T& rec, std::initializer_list<std::pair<size_t, size_t>> set_ranges) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
  for (size_t i = 8; i < sizeof(T); ++i) {
    bool listed = false;
    for (auto [from, len] : set_ranges) listed = listed || (i >= from && i < from + len);
    if (!listed) {
      EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
}

TEST(EngineRecords, InitialisersSetSizesAndDefaults) {
  transcribe_run_params run;
  std::memset(&run, 0xAB, sizeof run);
  transcribe_run_params_init(&run);
  EXPECT_EQ(run.struct_size, 72u);
  EXPECT_EQ(run.timestamps, 1);
  EXPECT_EQ(run.arch_param, -1);
  expect_zero_except(run, {{12, 4}, {64, 4}});

#define CHECK_ZERO_INIT(type, size)       \
  {                                       \
    type rec;                             \
    std::memset(&rec, 0xCD, sizeof rec);  \
    type##_init(&rec);                    \
    EXPECT_EQ(rec.struct_size, size##u);  \
    expect_zero_except(rec, {});          \
    type##_init(nullptr);                 \
  }
  CHECK_ZERO_INIT(transcribe_model_load_params, 24)
  CHECK_ZERO_INIT(transcribe_session_params, 24)
  CHECK_ZERO_INIT(transcribe_stream_params, 24)
  CHECK_ZERO_INIT(transcribe_capabilities, 56)
  CHECK_ZERO_INIT(transcribe_timings, 24)
  CHECK_ZERO_INIT(transcribe_stream_update, 48)
  CHECK_ZERO_INIT(transcribe_stream_text, 64)
  CHECK_ZERO_INIT(transcribe_segment, 56)
  CHECK_ZERO_INIT(transcribe_device_info, 64)
  CHECK_ZERO_INIT(transcribe_word, 48)
  CHECK_ZERO_INIT(transcribe_token, 48)
  CHECK_ZERO_INIT(transcribe_speaker_segment, 32)
  CHECK_ZERO_INIT(transcribe_whisper_chunk_trace, 48)
#undef CHECK_ZERO_INIT
}

TEST(EngineRecords, ExtensionInitialisers) {
  transcribe_whisper_run_ext w;
  std::memset(&w, 0x5A, sizeof w);
  EXPECT_EQ(transcribe_whisper_run_ext_init(&w), &w);
  EXPECT_EQ(w.struct_size, 80u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&w) + 8, "WHRN", 4), 0);
  EXPECT_EQ(w.max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(w.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(w.compression_ratio_threshold, 2.4f);
  EXPECT_FLOAT_EQ(w.logprob_threshold, -1.0f);
  EXPECT_FLOAT_EQ(w.no_speech_threshold, 0.6f);
  EXPECT_FLOAT_EQ(w.max_initial_timestamp, 1.0f);
  expect_zero_except(w, {{8, 4}, {48, 4}, {56, 16}, {76, 4}});

  transcribe_sortformer_stream_ext s;
  std::memset(&s, 0x5A, sizeof s);
  transcribe_sortformer_stream_ext_init(&s);
  EXPECT_EQ(s.struct_size, 24u);
  EXPECT_EQ(s.tag, 0x54534653u);
  expect_zero_except(s, {{8, 4}});
}

TEST(EngineRecords, ExtensionCheck) {
  struct Case {
    uint64_t size;
    uint32_t tag;
    uint64_t min;
    transcribe_status want;
  } cases[] = {
      {8, TRANSCRIBE_EXT_WHRN, 80, 14},    // too small even with the right tag
      {16, TRANSCRIBE_EXT_SFST, 16, 1},    // wrong tag
      {24, TRANSCRIBE_EXT_WHRN, 80, 14},   // right tag, below the family's minimum
      {80, TRANSCRIBE_EXT_WHRN, 80, 0},
  };
  for (const auto& c : cases) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.struct_size = c.size;
    ext.tag = c.tag;
    EXPECT_EQ(transcribe_ext_check(&ext, TRANSCRIBE_EXT_WHRN, c.min), c.want) << c.size;
  }
  EXPECT_EQ(transcribe_ext_check(nullptr, TRANSCRIBE_EXT_WHRN, 80), 0);
}

TEST(EngineRecords, NullHandlesAreHarmless) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), 1);
  EXPECT_EQ(transcribe_model_supports(nullptr, 3), 0);
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend(nullptr), "");
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
  transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, nullptr), 1);
  transcribe_timings t;
  transcribe_timings_init(&t);
  EXPECT_EQ(transcribe_get_timings(nullptr, &t), 1);
  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_EQ(transcribe_n_tokens(nullptr), 0);
  transcribe_model_free(nullptr);
  transcribe_session_free(nullptr);
  transcribe_stream_reset(nullptr);
}

TEST(EngineLog, CallbackReceivesLinesAndNullSilencesEverything) {
  {
    bf::test::EngineLogCapture cap;
    transcribe::log_printf(TRANSCRIBE_LOG_WARN, "hello %d", 42);
    std::string long_text(3000, 'x');
    transcribe::log_printf(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{2, "hello 42"}));
    EXPECT_EQ(lines[1].second.size(), 1023u);  // cut at the 1024-byte buffer
  }
  // The capture's destructor installed the null callback: nothing reaches standard error.
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_ERROR, "should vanish");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EngineLog, SharedPiecesLogThroughTheSameCallback) {
  bf::test::EngineLogCapture cap;
  transcribe::log_printf(transcribe::log_warn, "frontend: %s", "odd frame");
  EXPECT_TRUE(cap.contains(2, "frontend: odd frame"));
}

TEST(EngineLog, ThrowingCallbackDoesNotStopTheCaller) {
  transcribe_log_set([](int, const char*, void*) { throw std::runtime_error("boom"); }, nullptr);
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_INFO, "dropped line");
  const std::string err = testing::internal::GetCapturedStderr();
  transcribe_log_set(nullptr, nullptr);
  EXPECT_EQ(err, "transcribe: log callback threw; message dropped: dropped line\n");
}

TEST(EngineLog, ContainmentMapsExceptionsToStatuses) {
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(transcribe::contain("f", []() -> transcribe_status { throw std::bad_alloc(); }), 7);
  EXPECT_EQ(transcribe::contain("g", []() -> transcribe_status { throw std::runtime_error("bad"); }), 8);
  EXPECT_EQ(transcribe::contain("h", []() -> transcribe_status { throw 5; }), 8);
  EXPECT_TRUE(cap.contains(3, "f: out of memory"));
  EXPECT_TRUE(cap.contains(3, "g: caught backend exception: bad"));
  EXPECT_TRUE(cap.contains(3, "h: caught unknown backend exception"));
}

}  // namespace
