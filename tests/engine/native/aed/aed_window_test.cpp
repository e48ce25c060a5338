// The fixed-window decode (one step graph for the whole decode, as GPU backends take it) gives
// the per-step decode's text and status in both conformer encoder-decoder families, with either
// cache precision, with and without the fused attention kernel, and with a cache of a few rows.
#include <cstdlib>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/aed/aed_harness.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace {

using namespace bf::testing;

struct Decoded {
  transcribe_status status;
  std::string text;
};

Decoded run(transcribe_model* m, int n_ctx, int kv_precision, bool fixed_window, const std::vector<float>& clip) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = n_ctx;
  sp.kv_precision = kv_precision;
  transcribe_session* raw = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &raw), 0);
  SessionPtr s(raw);
  static_cast<transcribe::encdec::AedSession*>(s.get())->fixed_window = fixed_window;
  auto p = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  return {st, s->result.full_text};
}

TEST(AedFixedWindow, DecodesAsPerStep) {
  bf::fixtures::AedSpec canary;
  canary.weight_scale = 2.0f;
  bf::fixtures::AedSpec cohere;
  cohere.family = "cohere_asr";
  cohere.enc_d_model = 48;
  cohere.activation = "silu";
  cohere.weight_scale = 2.0f;
  cohere.seed = 3;
  struct Family {
    const char* name;
    bf::fixtures::AedSpec spec;
  };
  for (const Family& f : {Family{"canary", canary}, Family{"cohere", cohere}}) {
    ModelPtr m = load_aed(bf::fixtures::make_aed_fixture(f.spec), f.name);
    ASSERT_NE(m, nullptr);
    const auto clip = synthetic_clip(16000, 7);
    struct Case {
      int n_ctx, kv_precision;
      bool flash;
    };
    for (const Case& c : {Case{0, TRANSCRIBE_KV_F16, true}, Case{0, TRANSCRIBE_KV_F32, true},
                          Case{0, TRANSCRIBE_KV_F32, false}, Case{13, TRANSCRIBE_KV_F16, true}}) {
      SCOPED_TRACE(std::string(f.name) + " n_ctx " + std::to_string(c.n_ctx) + " kv " + std::to_string(c.kv_precision) +
                   (c.flash ? " flash" : " no flash"));
      if (!c.flash) ::setenv("TRANSCRIBE_NO_FLASH", "1", 1);
      PlogCapture log;
      const Decoded per_step = run(m.get(), c.n_ctx, c.kv_precision, false, clip);
      const Decoded window = run(m.get(), c.n_ctx, c.kv_precision, true, clip);
      ::unsetenv("TRANSCRIBE_NO_FLASH");
      ASSERT_TRUE(per_step.status == TRANSCRIBE_OK || per_step.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
          << per_step.status;
      EXPECT_EQ(window.status, per_step.status);
      EXPECT_EQ(window.text, per_step.text);
      EXPECT_FALSE(per_step.text.empty());
    }
  }
}

// A buffer too short for one frame is refused in each family's words, with the status of bad
// input, and the session stays usable.
TEST(AedRun, ShortInputIsRefusedInTheFamilysWords) {
  bf::fixtures::AedSpec cohere;
  cohere.family = "cohere_asr";
  cohere.enc_d_model = 48;
  struct Case {
    const char* name;
    bf::fixtures::AedSpec spec;
    const char* line;
  };
  for (const Case& c : {Case{"canary", {}, "canary run: MelFrontend::compute failed (invalid argument)"},
                        Case{"cohere", cohere, "cohere run: MelFrontend::compute failed (invalid argument)"}}) {
    SCOPED_TRACE(c.name);
    ModelPtr m = load_aed(bf::fixtures::make_aed_fixture(c.spec), c.name);
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get(), 2);
    auto p = run_params();
    const std::vector<float> tiny(100, 0.1f);
    PlogCapture log;
    EXPECT_EQ(transcribe_run(s.get(), tiny.data(), static_cast<int32_t>(tiny.size()), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.errors(), std::vector<std::string>{c.line});
    const auto clip = synthetic_clip(16000, 7);
    const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  }
}

}  // namespace
