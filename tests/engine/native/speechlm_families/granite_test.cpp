// The granite_speech family against its double-precision reference, its prompt and run checks,
// the batched run against single runs, the parsing of word times and speaker turns, and its
// load refusals.
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm_families/granite_reference.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/speechlm_families/speechlm_harness.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
namespace fx_ = bf::fixtures;
namespace ref = bf::reference;
namespace gr = transcribe::granite;

struct Loaded {
  ModelPtr model;
  transcribe_status status = 0;
  gr::GraniteModel& m() const { return *static_cast<gr::GraniteModel*>(model.get()); }
};

Loaded load(const fx_::GraniteFixture& fx, const std::function<void(gguf_context*)>& edit = {}) {
  gr::register_granite_arch();
  const std::string path = temp_model_path("granite");
  EXPECT_TRUE(fx_::write_granite_gguf(fx, path, edit));
  Loaded l;
  l.model = load_model_file(path, &l.status);
  std::filesystem::remove(path);
  return l;
}

fx_::GraniteFixture random_fixture(const fx_::GraniteSpec& spec) {
  auto fx = fx_::make_granite_fixture(spec);
  for (const char* name : {"dec.token_embd.weight", "dec.output.weight"})
    steer_embeddings(fx, name, static_cast<size_t>(spec.lm.hidden), fx.eos);
  return fx;
}

struct RefCase {
  const char* name;
  ggml_type type;
  bool chat, tie;
  std::vector<int> cat;
  int samples;
  std::uint64_t seed;
};

class GraniteVsReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(GraniteVsReference, TextMatchesTheReferenceDecoding) {
  const RefCase& c = GetParam();
  fx_::GraniteSpec spec;
  spec.matrix_type = c.type;
  spec.chat_template = c.chat;
  spec.tie_word_embeddings = c.tie;
  spec.cat_hidden_layers = c.cat;
  spec.seed = c.seed;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(c.samples, 6);
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(gr::compute_stacked_mel(*l.m().frontend, clip.data(), static_cast<int32_t>(clip.size()), 1, stacked, T,
                                    "granite"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  ref::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t) feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto audio = ref::granite::audio_embeddings(fx, feats);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(l.m(), nullptr, prefix, suffix), 0);
  ref::chat_lm::Seq prompt;
  for (int id : prefix) prompt.push_back(ref::chat_lm::embedding(fx, id));
  prompt.insert(prompt.end(), audio.begin(), audio.end());
  for (int id : suffix) prompt.push_back(ref::chat_lm::embedding(fx, id));
  const auto want = ref::chat_lm::greedy(fx, ref::granite::decoder_config(fx), prompt, fx.eos, 256);
  std::vector<int32_t> text_ids(want.tokens.begin(), want.tokens.end());
  const bool stopped = text_ids.back() == fx.eos;
  if (stopped) text_ids.pop_back();
  ASSERT_FALSE(text_ids.empty());
  ASSERT_GT(want.min_gap, kMinLead) << "the case hinges on a near tie";

  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp),
            stopped ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(s.get())), l.m().tok.decode(text_ids));
  // The audio vectors themselves, so an encoder fault that leaves the greedy text alone shows.
  const auto& gs = *static_cast<gr::GraniteSession*>(s.get());
  ASSERT_EQ(gs.audio.size(), audio.size() * audio[0].size());
  double diff = 0, scale = 1e-12;
  for (size_t r = 0; r < audio.size(); ++r)
    for (size_t c = 0; c < audio[r].size(); ++c) {
      diff = std::max(diff, std::abs(gs.audio[r * audio[r].size() + c] - audio[r][c]));
      scale = std::max(scale, std::abs(audio[r][c]));
    }
  EXPECT_LT(diff / scale, c.type == GGML_TYPE_F32 ? 1e-3 : 2e-2);
  // The cache holds the prompt and the 256 reserved positions, rounded up to a multiple of 256.
  const int32_t need = static_cast<int32_t>(prompt.size()) + 256;
  EXPECT_EQ(gs.kv.n_ctx, (need + 255) / 256 * 256);
}

