// The shared prefill builder refuses a prompt or a chunk it cannot build with a line in the
// words of what it was given: a whole prompt by its length and audio, a chunk by its length,
// its segments and the rows it attends.
#include <memory>

#include <ggml.h>
#include <gtest/gtest.h>

#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/transducer/log_capture.hpp"

namespace {

namespace sl = transcribe::speechlm;

struct CtxDeleter {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

TEST(PrefillBuilder, RefusalsNameWhatWasAsked) {
  ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
  std::unique_ptr<ggml_context, CtxDeleter> ctx(ggml_init(ip));
  ASSERT_NE(ctx, nullptr);
  transcribe::causal_lm::KvCache cache;
  cache.k = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 8);
  cache.v = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 8);
  cache.n_ctx = 16;
  transcribe::causal_lm::KvCache empty;

  struct Case {
    const char* what;
    sl::PrefillSpec spec;
    bool empty_cache;
    const char* line;
  };
  auto spec = [](int T, int n_past, bool chunked, int prefix, int audio, int suffix, const char* word = "T_enc",
                 bool spaced = false) {
    sl::PrefillSpec s;
    s.audio_word = word;
    s.spaced_splice = spaced;
    s.T = T;
    s.n_past = n_past;
    s.chunked = chunked;
    s.prefix = prefix;
    s.n_audio = audio;
    s.suffix = suffix;
    return s;
  };
  const Case cases[] = {
      {"an empty prompt", spec(0, 0, false, 0, 3, 0), false, "fam decoder: invalid arg (T_prompt=0, T_enc=3)"},
      {"an empty chunk", spec(0, 4, true, 0, 0, 0), false, "fam decoder: invalid chunk (T_chunk=0 max_n_kv=4)"},
      {"prompt segments that do not add up", spec(6, 0, false, 2, 3, 2), false,
       "fam decoder: prefix(2)+T_enc(3)+suffix(2) != T_prompt(6)"},
      {"a family counting audio as T_audio", spec(0, 0, false, 0, 3, 0, "T_audio", true), false,
       "fam decoder: invalid arg (T_prompt=0, T_audio=3)"},
      {"its segments that do not add up", spec(6, 0, false, 2, 3, 2, "T_audio", true), false,
       "fam decoder: prefix_len(2) + T_audio(3) + suffix_len(2) != T_prompt(6)"},
      {"a family counting audio as n_audio", spec(6, 0, false, 2, 3, 2, "n_audio"), false,
       "fam decoder: prefix(2)+n_audio(3)+suffix(2) != T_prompt(6)"},
      {"chunk segments that do not add up", spec(5, 4, true, 1, 1, 1), false,
       "fam decoder: chunk segments 1+1+1 != T_chunk(5)"},
      {"no cache", spec(4, 0, false, 1, 2, 1), true, "fam decoder: kv_cache not initialized"},
      {"a prompt longer than the cache", spec(20, 0, false, 1, 18, 1), false,
       "fam decoder: T_prompt=20 exceeds kv_cache.n_ctx=16"},
      {"a chunk reaching past the cache", spec(6, 12, true, 0, 6, 0), false,
       "fam decoder: max_n_kv=18 exceeds kv_cache.n_ctx=16"},
  };
  sl::DecoderWeights w;
  sl::DecoderShape shape;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bf::testing::PlogCapture log;
    const sl::PrefillGraph g = sl::build_prefill_graph(ctx.get(), w, shape, c.empty_cache ? empty : cache, c.spec, "fam");
    EXPECT_EQ(g.graph, nullptr);
    const auto errs = log.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], c.line);
  }
}

}  // namespace
