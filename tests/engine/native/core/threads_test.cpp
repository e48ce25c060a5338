// Thread counts, the work-sharing loop, batch packing and masks, the per-utterance loop and
// the batched greedy decoder driven by a real step graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/native/core/core.hpp"
#include "engine_log_capture.hpp"

namespace {

int hw() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

TEST(ThreadCounts, Policy) {
  EXPECT_EQ(transcribe::resolve_thread_count(0), hw());
  EXPECT_EQ(transcribe::resolve_thread_count(-3), hw());
  EXPECT_EQ(transcribe::resolve_thread_count(hw() + 5), hw());
  if (hw() > 1) {
    EXPECT_EQ(transcribe::resolve_thread_count(1), 1);
  }
  EXPECT_EQ(transcribe::apply_thread_count(nullptr, 0), std::min(hw(), 8));
  EXPECT_EQ(transcribe::apply_thread_count(nullptr, 3), 3);
}

// A chunk under kShared of its wall time on a CPU starts a trial on half the threads, kept
// only when its kJudge chunks ran clearly faster than the last ones of the same width on all of
// them (the chunk that started it not among them); a lost trial lets no low share start another
// for `wait` chunks, and doubles the wait (up to kMaxProbe). On half, all the threads try
// again after `wait` chunks, whatever their share, for kJudge chunks, and stay unless half's
// recent ones of their width were clearly faster.
// Nothing changes for computes too short to tell, for a CPU clock that failed, or at two
// threads or fewer.
TEST(ContendedThreads, HalvesOnlyWhileHalfTheThreadsAreFaster) {
  using transcribe::ContendedThreads;
  struct Step {
    double wall_s, share;  // the share of the wall time each of the current threads had a CPU
    int want;
    int width = 25;
  };
  const double lo = ContendedThreads::kShared - 0.05, mid = ContendedThreads::kShared + 0.1, hi = 0.95;
  const int P = ContendedThreads::kProbe, J = ContendedThreads::kJudge;
  auto repeat = [](std::vector<Step>& v, int n, Step s) {
    for (int i = 0; i < n; ++i) v.push_back(s);
  };
  // A quiet virtual machine: a slow chunk with a low share, yet half the threads are slower
  // still than the chunks before it on all of them. Each lost trial holds all of them for
  // longer.
  std::vector<Step> quiet = {{0.02, hi, 8}, {0.03, mid, 8}, {0.05, lo, 4}};
  repeat(quiet, J - 1, {0.026, hi, 4});
  quiet.push_back({0.026, hi, 8});  // lost: all of them for P chunks whatever their share
  repeat(quiet, P, {0.035, lo, 8});
  quiet.push_back({0.035, lo, 4});
  repeat(quiet, J - 1, {0.04, hi, 4});
  quiet.push_back({0.04, hi, 8});
  repeat(quiet, 2 * P, {0.035, lo, 8});
  quiet.push_back({0.035, lo, 4});
  // The CPUs taken by other work: half the threads win the trial and keep it; all of them
  // try again for J chunks, and slower bring half back with twice the wait, faster hold.
  std::vector<Step> busy = {{0.04, mid, 8}, {0.04, mid, 8}, {0.04, lo, 4}};
  repeat(busy, J - 1, {0.03, mid, 4});
  busy.push_back({0.03, mid, 4});  // won; all of them try again after P chunks, low shares or not
  repeat(busy, P - 1, {0.03, lo, 4});
  busy.push_back({0.03, lo, 8});
  repeat(busy, J - 1, {0.045, mid, 8});
  busy.push_back({0.045, mid, 4});  // all of them slower
  repeat(busy, 2 * P - 1, {0.03, hi, 4});
  busy.push_back({0.03, hi, 8});
  repeat(busy, J, {0.02, hi, 8});  // faster: all of them stay
  repeat(busy, ContendedThreads::kKeep, {0.04, mid, 8});
  busy.push_back({0.04, lo, 4});  // the CPUs taken again
  repeat(busy, J, {0.03, hi, 4});
  repeat(busy, P - 1, {0.03, hi, 4});  // and the wait is back to kProbe
  busy.push_back({0.03, hi, 8});
  // Lost trials wait no longer than kMaxProbe chunks.
  std::vector<Step> capped = {{0.03, hi, 8}};
  for (int wait = P; wait <= 2 * ContendedThreads::kMaxProbe; wait *= 2) {
    capped.push_back({0.03, lo, 4});
    repeat(capped, J - 1, {0.04, hi, 4});
    capped.push_back({0.04, hi, 8});
    repeat(capped, std::min(wait, ContendedThreads::kMaxProbe), {0.03, lo, 8});
  }
  capped.push_back({0.03, lo, 4});
  // Half the threads a little faster are not worth it, nor is all of them a little slower.
  std::vector<Step> margin = {{0.03, hi, 8}, {0.03, hi, 8}, {0.04, lo, 4}};
  repeat(margin, J - 1, {0.029, hi, 4});
  margin.push_back({0.029, hi, 8});
  repeat(margin, P, {0.03, hi, 8});
  margin.push_back({0.04, lo, 4});
  repeat(margin, J - 1, {0.02, hi, 4});
  margin.push_back({0.02, hi, 4});
  repeat(margin, 2 * P - 1, {0.02, hi, 4});
  margin.push_back({0.02, hi, 8});
  repeat(margin, J - 1, {0.021, hi, 8});
  margin.push_back({0.021, hi, 8});
  // Only chunks of one width are weighed against each other: wide chunks on all the threads
  // (a stream catching up) do not make half look faster on the narrow ones.
  std::vector<Step> widths = {{0.02, hi, 8}, {0.06, hi, 8, 50}, {0.06, hi, 8, 50}, {0.02, lo, 4}};
  repeat(widths, J - 1, {0.03, hi, 4});
  widths.push_back({0.03, hi, 8});
  // With nothing of the width on all threads to weigh them against, the share's word holds.
  std::vector<Step> unknown = {{0.06, hi, 8, 50}, {0.06, lo, 4}};
  repeat(unknown, J - 1, {0.03, hi, 4});
  unknown.push_back({0.03, hi, 4});
  struct Case {
    const char* name;
    int configured;
    std::vector<Step> steps;
  };
  std::vector<Step> seven = {{0.03, lo, 3}}, three = {{0.03, lo, 2}};
  repeat(seven, J, {0.02, hi, 3});
  repeat(three, J, {0.02, hi, 2});
  repeat(seven, P - 1, {0.02, hi, 3});
  seven.push_back({0.02, hi, 7});
  const Case cases[] = {
      {"quiet", 8, quiet},
      {"busy", 8, busy},
      {"capped", 8, capped},
      {"margin", 8, margin},
      {"widths", 8, widths},
      {"unknown", 8, unknown},
      {"seven", 7, seven},
      {"three", 3, three},
      {"two", 2, {{0.02, 0.1, 2}}},
      {"one", 1, {{0.02, 0.1, 1}}},
      {"untold", 8, {{0.0005, 0.1, 8}, {0.02, -1.0, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContendedThreads t(c.configured);
    EXPECT_EQ(t.threads(), c.configured);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      t.observe(s.wall_s, s.share < 0 ? -1.0 : s.share * s.wall_s * t.threads(), s.width);
      EXPECT_EQ(t.threads(), s.want) << "chunk " << i << ", share " << s.share << ", wall " << s.wall_s;
    }
  }
  ContendedThreads t(8);
  t.observe(0.02, 0.02 * 8 * lo, 25);
  t.reset(6);  // a new setting starts from all its threads
  EXPECT_EQ(t.threads(), 6);
}

TEST(StepThreads, HalvesAfterASlowStepStarvedOfCpuAndTriesAllAgainLater) {
  using transcribe::StepThreads;
  struct Step {
    double wall_ms, share;  // share < 0: the CPU clock failed
    int want;               // the count for the next step
  };
  const double slow = StepThreads::kSlower * 2.0 + 0.5, starved = StepThreads::kShared - 0.1, busy = 0.9;
  auto run = [](int configured, const std::vector<Step>& steps) {
    StepThreads t(configured);
    EXPECT_EQ(t.threads(), configured);
    for (size_t i = 0; i < steps.size(); ++i) {
      const double wall = steps[i].wall_ms * 1e-3;
      t.observe(wall, steps[i].share < 0 ? -1.0 : steps[i].share * wall * t.threads());
      EXPECT_EQ(t.threads(), steps[i].want) << "step " << i;
    }
    return t;
  };
  // Fastest 2 ms; a step 3x slower with its threads starved halves, one merely slow or merely
  // starved does not (a quiet step with a serial part is starved too), and neither does one
  // without a fastest step to compare with or below a millisecond.
  run(8, {{2.0 * slow, starved, 8}, {2.0, busy, 8}, {2.0 * slow, busy, 8}, {2.1, starved, 8}, {0.5, 0.05, 8},
          {2.0, -1.0, 8}, {2.0 * slow, starved, 4}});
  run(7, {{2.0, busy, 7}, {2.0 * slow, starved, 3}});
  for (int few : {1, 2}) run(few, {{2.0, busy, few}, {2.0 * slow, 0.05, few}});
  // On half the threads for kProbe steps whatever they show, then one on all: still slow and
  // starved goes back to half, fast enough stays.
  std::vector<Step> steps{{2.0, busy, 8}, {2.0 * slow, starved, 4}};
  for (int i = 1; i < StepThreads::kProbe; ++i) steps.push_back({0.5, 0.9, 4});
  steps.push_back({2.0 * slow, starved, 8});
  steps.push_back({2.0 * slow, starved, 4});
  for (int i = 1; i < StepThreads::kProbe; ++i) steps.push_back({2.0 * slow, starved, 4});
  steps.push_back({2.0 * slow, starved, 8});
  steps.push_back({2.2, starved, 8});
  steps.push_back({2.2, busy, 8});
  run(8, steps);
}

TEST(ParallelFor, EveryIndexOnceOnAtMostNWorkers) {
  std::mutex mu;
  std::multiset<int> seen;
  std::set<std::thread::id> threads;
  EXPECT_TRUE(transcribe::parallel_for(3, 8, [&](int i) {
    std::lock_guard lock(mu);
    seen.insert(i);
    threads.insert(std::this_thread::get_id());
    return true;
  }));
  EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2}));
  EXPECT_LE(threads.size(), 3u);