// One second leaves a partial last attention block and a padded last projector window; the
// third clip fills both exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteVsReference,
    ::testing::Values(RefCase{"f32_chat_captured_layer", GGML_TYPE_F32, true, false, {1}, 16000, 4},
                      RefCase{"f16_plain_tied", GGML_TYPE_F16, false, true, {}, 16000, 2},
                      RefCase{"f32_whole_blocks_and_windows", GGML_TYPE_F32, true, false, {1}, 3840 * 2 - 80, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// On the CPU the encoder's depthwise convolutions are direct steps, not im2col and a product,
// and every Q8_0 weight a run reads goes to the engine's own product.
TEST(Granite, ConvolutionsAndQ8WeightsTakeTheEnginesOwnSteps) {
  fx_::GraniteSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  spec.seed = 5;
  // Widths of whole Q8_0 blocks, so that the encoder's and projector's weights take the type.
  spec.hidden = 32, spec.head_dim = 16, spec.prj_hidden = 32;
  spec.prj_intermediate = 64;
  Loaded l = load(random_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  std::set<const ggml_tensor*> depthwise;
  for (const auto& layer : l.m().w.enc) depthwise.insert(layer.dw_w);
  ASSERT_EQ(depthwise.count(nullptr), 0u);
  SessionPtr s = f32_kv_session(l.model.get());
  auto& sched = static_cast<gr::GraniteSession*>(s.get())->sched;
  const auto clip = synthetic_clip(16000, 6);
  auto rp = run_params();
  auto run = [&] {
    const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
    ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  };
  expect_q8_0_weights_in_own_products(sched, run);
  EXPECT_EQ(im2col_steps_of(sched, depthwise, run), 0);
}

// With dumps on, a run writes the features, the encoder's, the projector's and the prefill's
// dumps under their names, stages and shapes, and the projected audio is the reference's.
TEST(Granite, DumpsEncoderProjectorAndPrefill) {
  bf::test::DumpDir dumps;
  fx_::GraniteSpec spec;
  spec.seed = 4;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(16000, 6);
  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  std::vector<float> stacked;
  int T = 0;
  ASSERT_EQ(gr::compute_stacked_mel(*l.m().frontend, clip.data(), static_cast<int32_t>(clip.size()), 1, stacked, T,
                                    "granite"),
            0);
  const size_t W = static_cast<size_t>(2 * spec.num_mels);
  ref::chat_lm::Seq feats;
  for (int t = 0; t < T; ++t) feats.emplace_back(stacked.begin() + static_cast<long>(t * W), stacked.begin() + static_cast<long>((t + 1) * W));
  const auto audio = ref::granite::audio_embeddings(fx, feats);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(l.m(), nullptr, prefix, suffix), 0);
  const int64_t A = static_cast<int64_t>(audio.size()), P = static_cast<int64_t>(prefix.size() + suffix.size()) + A,
                H = 32, V = static_cast<int64_t>(fx.vocab.pieces.size());
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "encoder", {T, static_cast<int64_t>(W)}},
                                 {"enc.input_linear.out", "encoder", {T, 16}},
                                 {"enc.block.0.out", "encoder", {T, 16}},
                                 {"enc.block.1.out", "encoder", {T, 16}},
                                 {"enc.out", "encoder", {T, 32}},  // block 1 kept beside the last
                                 {"proj.out", "projector", {A, H}},
                                 {"dec.token_emb", "decoder", {P, H}},
                                 {"dec.audio_injected", "decoder", {P, H}},
                                 {"dec.block.0.out", "decoder", {P, H}},
                                 {"dec.block.1.out", "decoder", {P, H}},
                                 {"dec.out_before_head", "decoder", {P, H}},
                                 {"dec.logits_raw", "decoder", {V}}});
  const auto qformer = dumps.read("proj.qformer.out");
  ASSERT_TRUE(qformer.has_value());
  EXPECT_EQ(qformer->stage, "projector");
  EXPECT_EQ(dumps.names().size(), 13u);
  const auto proj = dumps.read("proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), audio.size() * H);
  double diff = 0, scale = 1e-12;
  for (size_t r = 0; r < audio.size(); ++r)
    for (size_t c = 0; c < static_cast<size_t>(H); ++c) {
      diff = std::max(diff, std::abs(proj->values[r * H + c] - audio[r][c]));
      scale = std::max(scale, std::abs(audio[r][c]));
    }
  EXPECT_LT(diff / scale, 1e-3);
}

// What a run leaves for one utterance, compared between single and batched runs.
struct Outcome {
  transcribe_status status = 0;
  std::string full, raw;
  transcribe_timestamp_kind kind = TRANSCRIBE_TIMESTAMPS_NONE;
  std::vector<std::tuple<std::string, int64_t, int64_t>> words, segments;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(transcribe_status st, const transcribe::ResultSet& r) {
  Outcome o;
  o.status = st;
  o.full = r.full_text;
  o.raw = r.raw_text;
  o.kind = r.timestamp_kind;
  for (const auto& w : r.words) o.words.emplace_back(w.text, w.start_ms, w.end_ms);
  for (const auto& g : r.segments) o.segments.emplace_back(g.text, g.start_ms, g.end_ms);
  return o;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << " text \"" << o.full << "\" raw \"" << o.raw << "\"";
}

// Single runs of each clip on a fresh session (the baseline the batch must reproduce).
std::vector<Outcome> single_runs(transcribe_model* model, const std::vector<std::vector<float>>& clips,
                                 const transcribe_run_params& rp) {
  std::vector<Outcome> out;
  for (const auto& c : clips) {
    SessionPtr s = f32_kv_session(model);
    const transcribe_status st = transcribe_run(s.get(), c.data(), static_cast<int32_t>(c.size()), &rp);
    out.push_back(outcome_of(st, s->result));
  }
  return out;
}

transcribe_status run_batch(transcribe_session* s, const std::vector<std::vector<float>>& clips,
                            const transcribe_run_params& rp) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& c : clips) {
    ptrs.push_back(c.empty() ? nullptr : c.data());
    counts.push_back(static_cast<int32_t>(c.size()));
  }
  return s->model->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(clips.size()), &rp);
}