  std::atomic<int> calls{0};
  EXPECT_FALSE(transcribe::parallel_for(100, 4, [&](int i) {
    ++calls;
    return i != 57;
  }));
  EXPECT_EQ(calls.load(), 100);  // a failure does not stop the others
  EXPECT_TRUE(transcribe::parallel_for(0, 4, [&](int) { return false; }));
}

// Runs cover the range in order, each item once; their count is the resolved thread count
// (0 as the graphs resolve it), never more than the range holds runs of `least` items.
TEST(ParallelRuns, CoverTheRangeInRunsOfTheResolvedCount) {
  struct Case {
    int n, requested, least, runs;
  };
  const int graphs = std::min(hw(), 8);
  const Case cases[] = {
      {1000, 4, 32, 4},      {1000, 0, 32, graphs},      {100, 8, 32, 3},  {31, 8, 32, 1},
      {7, 3, 1, 3},          {5, 8, 1, 5},               {1, 8, 0, 1},     {0, 4, 1, 0},
      {1 << 30, 3, 64, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", requested " << c.requested << ", least " << c.least);
    std::mutex mu;
    std::vector<std::pair<int, int>> runs;
    EXPECT_TRUE(transcribe::parallel_runs(c.n, c.requested, c.least, [&](int first, int end) {
      std::lock_guard lock(mu);
      runs.emplace_back(first, end);
      return true;
    }));
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(static_cast<int>(runs.size()), c.runs);
    int next = 0;
    for (const auto& [first, end] : runs) {
      EXPECT_EQ(first, next);
      EXPECT_GT(end, first);
      next = end;
    }
    EXPECT_EQ(next, c.n);
  }
  EXPECT_FALSE(transcribe::parallel_runs(100, 4, 1, [](int first, int) { return first != 50; }));
}