struct BatchCase {
  const char* name;
  ggml_type type;
  bool chat, tie;
  transcribe_timestamp_kind timestamps;
  std::uint64_t seed;
  bool runs_long = false;  // some text runs into the output budget
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class GraniteBatch : public ::testing::TestWithParam<BatchCase> {};

// Clips of different lengths give prompts of different lengths, so the shorter ones are
// padded in the shared prefill and finish at their own step; each must read as its single run.
TEST_P(GraniteBatch, EveryUtteranceReadsAsItsSingleRun) {
  const BatchCase& c = GetParam();
  fx_::GraniteSpec spec;
  spec.matrix_type = c.type;
  spec.chat_template = c.chat;
  spec.tie_word_embeddings = c.tie;
  spec.seed = c.seed;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const std::vector<std::vector<float>> clips = {synthetic_clip(16000, 3), synthetic_clip(6400, 7),
                                                 synthetic_clip(25600, 11)};
  auto rp = run_params();
  rp.timestamps = c.timestamps;
  const auto want = single_runs(l.model.get(), clips, rp);
  bool truncated = false, any_text = false;
  for (const auto& w : want) {
    ASSERT_TRUE(w.status == TRANSCRIBE_OK || w.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << w;
    any_text = any_text || !w.raw.empty();
    truncated = truncated || w.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  }
  ASSERT_TRUE(any_text);
  ASSERT_EQ(truncated, c.runs_long);
  SessionPtr s = f32_kv_session(l.model.get());
  // Twice on one session: the second run reuses the batched cache, which must start clean.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(run_batch(s.get(), clips, rp), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
      const auto& b = s->batch_results[i];
      EXPECT_EQ(outcome_of(b.status, b.result), want[i]) << "utterance " << i << " round " << round;
      EXPECT_EQ(b.result.present, 1);
    }
    EXPECT_EQ(s->truncated != 0, truncated);
  }
  const auto& gs = *static_cast<gr::GraniteSession*>(s.get());
  EXPECT_EQ(gs.kv_batch.n_seq, 3);
  EXPECT_EQ(gs.kv_batch.n_ctx, 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteBatch,
    ::testing::Values(
        // Texts of 192 to 241 bytes, each ended by its own end-of-stream.
        BatchCase{"f32_chat", GGML_TYPE_F32, true, false, TRANSCRIBE_TIMESTAMPS_NONE, 8},
        BatchCase{"f32_word_times", GGML_TYPE_F32, true, false, TRANSCRIBE_TIMESTAMPS_WORD, 8},
        // Two texts end, the third runs into the output budget.
        BatchCase{"f32_ends_and_runs_long", GGML_TYPE_F32, true, false, TRANSCRIBE_TIMESTAMPS_NONE, 3, true},
        BatchCase{"f16_plain_tied", GGML_TYPE_F16, false, true, TRANSCRIBE_TIMESTAMPS_NONE, 3, true},
        // Two utterances whose first token already ends the text.
        BatchCase{"f16_first_token_ends", GGML_TYPE_F16, false, true, TRANSCRIBE_TIMESTAMPS_NONE, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A batch's shared steps, its output head's among them, hand the engine's products its Q8_0
// weights as a single run does, and each utterance still reads as its single run.
TEST(GraniteBatchRun, Q8WeightsRunThroughTheEnginesOwnProducts) {
  fx_::GraniteSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  spec.seed = 8;
  Loaded l = load(random_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  const std::vector<std::vector<float>> clips = {synthetic_clip(16000, 3), synthetic_clip(6400, 7),
                                                 synthetic_clip(25600, 11)};
  auto rp = run_params();
  const auto want = single_runs(l.model.get(), clips, rp);
  SessionPtr s = f32_kv_session(l.model.get());
  ASSERT_EQ(run_batch(s.get(), clips, rp), TRANSCRIBE_OK);
  const WeightReaders seen = q8_0_readers(static_cast<gr::GraniteSession*>(s.get())->sched,
                                        [&] { ASSERT_EQ(run_batch(s.get(), clips, rp), TRANSCRIBE_OK); });
  EXPECT_GT(seen.all, 10);
  EXPECT_EQ(seen.ggml_products, 0);
  ASSERT_EQ(s->batch_results.size(), clips.size());
  for (size_t i = 0; i < clips.size(); ++i)
    EXPECT_EQ(outcome_of(s->batch_results[i].status, s->batch_results[i].result), want[i]) << "utterance " << i;
}

// Refusals of the whole batch and of single utterances, each with its status and message; the
// other utterances of a batch still read as their single runs.
TEST(GraniteBatchRun, RefusesWithTheStatusOfEachUtterance) {
  fx_::GraniteSpec spec;
  spec.seed = 4;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const std::vector<std::vector<float>> clips = {synthetic_clip(6400, 7), synthetic_clip(25600, 11)};
  auto rp = run_params();
  const auto want = single_runs(l.model.get(), clips, rp);
  SessionPtr s = f32_kv_session(l.model.get());
  const auto* ops = l.model->ops;
  const float* ptrs[2] = {clips[0].data(), clips[1].data()};
  const int32_t counts[2] = {6400, 25600};
  EXPECT_EQ(ops->run_batch(s.get(), ptrs, counts, 0, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ops->run_batch(s.get(), nullptr, counts, 2, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ops->run_batch(s.get(), ptrs, nullptr, 2, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  {
    PlogCapture log;
    auto translate = run_params();
    translate.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(ops->run_batch(s.get(), ptrs, counts, 2, &translate), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), "granite: translate task requires --target-language");
  }
  // An utterance without audio gets 1, the others their text.
  ASSERT_EQ(run_batch(s.get(), {clips[0], {}, clips[1]}, rp), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(outcome_of(s->batch_results[0].status, s->batch_results[0].result), want[0]);
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s->batch_results[1].result.full_text, "");
  EXPECT_EQ(outcome_of(s->batch_results[2].status, s->batch_results[2].result), want[1]);
  // Audio too short for two feature frames fails as its single run does.
  const std::vector<float> tiny = synthetic_clip(200, 5);
  const auto tiny_want = single_runs(l.model.get(), {tiny}, rp);
  ASSERT_NE(tiny_want[0].status, TRANSCRIBE_OK);
  ASSERT_EQ(run_batch(s.get(), {clips[0], tiny, clips[1]}, rp), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(s->batch_results[1].status, tiny_want[0].status);
  EXPECT_EQ(outcome_of(s->batch_results[2].status, s->batch_results[2].result), want[1]);

  // A context that holds the short prompt and its output but not the long one: the long
  // utterance is refused alone with 17.
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(l.m(), &rp, prefix, suffix), 0);
  SessionPtr probe = f32_kv_session(l.model.get());
  ASSERT_EQ(transcribe_run(probe.get(), clips[1].data(), static_cast<int32_t>(clips[1].size()), &rp), want[1].status);
  const int n_long = static_cast<gr::GraniteSession*>(probe.get())->n_audio;
  ASSERT_EQ(transcribe_run(probe.get(), clips[0].data(), static_cast<int32_t>(clips[0].size()), &rp), want[0].status);
  const int n_short = static_cast<gr::GraniteSession*>(probe.get())->n_audio;
  ASSERT_LT(n_short, n_long);
  const int text = static_cast<int>(prefix.size() + suffix.size());
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_precision = TRANSCRIBE_KV_F32;
  sp.n_ctx = text + n_short + 256;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &raw), 0);
  SessionPtr tight(raw);
  PlogCapture log;
  ASSERT_EQ(run_batch(tight.get(), clips, rp), TRANSCRIBE_OK);
  ASSERT_EQ(tight->batch_results.size(), 2u);
  EXPECT_EQ(outcome_of(tight->batch_results[0].status, tight->batch_results[0].result), want[0]);
  EXPECT_EQ(tight->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  ASSERT_FALSE(log.errors().empty());
  const std::string need = std::to_string(text + n_long + 256);
  EXPECT_EQ(log.errors().back(),
            "granite run_batch: utterance 1 input too long — " + std::to_string(n_long) + " audio + " +
                std::to_string(text) + " prompt tokens leave no room for output within the " +
                std::to_string(sp.n_ctx) + "-token context (need " + need +
                "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it.");
  // Every utterance refused: all results empty with their status, and still 0 for the call.
  ASSERT_EQ(run_batch(tight.get(), {clips[1], clips[1]}, rp), TRANSCRIBE_OK);
  ASSERT_EQ(tight->batch_results.size(), 2u);
  for (const auto& b : tight->batch_results) EXPECT_EQ(b.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

// The batched graphs are built only with flash attention and a cache of exactly their batch
// that holds their positions.
TEST(GraniteBatchRun, BatchedGraphsRefuseWhatTheyCannotRun) {
  Loaded l = load(fx_::make_granite_fixture(fx_::GraniteSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto& m = l.m();
  transcribe::causal_lm::KvCache cache;
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(cache, m.backends.primary, 64, m.hp.dec_n_kv_heads,
                                                      m.hp.dec_head_dim, m.hp.dec_n_layers, 2, 0));
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(gr::build_prefill_graph_batched(ctx, m, cache, 64, 10, 2, true).graph, nullptr);
  EXPECT_NE(gr::build_step_graph_batched(ctx, m, cache, 64, 2, true).graph, nullptr);
  struct Prefill {
    int T, A, B;
    bool flash;
  };
  for (const Prefill& c : {Prefill{64, 10, 2, false}, Prefill{65, 10, 2, true}, Prefill{64, 10, 3, true},
                           Prefill{0, 0, 2, true}, Prefill{8, 9, 2, true}}) {
    PlogCapture log;
    EXPECT_EQ(gr::build_prefill_graph_batched(ctx, m, cache, c.T, c.A, c.B, c.flash).graph, nullptr) << c.T;
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), "granite prefill(batched): invalid arg");
  }
  struct Step {
    int n_kv, B;
    bool flash;
  };
  for (const Step& c : {Step{64, 2, false}, Step{65, 2, true}, Step{64, 1, true}, Step{0, 2, true}}) {
    PlogCapture log;
    EXPECT_EQ(gr::build_step_graph_batched(ctx, m, cache, c.n_kv, c.B, c.flash).graph, nullptr) << c.n_kv;
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), "granite step(batched): invalid arg");
  }
  ggml_free(ctx);
  cache.reset();
}

struct AbortAt {
  int calls = 0, at = 0;
  static bool ask(void* user) {
    auto* a = static_cast<AbortAt*>(user);
    return ++a->calls >= a->at;
  }
};

// A cancel asked while the batch encodes and one asked between decode steps both end the
// batch with 13 and the aborted flag, and leave no results.
TEST(GraniteBatchRun, AbortStopsTheBatchWhileEncodingAndWhileDecoding) {
  fx_::GraniteSpec spec;
  spec.seed = 4;
  Loaded l = load(random_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  const std::vector<std::vector<float>> clips = {synthetic_clip(16000, 3), synthetic_clip(6400, 7),
                                                 synthetic_clip(25600, 11)};
  auto rp = run_params();
  // Calls 1-3 come before each utterance's encoding, the rest before each decode step.
  for (int at : {2, 5}) {
    SessionPtr s = f32_kv_session(l.model.get());
    AbortAt hook{0, at};
    s->abort_callback = &AbortAt::ask;
    s->abort_user = &hook;
    EXPECT_EQ(run_batch(s.get(), clips, rp), TRANSCRIBE_ERR_ABORTED) << at;
    EXPECT_EQ(hook.calls, at);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_TRUE(s->batch_results.empty());
  }
}

// One utterance, or a session without flash attention, takes the utterances one by one; a
// truncated one keeps its text beside 18, as its single run does.
TEST(GraniteBatchRun, SequentialPathKeepsEachRunsResult) {
  fx_::GraniteSpec spec;
  spec.seed = 1;
  Loaded l = load(fx_::make_granite_fixture(spec));
  ASSERT_NE(l.model, nullptr) << l.status;
  const std::vector<std::vector<float>> clips = {synthetic_clip(16000, 3), synthetic_clip(6400, 7)};
  auto rp = run_params();
  const auto want = single_runs(l.model.get(), clips, rp);
  ASSERT_EQ(want[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << "the case needs a text that runs into the budget";
  SessionPtr s = f32_kv_session(l.model.get());
  static_cast<gr::GraniteSession*>(s.get())->dec_flash = false;
  ASSERT_EQ(run_batch(s.get(), {clips[0], {}, clips[1]}, rp), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(outcome_of(s->batch_results[0].status, s->batch_results[0].result), want[0]);
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(outcome_of(s->batch_results[2].status, s->batch_results[2].result), want[1]);
  SessionPtr one = f32_kv_session(l.model.get());
  ASSERT_EQ(run_batch(one.get(), {clips[0]}, rp), TRANSCRIBE_OK);
  ASSERT_EQ(one->batch_results.size(), 1u);
  EXPECT_EQ(outcome_of(one->batch_results[0].status, one->batch_results[0].result), want[0]);
  EXPECT_FALSE(static_cast<gr::GraniteSession*>(one.get())->kv_batch.k != nullptr);
}

TEST(Granite, HostTablesOfTheEncoder) {
  EXPECT_EQ(gr::make_attention_dists(2, 5), (std::vector<int32_t>{5, 4, 6, 5}));
  const auto m = gr::make_last_block_mask(3, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m[static_cast<size_t>(i * 3)], 0.0f);
    EXPECT_TRUE(std::isinf(m[static_cast<size_t>(i * 3 + 1)]) && std::isinf(m[static_cast<size_t>(i * 3 + 2)]));
  }
  EXPECT_EQ(gr::make_last_block_mask(3, 3), std::vector<float>(9, 0.0f));
}

TEST(Granite, WordTimestampsParse) {
  struct Case {
    std::string text;
    int64_t duration;
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
  };
  const Case cases[] = {
      {"hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}},
      // A lower tag than the one before wraps by 100 s.
      {"a [T:990] b [T:5]", 20000, {{"a", 0, 9900}, {"b", 9900, 10050}}},
      // The word after the last tag ends at the duration or, when later, at the last tag.
      {"a [T:50] tail", 2000, {{"a", 0, 500}, {"tail", 500, 2000}}},
      {"a [T:50] tail", 100, {{"a", 0, 500}, {"tail", 500, 500}}},
      // "_" and empty words are dropped but move the next word's start.
      {"_ [T:10] [T:20] x [T:30]", 1000, {{"x", 200, 300}}},
      // No complete tag: one word holding the whole text.
      {"  just [T: text  ", 700, {{"just [T: text", 0, 700}}},
      {"[T: 12 ]spaced", 900, {{"spaced", 120, 900}}},
  };
  for (const Case& c : cases) {
    std::string clean;
    std::vector<transcribe::Word> words;
    std::vector<transcribe::Segment> segs;
    EXPECT_EQ(gr::parse_word_timestamps(c.text, c.duration, clean, words, segs), !c.words.empty()) << c.text;
    ASSERT_EQ(words.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].start_ms, std::get<1>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].end_ms, std::get<2>(c.words[i])) << c.text;
    }
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].n_words, static_cast<int32_t>(words.size()));
  }
  std::string clean;
  std::vector<transcribe::Word> words;
  std::vector<transcribe::Segment> segs;
  EXPECT_FALSE(gr::parse_word_timestamps("  _ ", 500, clean, words, segs));
  EXPECT_TRUE(segs.empty());
}

TEST(Granite, SpeakerTurnsParse) {
  std::vector<transcribe::Segment> segs;
  std::vector<transcribe::SpeakerSegment> spk;
  std::string full;
  EXPECT_FALSE(gr::parse_speaker_turns("no tags [Speaker x] here", segs, spk, full));
  ASSERT_TRUE(gr::parse_speaker_turns("intro [Speaker 1]: hi there [Speaker 0] stays [Speaker 2]:yo", segs, spk, full));
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "intro");
  EXPECT_EQ(segs[0].speaker, 0);
  EXPECT_EQ(segs[1].text, "hi there [Speaker 0] stays");
  EXPECT_EQ(segs[1].speaker, 1);
  EXPECT_EQ(segs[2].text, "yo");
  EXPECT_EQ(segs[2].speaker, 2);
  ASSERT_EQ(spk.size(), 2u);
  EXPECT_EQ(spk[0].speaker, 1);
  EXPECT_TRUE(std::isnan(spk[0].score));
  EXPECT_EQ(full, "intro hi there [Speaker 0] stays yo");
  // Digits that overflow or run to the end are text.
  EXPECT_FALSE(gr::parse_speaker_turns("[Speaker 99999999999] a [Speaker 3", segs, spk, full));
}

TEST(Granite, PromptTasksAndRunChecks) {
  Loaded l = load(fx_::make_granite_fixture(fx_::GraniteSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto& m = l.m();
  // Windows of 6 frames give 3 tokens each, a frame being two hops; 64 positions for the prompt.
  expect_context_budget(m, 2048, 64, 6.0 / 3.0 * 2.0 * m.hp.fe_hop_length * 1000.0 / m.hp.fe_sample_rate,
                        int64_t{2} * 8 * 2 * 2, 3 * 6.0 / 3.0 * 2.0 * m.hp.fe_hop_length * 1000.0 / m.hp.fe_sample_rate);
  auto rp = run_params();
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(m, &rp, prefix, suffix), 0);
  EXPECT_EQ(m.tok.decode(prefix),
            "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
            "professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
  EXPECT_EQ(m.tok.decode(suffix), "can you transcribe the speech into a written format?<|end_of_text|>\n"
                                  "<|start_of_role|>assistant<|end_of_role|>");
  rp.task = TRANSCRIBE_TASK_TRANSLATE;
  rp.target_language = "ZH-CN";
  ASSERT_EQ(gr::build_prompt(m, &rp, prefix, suffix), 0);
  EXPECT_EQ(m.tok.decode(suffix).substr(0, 40), "can you translate the speech into Mandar");
  rp.target_language = "ko";
  PlogCapture log;
  EXPECT_EQ(gr::build_prompt(m, &rp, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(log.errors().back(), "granite: target_language 'ko' is not advertised");
  rp = run_params();
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  rp.diarize = TRANSCRIBE_CONTROL_ON;
  EXPECT_EQ(gr::build_prompt(m, &rp, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // validate_run, through the C interface: diarization excludes translation and word times.
  SessionPtr s = new_session(l.model.get());
  const auto clip = synthetic_clip(4000, 1);
  auto bad = run_params();
  bad.diarize = TRANSCRIBE_CONTROL_ON;
  bad.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &bad),
            TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_EQ(gr::validate_run(s.get(), &bad), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  bad.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  bad.task = TRANSCRIBE_TASK_TRANSLATE;
  EXPECT_EQ(gr::validate_run(s.get(), &bad), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // Without a chat template the plain form is used.
  fx_::GraniteSpec plain;
  plain.chat_template = false;
  Loaded p = load(fx_::make_granite_fixture(plain));
  ASSERT_NE(p.model, nullptr);
  ASSERT_EQ(gr::build_prompt(p.m(), nullptr, prefix, suffix), 0);
  EXPECT_EQ(p.m().tok.decode(prefix), "USER: ");
  EXPECT_EQ(p.m().tok.decode(suffix), "can you transcribe the speech into a written format?\n ASSISTANT:");
}

TEST(Granite, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const auto fx = fx_::make_granite_fixture(fx_::GraniteSpec{});
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr);
  expect_weights_held_once(fx, l.m().weights, l.m().packed_ffn);
  for (const auto& layer : l.m().w.dec) expect_packed_in_place(layer.gate, layer.up, layer.gate_up);
}

TEST(Granite, LoadRefusesFilesItCannotRun) {
  const auto fx = fx_::make_granite_fixture(fx_::GraniteSpec{});
  auto arr = [](std::vector<int32_t> v) {
    return [v](gguf_context* g) {
      gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, v.data(), v.size());
    };
  };
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  struct Case {
    std::function<void(gguf_context*)> edit;
    std::string message;
  };
  const Case cases[] = {
      {arr({0}), "granite: cat_hidden_layers entry 0 names no encoder block (entries count blocks from 1)"},
      {arr({2}), "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {arr({1, 1}), "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) "
                    "= 48"},
      {u32("stt.granite.window_size", 4),
       "granite: window_size (4) / downsample_rate (2) must give a positive multiple of 3 queries (windows of at most 4096 frames)"},
      {u32("stt.granite.downsample_rate", 0),
       "granite: window_size (6) / downsample_rate (0) must give a positive multiple of 3 queries (windows of at most 4096 frames)"},
      {u32("stt.granite.encoder.context_size", 9), "granite: context_size (9) > max_pos_emb (8)"},
      {[](gguf_context* g) { gguf_set_val_f32(g, "stt.granite.decoder.residual_multiplier", 0.0f); },
       "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.3, residual=0)"},
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", "per_feature"); },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
  };
  for (const Case& c : cases) {
    PlogCapture log;
    Loaded l = load(fx, c.edit);
    EXPECT_EQ(l.model, nullptr) << c.message;
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty()) << c.message;
    EXPECT_EQ(log.errors().back(), c.message);
  }
  // Word times and speakers are advertised only when the file says so.
  fx_::GraniteSpec quiet;
  quiet.word_timestamps = false;
  quiet.speaker_diarization = false;
  Loaded l = load(fx_::make_granite_fixture(quiet));
  ASSERT_NE(l.model, nullptr);
  EXPECT_EQ(l.m().caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(l.m().features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION), 0u);
}

}  // namespace