TEST(BatchPacking, FeaturesAndMasks) {
  std::vector<float> out;
  // rows 2; utterance 0 has 3 frames, utterance 1 has 1.
  transcribe::pack_batch_features(out, {{1, 2, 3, 4, 5, 6}, {7, 8}}, {3, 1}, 2, 4);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0, 8, 0, 0, 0}));
  transcribe::pack_batch_features(out, {{1, 2}}, {5}, 2, 4);  // too short for its length: left zero
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  transcribe::pack_batch_features(out, {}, {}, 2, 4);
  EXPECT_TRUE(out.empty());

  transcribe::BackendSelection sel;
  ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "t", &sel), 0);
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* add = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* bin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel.primary);
  transcribe::upload_additive_length_mask(add, {2, 3}, 3, 2);
  transcribe::upload_binary_length_mask(bin, {2, 3}, 3, 2);
  transcribe::upload_binary_length_mask(nullptr, {2, 3}, 3, 2);
  std::vector<float> a(6), b(6);
  ggml_backend_tensor_get(add, a.data(), 0, 24);
  ggml_backend_tensor_get(bin, b.data(), 0, 24);
  EXPECT_EQ(a, (std::vector<float>{0, 0, -1e30f, 0, 0, 0}));
  EXPECT_EQ(b, (std::vector<float>{1, 1, 0, 1, 1, 1}));
  transcribe::guarded_buffer_free(buf);
  ggml_free(ctx);
}

TEST(BatchUtterances, OneResultPerUtteranceAndTheAbortHook) {
  transcribe_session s;
  const float features[6] = {0, 1, 2, 3, 4, 5};
  std::vector<float> firsts;
  EXPECT_EQ(transcribe::run_batch_utterances(&s, 3, features, 2, 900, 300,
                                             [&](int i, const float* f) {
                                               firsts.push_back(*f);
                                               s.result.full_text = "u" + std::to_string(i);
                                               s.result.present = 1;
                                               return i == 1 ? transcribe_status{8} : transcribe_status{0};
                                             }),
            0);
  EXPECT_EQ(firsts, (std::vector<float>{0, 2, 4}));
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[1].status, 8);
  EXPECT_EQ(s.batch_results[2].result.full_text, "u2");
  EXPECT_EQ(s.batch_results[0].encode_us, 300);
  EXPECT_EQ(s.batch_results[0].frontend_us, 100);

  s.batch_results.clear();
  static int asked = 0;
  asked = 0;
  s.abort_callback = [](void*) { return ++asked > 1; };
  EXPECT_EQ(transcribe::run_batch_utterances(&s, 3, features, 2, 0, 0, [](int, const float*) { return transcribe_status{0}; }), 13);
  EXPECT_EQ(s.batch_results.size(), 1u);
  EXPECT_EQ(s.aborted, 1);
}

// A step graph whose next token is row `token` of a transition table: 3 loops forever,
// 6 leads to the end token 7, 1 -> 2 -> 7.
class DecodeTest : public testing::Test {
 protected:
  static constexpr int V = 8;
  static constexpr int32_t kEnd = 7;

  void SetUp() override {
    ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "dec", &sel_), 0);
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    weights_ctx_ = ggml_init(ip);
    table_ = ggml_new_tensor_2d(weights_ctx_, GGML_TYPE_F32, V, V);
    weights_buf_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, sel_.primary);
    std::vector<float> t(V * V, 0.0f);
    const int next[V] = {1, 2, kEnd, 3, 5, 6, kEnd, kEnd};
    for (int r = 0; r < V; ++r) t[r * V + next[r]] = 1.0f;
    ggml_backend_tensor_set(table_, t.data(), 0, t.size() * sizeof(float));
    ggml_backend_t backends[] = {sel_.primary};
    sched_ = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
  }
  void TearDown() override {
    transcribe::guarded_sched_free(sched_);
    if (graph_ctx_) ggml_free(graph_ctx_);
    transcribe::guarded_buffer_free(inputs_buf_);
    if (inputs_ctx_) ggml_free(inputs_ctx_);
    transcribe::guarded_buffer_free(weights_buf_);
    ggml_free(weights_ctx_);
  }

  transcribe::StepGraphBuilder builder(int B) {
    return [this, B](int L, transcribe::EncDecStepIO& io) {
      kv_lengths_.push_back(L);
      if (L > fail_above_) return false;
      transcribe::guarded_buffer_free(inputs_buf_);
      if (inputs_ctx_) ggml_free(inputs_ctx_);
      ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
      inputs_ctx_ = ggml_init(ip);
      io.positions = ggml_new_tensor_1d(inputs_ctx_, GGML_TYPE_I32, B);
      io.kv_rows = ggml_new_tensor_1d(inputs_ctx_, GGML_TYPE_I64, B);
      io.mask = ggml_new_tensor_2d(inputs_ctx_, GGML_TYPE_F16, L, B);
      inputs_buf_ = ggml_backend_alloc_ctx_tensors(inputs_ctx_, sel_.primary);
      if (graph_ctx_) ggml_free(graph_ctx_);
      ggml_init_params gp{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
      graph_ctx_ = ggml_init(gp);
      io.tokens = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, B);
      ggml_set_input(io.tokens);
      io.next_tokens = ggml_argmax(graph_ctx_, ggml_get_rows(graph_ctx_, table_, io.tokens));
      ggml_set_output(io.next_tokens);
      io.graph = ggml_new_graph(graph_ctx_);
      ggml_build_forward_expand(io.graph, io.next_tokens);
      ggml_backend_sched_reset(sched_);
      return ggml_backend_sched_alloc_graph(sched_, io.graph);
    };
  }

  transcribe_status decode(int32_t prompt, int max_new, int initial_kv, int max_kv, std::vector<uint8_t> active) {
    const int B = static_cast<int>(active.size());
    outputs_.assign(B, {});
    return transcribe::batched_encdec_decode(&session_, sched_, builder(B), &prompt, 1, initial_kv, max_new, max_kv,
                                             kEnd, B, active, outputs_, &steps_, &truncated_);
  }

  transcribe::BackendSelection sel_;
  ggml_context* weights_ctx_ = nullptr;
  ggml_backend_buffer_t weights_buf_ = nullptr;
  ggml_tensor* table_ = nullptr;
  ggml_context* inputs_ctx_ = nullptr;
  ggml_backend_buffer_t inputs_buf_ = nullptr;
  ggml_context* graph_ctx_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  transcribe_session session_;
  std::vector<int> kv_lengths_;
  int fail_above_ = 1 << 30;
  std::vector<std::vector<int32_t>> outputs_;
  int steps_ = 0;
  std::vector<uint8_t> truncated_;
};

TEST_F(DecodeTest, PromptOrInitialCacheLargerThanTheCacheIsRefused) {
  std::vector<int32_t> prompt(9, 3);
  std::vector<uint8_t> active{1};
  outputs_.assign(1, {});
  EXPECT_EQ(transcribe::batched_encdec_decode(&session_, sched_, builder(1), prompt.data(), 9, 8, 20, 8, kEnd, 1,
                                              active, outputs_, &steps_, &truncated_),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode(3, 20, 65, 64, {1}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(kv_lengths_.empty());  // nothing was built
  // A prompt that exactly fills the cache still runs.
  std::vector<int32_t> full(8, 3);
  EXPECT_EQ(transcribe::batched_encdec_decode(&session_, sched_, builder(1), full.data(), 8, 8, 20, 8, kEnd, 1,
                                              active, outputs_, &steps_, &truncated_),
            TRANSCRIBE_OK);
}

TEST_F(DecodeTest, CacheGrowsByDoublingUpToItsCapAndLongRunsAreTruncated) {
  ASSERT_EQ(decode(3, 500, 64, 448, {1, 1}), 0);
  EXPECT_EQ(kv_lengths_, (std::vector<int>{64, 128, 256, 448}));
  EXPECT_EQ(steps_, 448);
  EXPECT_EQ(outputs_[0].size(), 448u);
  EXPECT_EQ(outputs_[0], std::vector<int32_t>(448, 3));
  EXPECT_EQ(truncated_, (std::vector<uint8_t>{1, 1}));
}

TEST_F(DecodeTest, EndTokenInactiveUtterancesAndTheTokenCap) {
  ASSERT_EQ(decode(6, 20, 8, 64, {1}), 0);  // the first token after the prompt ends it
  EXPECT_TRUE(outputs_[0].empty());
  EXPECT_EQ(truncated_, (std::vector<uint8_t>{0}));
  EXPECT_EQ(steps_, 1);

  ASSERT_EQ(decode(1, 20, 8, 64, {1, 0}), 0);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{2}));
  EXPECT_TRUE(outputs_[1].empty());
  EXPECT_EQ(truncated_, (std::vector<uint8_t>{0, 0}));

  ASSERT_EQ(decode(3, 20, 8, 64, {0, 0}), 0);  // only the prompt is computed
  EXPECT_EQ(steps_, 1);

  ASSERT_EQ(decode(3, 1, 8, 64, {1}), 0);  // at most the one token after the prompt
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{3}));
  EXPECT_EQ(truncated_, (std::vector<uint8_t>{1}));
}

TEST_F(DecodeTest, AFailedRebuildIsOutOfMemoryAndAbortStops) {
  fail_above_ = 16;
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(decode(3, 100, 16, 64, {1}), 7);
  EXPECT_TRUE(cap.contains(3, "batched decode: step graph allocation failed — out of memory. Lower "
                              "transcribe_session_params.n_ctx or the batch size."));
  EXPECT_EQ(outputs_[0].size(), 16u);  // the tokens before the failed growth at position 16 are kept
  fail_above_ = 1 << 30;

  static int steps_allowed = 0;
  steps_allowed = 5;
  session_.abort_callback = [](void*) { return --steps_allowed < 0; };
  EXPECT_EQ(decode(3, 100, 16, 64, {1}), 13);
  EXPECT_EQ(session_.aborted, 1);
  EXPECT_EQ(outputs_[0].size(), 5u);

  session_.abort_callback = nullptr;
  fail_above_ = 0;
  EXPECT_EQ(decode(3, 100, 16, 64, {1}), 4);  // the first build fails
}

}  // namespace
