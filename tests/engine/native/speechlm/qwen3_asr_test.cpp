// qwen3_asr on tiny synthetic files: a rigged decoder prints its chosen answer, a random model
// matches the double-precision reference (encoder vectors and greedy text), and the load and
// run refuse what they must with their exact messages.
#include <cmath>
#include <regex>
#include <sstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "engine/native/speechlm/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::Qwen3AsrFixture;
using bf::fixtures::Qwen3AsrSpec;
using transcribe::qwen3_asr::QwenAsrModel;
using transcribe::qwen3_asr::QwenAsrSession;
namespace ref = bf::reference::speechlm;

ModelPtr load(const Qwen3AsrFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::qwen3_asr::register_qwen3_asr_arch();
  const std::string path = temp_model_path("q3_" + stem);
  EXPECT_TRUE(bf::fixtures::write_qwen3_asr_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

transcribe_status run(transcribe_session* s, const std::vector<float>& pcm, const char* language = nullptr) {
  auto rp = run_params();
  rp.language = language;
  return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

ref::Frames mel_of(const QwenAsrModel& m, const std::vector<float>& pcm) {
  std::vector<float> mel;
  int nm = 0, nf = 0;
  EXPECT_FALSE(m.frontend->compute(pcm.data(), pcm.size(), mel, nm, nf, 1));
  ref::Frames out(static_cast<size_t>(nf), ref::Vec(static_cast<size_t>(nm)));
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < nf; ++t) out[t][j] = mel[static_cast<size_t>(j) * nf + t];
  return out;
}

TEST(Qwen3Asr, RiggedModelAnswersItsSentenceAndNamesTheLanguage) {
  ModelPtr m = load(bf::fixtures::rigged_qwen3_asr(), "rigged");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(4000, 1);
  ASSERT_EQ(run(s.get(), clip), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(s->result.raw_text, "language English<asr_text>the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(s->result.language, "en");
  ASSERT_EQ(s->result.segments.size(), 1u);
  EXPECT_EQ(s->result.segments[0].end_ms, 250);
  // A named language ends the prompt with its hint: the whole answer is the transcript.
  ASSERT_EQ(run(s.get(), clip, "en"), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(s->result.language, "");
  PlogCapture log;
  EXPECT_EQ(run(s.get(), clip, "xx"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(log.errors().back(), "qwen3_asr: no canonical publisher name for language=\"xx\"");
}

TEST(Qwen3Asr, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const Qwen3AsrFixture fx = bf::fixtures::rigged_qwen3_asr();
  ModelPtr m = load(fx, "held_once");
  ASSERT_NE(m, nullptr);
  const auto& qm = *static_cast<const QwenAsrModel*>(m.get());
  expect_weights_held_once(fx, qm.weights, qm.packed);
  for (size_t i = 0; i < qm.w.dec.layers.size(); ++i)
    expect_packed_in_place(qm.w.dec.gate[i], qm.w.dec.up[i], qm.w.dec.layers[i].gate_up);
  // The packed pair is all the decoder needs.
  SessionPtr s = new_session(m.get(), 1);
  ASSERT_EQ(run(s.get(), synthetic_clip(4000, 1)), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
}

struct Case {
  const char* name;
  ggml_type type;
  bool flash;
  double tol;
};

class Qwen3AsrVsReference : public ::testing::TestWithParam<Case> {};

TEST_P(Qwen3AsrVsReference, EncoderVectorsAndGreedyTextMatch) {
  const Case c = GetParam();
  Qwen3AsrSpec spec;
  spec.matrix_type = c.type;
  spec.seed = 7;
  Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(spec);
  if (c.flash) setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
  ModelPtr m = load(fx, c.name);
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  unsetenv("TRANSCRIBE_FORCE_FLASH");
  const auto clip = synthetic_clip(5300, 3);  // 165 frames: 10 full chunks and one of 5
  const transcribe_status st = run(s.get(), clip);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;

  auto& qm = *static_cast<QwenAsrModel*>(m.get());
  const ref::Frames enc = ref::qwen3_asr_encode(fx, mel_of(qm, clip));
  const auto& got = static_cast<QwenAsrSession*>(s.get())->enc_out;
  ASSERT_EQ(got.size(), enc.size() * enc[0].size());
  ASSERT_EQ(enc.size(), 21u);
  double worst = 0;
  for (size_t t = 0; t < enc.size(); ++t)
    for (size_t k = 0; k < enc[t].size(); ++k) worst = std::max(worst, std::abs(enc[t][k] - got[t * enc[t].size() + k]));
  EXPECT_LT(worst, c.tol);

  // The decoder over the same prompt, fed the reference's own encoder vectors.
  ref::Decoder dec(fx, spec.lm, static_cast<int>(fx.pieces.size()));
  const auto prompt = transcribe::qwen3_asr::build_prompt(qm.hp, qm.chat_ids, static_cast<int32_t>(enc.size()), nullptr);
  ref::Frames rows;
  for (size_t i = 0; i < prompt.ids.size(); ++i) {
    const int a = static_cast<int>(i) - prompt.audio_start;
    rows.push_back(a >= 0 && a < prompt.n_audio ? enc[static_cast<size_t>(a)] : dec.embed(prompt.ids[i]));
  }
  std::vector<int> ids = ref::greedy(dec, rows, fx.eos, 24);
  if (ids.back() == fx.eos) ids.pop_back();
  const std::string want = ref::byte_level_text(fx.pieces, ids);
  ASSERT_GE(want.size(), 12u);
  EXPECT_EQ(s->result.raw_text.substr(0, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(Types, Qwen3AsrVsReference,
                         ::testing::Values(Case{"f32", GGML_TYPE_F32, false, 2e-4}, Case{"f32_flash", GGML_TYPE_F32, true, 2e-2},
                                           Case{"f16", GGML_TYPE_F16, false, 2e-2}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the CPU every Q8_0 weight of the audio encoder (shared with voxtral and moss) and of the
// language model goes to the engine's own products, not ggml's.
TEST(Qwen3Asr, Q8WeightsRunThroughTheEnginesOwnProducts) {
  Qwen3AsrSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  spec.seed = 7;
  ModelPtr m = load(bf::fixtures::make_qwen3_asr_fixture(spec), "own_products");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(5300, 3);
  expect_q8_0_weights_in_own_products(static_cast<QwenAsrSession*>(s.get())->sched, [&] { run(s.get(), clip); });
}

// The token steps attend to the filled cache rows rounded up, a graph widened as the decode
// passes each bound: a prompt of 60 tokens and 24 steps cross the first bound (64) and the
// tokens stay the reference decoder's through it, with and without flash attention.
TEST(Qwen3Asr, TokenStepsWidenTheirWindowAndKeepTheReferenceTokens) {
  namespace sl = transcribe::speechlm;
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    Qwen3AsrSpec spec;
    spec.seed = 11;
    const Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(spec);
    setenv(flash ? "TRANSCRIBE_FORCE_FLASH" : "TRANSCRIBE_NO_FLASH", "1", 1);
    ModelPtr m = load(fx, flash ? "window_flash" : "window");
    ASSERT_NE(m, nullptr);
    SessionPtr sp = new_session(m.get(), 2);
    unsetenv("TRANSCRIBE_FORCE_FLASH");
    unsetenv("TRANSCRIBE_NO_FLASH");
    auto& s = *static_cast<QwenAsrSession*>(sp.get());
    auto& qm = s.qmodel();
    const auto& d = qm.hp.dec;
    ASSERT_EQ(s.dec_flash, flash);

    const int32_t T = 60, steps = 24;
    std::vector<int32_t> ids(T);
    for (int32_t i = 0; i < T; ++i) ids[static_cast<size_t>(i)] = (i * 37 + 5) % d.vocab;
    ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, qm.backends.primary, 1024, d.n_kv_heads, d.head_dim, d.n_layers, 1));
    ASSERT_TRUE(sl::new_context(s.compute_ctx, 16u << 20, "test: prefill context"));
    sl::PrefillSpec ps;
    ps.T = T;
    ps.prefix = T;
    ps.flash = s.dec_flash;
    const sl::PrefillGraph pg = sl::build_prefill_graph(s.compute_ctx, qm.w.dec, d, s.kv, ps, "test");
    ASSERT_NE(pg.graph, nullptr);
    ASSERT_TRUE(sl::ensure_scheduler(s.sched, qm.backends, "test: scheduler"));
    ASSERT_TRUE(sl::alloc_graph(s.sched, pg.graph, "test: prefill graph"));
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto mask = sl::causal_mask(T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    s.kv.n_past = static_cast<uint32_t>(T);
    std::vector<int32_t> tokens = {sl::argmax(sl::read_f32(pg.logits).data(), d.vocab)};

    const sl::StepBuilder inner = sl::step_builder(s.compute_ctx, 8u << 20, s.sched, qm.w.dec, d, s.kv, s.dec_flash,
                                                   "test", "test: step context", "test: step graph");
    // Each step's logits: read before the next step's inputs, or before a wider graph replaces
    // the one that holds them.
    std::vector<int32_t> windows;
    std::vector<std::vector<float>> logits;
    const sl::StepGraph* current = nullptr;
    bool read = true;
    auto keep = [&] {
      if (!read && current != nullptr) logits.push_back(sl::read_f32(current->logits));
      read = true;
    };
    const sl::StepBuilder build = [&](int32_t n_kv, sl::StepGraph& g) {
      keep();
      windows.push_back(n_kv);
      current = &g;
      const transcribe_status st = inner(n_kv, g);
      // Every step of the graph is a meeting of all the threads: with flash attention the
      // step copies nothing (its keys and values go to the cache as they are).
      if (st == TRANSCRIBE_OK && flash) {
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
          EXPECT_NE(ggml_graph_node(g.graph, i)->op, GGML_OP_CONT) << ggml_graph_node(g.graph, i)->name;
        }
      }
      return st;
    };
    const auto per_step = [&](int32_t) {
      keep();
      read = false;
    };
    sl::GreedySpec gs;
    gs.first_position = T;
    gs.max_n_kv = 1024;
    gs.budget = steps + 1;
    gs.eos = -1;
    gs.open_through = T;
    gs.compute_failure = "test: step compute failed (%d)";
    sl::GreedyResult gr;
    ASSERT_EQ(sl::greedy_decode(&s, s.sched, build, gs, tokens, gr, per_step), TRANSCRIBE_OK);
    EXPECT_EQ(gr.steps, steps);
    EXPECT_EQ(windows, (std::vector<int32_t>{64, 128}));
    ASSERT_EQ(logits.size(), static_cast<size_t>(steps - 1));  // all but the last step's

    // The reference decoder fed the same tokens: its logits at every position, and its own
    // greedy choice.
    ref::Decoder dec(fx, spec.lm, static_cast<int>(fx.pieces.size()));
    for (const int32_t id : ids) dec.feed(dec.embed(id));
    double worst = 0, scale = 0;
    for (size_t k = 0; k < logits.size(); ++k) {
      const ref::Vec want = dec.feed(dec.embed(tokens[k]));
      ASSERT_EQ(logits[k].size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        worst = std::max(worst, std::abs(want[j] - logits[k][j]));
        scale = std::max(scale, std::abs(want[j]));
      }
      EXPECT_EQ(tokens[k + 1], static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin()))
          << "step " << k;
    }
    EXPECT_LT(worst, (flash ? 2e-2 : 1e-3) * scale) << "largest logit " << scale;
  }
}

// A prompt's attention over the F16 cache with heads a multiple of 16 wide takes our own step
// for many queries (narrower heads keep ggml's flash attention): the logits at every position
// of a prompt longer than one of its query blocks and one of its key blocks are the reference
// decoder's, at each thread count.
TEST(Qwen3Asr, PromptOfWideHeadsMatchesTheReferenceAtEveryPosition) {
  namespace sl = transcribe::speechlm;
  Qwen3AsrSpec spec;
  spec.seed = 13;
  spec.lm.head_dim = 16;
  const Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(spec);
  ModelPtr m = load(fx, "wide_heads");
  ASSERT_NE(m, nullptr);
  const int32_t T = 90;
  std::vector<int32_t> ids(T);
  for (int32_t i = 0; i < T; ++i) ids[static_cast<size_t>(i)] = (i * 29 + 3) % static_cast<int32_t>(fx.pieces.size());
  ref::Decoder dec(fx, spec.lm, static_cast<int>(fx.pieces.size()));
  std::vector<ref::Vec> want;
  for (const int32_t id : ids) want.push_back(dec.feed(dec.embed(id)));
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    SessionPtr sp = new_session(m.get(), threads);
    auto& s = *static_cast<QwenAsrSession*>(sp.get());
    auto& qm = s.qmodel();
    const auto& d = qm.hp.dec;
    ASSERT_TRUE(s.dec_flash);
    ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, qm.backends.primary, 128, d.n_kv_heads, d.head_dim, d.n_layers, 1));
    ASSERT_TRUE(sl::new_context(s.compute_ctx, 16u << 20, "test: prefill context"));
    sl::PrefillSpec ps;
    ps.T = T;
    ps.prefix = T;
    ps.flash = true;
    ps.all_logits = true;
    const sl::PrefillGraph pg = sl::build_prefill_graph(s.compute_ctx, qm.w.dec, d, s.kv, ps, "test");
    ASSERT_NE(pg.graph, nullptr);
    int attention = 0;
    for (int i = 0; i < ggml_graph_n_nodes(pg.graph); ++i) {
      const ggml_tensor* n = ggml_graph_node(pg.graph, i);
      EXPECT_NE(n->op, GGML_OP_FLASH_ATTN_EXT);
      attention += n->op == GGML_OP_CUSTOM && n->src[3] == pg.mask;
    }
    EXPECT_EQ(attention, d.n_layers);
    ASSERT_TRUE(sl::ensure_scheduler(s.sched, qm.backends, "test: scheduler"));
    ASSERT_TRUE(sl::alloc_graph(s.sched, pg.graph, "test: prefill graph"));
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto mask = sl::causal_mask(T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe::apply_thread_count(s.sched, threads);
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> got = sl::read_f32(pg.logits);
    const size_t V = want[0].size();
    ASSERT_EQ(got.size(), V * static_cast<size_t>(T));
    double worst = 0, scale = 0;
    for (int32_t i = 0; i < T; ++i)
      for (size_t j = 0; j < V; ++j) {
        worst = std::max(worst, std::abs(want[static_cast<size_t>(i)][j] - got[static_cast<size_t>(i) * V + j]));
        scale = std::max(scale, std::abs(want[static_cast<size_t>(i)][j]));
      }
    EXPECT_LT(worst, 2e-3 * scale) << "largest logit " << scale;
  }
}

// With dumps on, a run writes the encoder's and the prefill's taps under their names, stages
// and shapes; the projector's output is the reference encoder's, and the prefill's logits
// are what the reference decoder gives after the same prompt rows.
TEST(Qwen3Asr, DumpsEncoderAndPrefillTaps) {
  bf::test::DumpDir dumps;
  Qwen3AsrSpec spec;
  spec.seed = 7;
  Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(spec);
  ModelPtr m = load(fx, "dumps");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(5300, 3);
  const transcribe_status st = run(s.get(), clip);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  auto& qm = *static_cast<QwenAsrModel*>(m.get());
  const ref::Frames mel = mel_of(qm, clip);
  const auto t = transcribe::qwen3_asr::compute_encoder_timing(static_cast<int32_t>(mel.size()), qm.hp);
  const auto prompt = transcribe::qwen3_asr::build_prompt(qm.hp, qm.chat_ids, t.T_enc, nullptr);
  const int64_t F = static_cast<int64_t>(mel.size()), E = t.T_enc, D = 16, M = 16, H = 32,
                P = static_cast<int64_t>(prompt.ids.size()), V = static_cast<int64_t>(fx.pieces.size());
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "frontend.mel.norm", {M, F}},
                                 {"enc.subsample.out", "enc", {int64_t{t.tokens_per_chunk} * t.n_chunks, D}},
                                 {"enc.pos_add.out", "enc", {E, D}},
                                 {"enc.block.0.out", "enc", {E, D}},
                                 {"enc.block.1.out", "enc", {E, D}},
                                 {"enc.ln_post.out", "enc", {E, D}},
                                 {"enc.proj.out", "enc", {E, H}},
                                 {"dec.token_emb", "dec", {P, H}},
                                 {"dec.audio_injected", "dec", {P, H}},
                                 {"dec.block.0.out", "dec", {P, H}},
                                 {"dec.block.1.out", "dec", {P, H}},
                                 {"dec.out_before_head", "dec", {P, H}},
                                 {"dec.logits_raw", "dec", {V}}});
  EXPECT_EQ(dumps.names().size(), 13u);
  const ref::Frames enc = ref::qwen3_asr_encode(fx, mel);
  const auto proj = dumps.read("enc.proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), enc.size() * enc[0].size());
  double worst = 0;
  for (size_t i = 0; i < enc.size(); ++i)
    for (size_t k = 0; k < enc[i].size(); ++k) worst = std::max(worst, std::abs(enc[i][k] - proj->values[i * enc[i].size() + k]));
  EXPECT_LT(worst, 2e-4);
  ref::Decoder dec(fx, spec.lm, static_cast<int>(V));
  ref::Vec logits;
  for (size_t i = 0; i < prompt.ids.size(); ++i) {
    const int a = static_cast<int>(i) - prompt.audio_start;
    logits = dec.feed(a >= 0 && a < prompt.n_audio ? enc[static_cast<size_t>(a)] : dec.embed(prompt.ids[i]));
  }
  const auto raw = dumps.read("dec.logits_raw");
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->values.size(), logits.size());
  worst = 0;
  for (size_t k = 0; k < logits.size(); ++k) worst = std::max(worst, std::abs(logits[k] - raw->values[k]));
  EXPECT_LT(worst, 2e-2);  // the cache holds K and V in F16
}

// With TRANSCRIBE_PERF_DEBUG a run logs its breakdown as one message in the report's line
// formats, the sum line adding up the stage lines; the text is the run's without it.
TEST(Qwen3Asr, PerfDebugLogsTheBreakdown) {
  ModelPtr m = load(bf::fixtures::rigged_qwen3_asr(), "perf");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(4000, 1);
  ASSERT_EQ(run(s.get(), clip), 0);
  const std::string text = s->result.full_text;
  ::setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  PlogCapture log;
  const transcribe_status st = run(s.get(), clip);
  ::unsetenv("TRANSCRIBE_PERF_DEBUG");
  ASSERT_EQ(st, 0);
  EXPECT_EQ(s->result.full_text, text);
  std::vector<std::string> reports;
  for (const auto& l : log.at(TRANSCRIBE_LOG_DEBUG))
    if (l.rfind("qwen3_asr perf breakdown:", 0) == 0) reports.push_back(l);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> lines;
  std::stringstream in(reports[0]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string t = R"( *(\d+\.\d\d) ms)", per = R"(  \((\d+\.\d\d\d) ms/step\))";
  const std::vector<std::string> want = {
      R"(qwen3_asr perf breakdown:)",
      "  mel             " + t,
      "  enc_build       " + t + R"(  \(graph \+ sched \+ uploads\))",
      "  enc_compute     " + t,
      "  enc_d2h         " + t + R"(  \([1-9]\d* floats\))",
      "  prefill_build   " + t + R"(  \(kv_init \+ prompt \+ graph \+ sched \+ uploads\))",
      "  prefill_compute " + t + R"(  \(T_prompt=[1-9]\d*\))",
      "  prefill_logits  " + t + R"(  \(readback \+ argmax, vocab=[1-9]\d*\))",
      "  step_loop       " + t + R"(  \(([1-9]\d*) steps, (\d+\.\d\d) ms/step\))",
      R"(    ctx_reset        0\.00 ms  \(0\.000 ms/step\))",
      "    graph_build " + t + per,
      R"(    sched_alloc      0\.00 ms  \(0\.000 ms/step\))",
      "    tensor_set  " + t + per,
      "    compute     " + t + per,
      "    tensor_get  " + t + per,
      R"(  ---)",
      "  sum             " + t};
  ASSERT_EQ(lines.size(), want.size()) << reports[0];
  double stages = 0, sum = -1;
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch g;
    ASSERT_TRUE(std::regex_match(lines[i], g, std::regex(want[i]))) << lines[i];
    if (i >= 1 && i <= 8) stages += std::stod(g[1]);
    if (i == 16) sum = std::stod(g[1]);
  }
  // Eight values rounded to hundredths.
  EXPECT_NEAR(sum, stages, 0.045);
}

TEST(Qwen3Asr, LoadRefusesBadKeysTokenIdsAndRelationsWithExactMessages) {
  const Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(Qwen3AsrSpec{});
  const int n = static_cast<int>(fx.pieces.size());
  struct Bad {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string message;
  } cases[] = {
      {"missing key", [](gguf_context* g) { gguf_remove_key(g, "stt.qwen3_asr.encoder.n_window"); },
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type"},
      {"heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.decoder.n_kv_heads", 3); },
       "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"sections", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.decoder.rope_mrope_section_t", 1); },
       "qwen3_asr: mrope_section t+h+w (3) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.qwen3_asr.decoder.tie_word_embeddings", false); },
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"act", [](gguf_context* g) { gguf_set_val_str(g, "stt.qwen3_asr.decoder.hidden_act", "SiLU"); },
       "qwen3_asr: unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
      {"audio id", [n](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(n)); },
       "qwen3_asr: audio_token_id " + std::to_string(n) + " outside the vocabulary (" + std::to_string(n) + " pieces)"},
      {"audio end id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.audio_end_token_id", 4000000000u); },
       "qwen3_asr: audio_end_token_id -294967296 outside the vocabulary (" + std::to_string(n) + " pieces)"},
      {"mel bins", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 20); },
       "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"vocab", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.decoder.vocab_size", 5); },
       "qwen3_asr: tokenizer vocab (" + std::to_string(n) + ") != decoder vocab_size (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(fx, "bad", &st, c.edit), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), c.message);
  }
  // A vocabulary without the newline piece cannot build the chat prompt.
  Qwen3AsrFixture nonl = fx;
  nonl.pieces.back() = "\xC4\x8B";
  PlogCapture log;
  EXPECT_EQ(load(nonl, "nonl"), nullptr);
  EXPECT_EQ(log.errors().back(), "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer");
}

TEST(Qwen3Asr, ContextLimitAndTimingEdges) {
  ModelPtr m = load(bf::fixtures::rigged_qwen3_asr(), "ctx");
  ASSERT_NE(m, nullptr);
  auto& qm = *static_cast<QwenAsrModel*>(m.get());
  EXPECT_EQ(qm.variant, "qwen3-asr");
  EXPECT_EQ(transcribe::qwen3_asr::max_audio_ms(qm.hp), (4096u - 304u) * 8u * 32u * 1000u / 16000u);
  auto hp = qm.hp;
  hp.dec.max_pos = 304;
  EXPECT_EQ(transcribe::qwen3_asr::max_audio_ms(hp), 0u);
  hp.dec.max_pos = 4096;
  hp.fe.hop_length = 160;
  EXPECT_EQ(transcribe::qwen3_asr::max_audio_ms(hp), 303360u);
  const auto t1 = transcribe::qwen3_asr::compute_encoder_timing(1, qm.hp);
  EXPECT_EQ(t1.n_chunks, 1);
  EXPECT_EQ(t1.T_enc, 1);
  const auto t32 = transcribe::qwen3_asr::compute_encoder_timing(32, qm.hp);
  EXPECT_EQ(t32.n_chunks, 2);
  EXPECT_EQ(t32.last_chunk_frames, 16);
  EXPECT_EQ(t32.T_enc, 4);

  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 280;  // a prompt of 15 + T_enc tokens and 256 of answer need more
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), 0);
  SessionPtr s(raw);
  PlogCapture log;
  EXPECT_EQ(run(s.get(), synthetic_clip(4000, 1)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_EQ(log.errors().back(),
            "qwen3_asr run: input too long \xE2\x80\x94 16 audio + 15 prompt tokens leave no room for output within the "
            "280-token context (need 287). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
            "into segments.");
}

TEST(Qwen3Asr, AnswerParsing) {
  using transcribe::qwen3_asr::parse_answer;
  struct {
    const char* raw;
    bool detect;
    const char* transcript;
    const char* language;
  } cases[] = {
      {"language German<asr_text>hallo welt", true, "hallo welt", "de"},
      {"language German \n<asr_text> hallo", true, " hallo", "de"},
      {"language Klingon<asr_text>qapla", true, "qapla", ""},
      {"no tag at all", true, "no tag at all", ""},
      {"language German<asr_text>x<asr_text>y", false, "x<asr_text>y", ""},
      {"<asr_text>language German", true, "language German", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto a = parse_answer(c.raw, c.detect);
    EXPECT_EQ(a.transcript, c.transcript);
    EXPECT_EQ(a.language, c.language);
  }
}

TEST(Qwen3Asr, TruncationAtTheBudgetAndCancelWithinOneStep) {
  // A chain that never reaches end-of-stream: its last token leads to itself.
  Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(Qwen3AsrSpec{});
  const int nl = bf::fixtures::piece_id(fx.pieces, "\xC4\x8A");
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {nl, 12, 13});
  ModelPtr m = load(fx, "loop");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  PlogCapture log;
  ASSERT_EQ(run(s.get(), synthetic_clip(4000, 1)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(log.at(transcribe::log_warn).back(),
            "qwen3_asr run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.");
  EXPECT_EQ(s->result.full_text.substr(0, 22), "the quick quick quick ");

  struct Counter {
    int calls = 0, stop_at = 0;
  } counter{0, 5};
  s->abort_callback = [](void* u) {
    auto* c = static_cast<Counter*>(u);
    return ++c->calls >= c->stop_at;
  };
  s->abort_user = &counter;
  EXPECT_EQ(run(s.get(), synthetic_clip(4000, 1)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(counter.calls, 5);  // once before the work, then once per step: stopped at the fourth step
  EXPECT_EQ(s->aborted, 1);
}

transcribe_status run_batch(transcribe_session* s, const std::vector<const std::vector<float>*>& clips,
                            const char* language = nullptr) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto* c : clips) {
    ptrs.push_back(c != nullptr ? c->data() : nullptr);
    counts.push_back(c != nullptr ? static_cast<int32_t>(c->size()) : 0);
  }
  auto rp = run_params();
  rp.language = language;
  return s->model->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(clips.size()), &rp);
}

// Clips of different lengths (prompts of different lengths) in one batch: each
// utterance's status, transcript, raw answer, detected language and segment equal its own
// run's, with and without a language hint, for a rigged answer and a random model's; a
// missing clip gets status 1 and leaves the others alone.
TEST(Qwen3Asr, BatchEqualsSingleRuns) {
  struct Case {
    const char* name;
    Qwen3AsrFixture fx;
    const char* language;
  } cases[] = {{"rigged", bf::fixtures::rigged_qwen3_asr(), nullptr},
               {"rigged_en", bf::fixtures::rigged_qwen3_asr(), "en"},
               {"random", bf::fixtures::make_qwen3_asr_fixture(Qwen3AsrSpec{}), nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPtr m = load(c.fx, std::string("batch_") + c.name);
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get(), 2);
    const std::vector<std::vector<float>> clips = {synthetic_clip(400, 6), synthetic_clip(5300, 3),
                                                   synthetic_clip(2000, 1)};
    std::vector<transcribe_status> status;
    std::vector<std::string> text, raw, language;
    std::vector<int64_t> end;
    for (const auto& clip : clips) {
      status.push_back(run(s.get(), clip, c.language));
      text.push_back(s->result.full_text);
      raw.push_back(s->result.raw_text);
      language.push_back(s->result.language);
      ASSERT_EQ(s->result.segments.size(), 1u);
      end.push_back(s->result.segments[0].end_ms);
    }
    ASSERT_FALSE(raw[0].empty());
    if (std::string(c.name) == "random") {
      EXPECT_NE(raw[0], raw[1]);  // the rigged ones say their sentence whatever they hear
    }
    ASSERT_EQ(run_batch(s.get(), {&clips[0], &clips[1], &clips[2]}, c.language), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& r = s->batch_results[i];
      EXPECT_EQ(r.status, status[i]);
      EXPECT_EQ(r.result.full_text, text[i]);
      EXPECT_EQ(r.result.raw_text, raw[i]);
      EXPECT_EQ(r.result.language, language[i]);
      ASSERT_EQ(r.result.segments.size(), 1u);
      EXPECT_EQ(r.result.segments[0].end_ms, end[i]);
    }
    ASSERT_EQ(run_batch(s.get(), {&clips[2], nullptr, &clips[0]}, c.language), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].result.raw_text, raw[2]);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    EXPECT_EQ(s->batch_results[2].result.raw_text, raw[0]);
  }
}

// Within a session context of 300 positions a clip of 40 encoder vectors is refused alone with
// status 17 while the others keep their truncated answers; an abort between batched steps
// ends the batch with 13.
TEST(Qwen3Asr, BatchRefusesTheLongUtteranceAndStopsOnAbort) {
  Qwen3AsrFixture fx = bf::fixtures::make_qwen3_asr_fixture(Qwen3AsrSpec{});
  const int nl = bf::fixtures::piece_id(fx.pieces, "\xC4\x8A");
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {nl, 12, 13});  // never ends
  ModelPtr m = load(fx, "batch_long");
  ASSERT_NE(m, nullptr);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = 300;
  transcribe_session* raw_session = nullptr;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw_session), 0);
  SessionPtr s(raw_session);
  const auto a = synthetic_clip(2000, 1), longer = synthetic_clip(10000, 2), b = synthetic_clip(4000, 3);
  std::vector<std::string> alone;
  for (const auto* clip : {&a, &b}) {
    ASSERT_EQ(run(s.get(), *clip), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    alone.push_back(s->result.raw_text);
  }
  {
    PlogCapture log;
    EXPECT_EQ(run(s.get(), longer), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    ASSERT_FALSE(log.errors().empty());
    const std::string single = log.errors().back();
    ASSERT_EQ(run_batch(s.get(), {&a, &longer, &b}), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->batch_results[0].result.raw_text, alone[0]);
    EXPECT_EQ(s->batch_results[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->batch_results[2].result.raw_text, alone[1]);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    // The batch names the utterance and otherwise says what the single run says.
    const std::string prefix = "qwen3_asr run: input too long";
    ASSERT_EQ(single.rfind(prefix, 0), 0u);
    EXPECT_EQ(log.errors().back(), "qwen3_asr run_batch: utterance 1 input too long" + single.substr(prefix.size()));
  }
  {
    // Without fused attention the batch runs clip by clip, a truncated answer kept as its run
    // keeps it.
    static_cast<QwenAsrSession*>(s.get())->dec_flash = false;
    ASSERT_EQ(run_batch(s.get(), {&a, &longer}), 0);
    static_cast<QwenAsrSession*>(s.get())->dec_flash = true;
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->batch_results[0].result.raw_text, alone[0]);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  }
  int calls = 0;
  s->abort_user = &calls;
  s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 6; };
  EXPECT_EQ(run_batch(s.get(), {&a, &b}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 6);  // before each clip's encoder, then once per step
  EXPECT_EQ(s->aborted, 1);
  s->abort_callback = nullptr;
}

// The batched graphs refuse a cache made for another batch size, a window beyond the cache and
// the path without fused attention.
TEST(Qwen3Asr, BatchedGraphRefusals) {
  ModelPtr m = load(bf::fixtures::rigged_qwen3_asr(), "batch_refuse");
  ASSERT_NE(m, nullptr);
  const auto& qm = *static_cast<QwenAsrModel*>(m.get());
  transcribe::causal_lm::KvCache two;
  const auto& d = qm.hp.dec;
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(two, qm.backends.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers, 2, 1));
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  namespace q3 = transcribe::qwen3_asr;
  PlogCapture log;
  EXPECT_EQ(q3::build_prefill_graph_batched(ctx, qm.w, qm.hp, two, 20, 4, 3, true).graph, nullptr);
  EXPECT_EQ(q3::build_prefill_graph_batched(ctx, qm.w, qm.hp, two, 65, 4, 2, true).graph, nullptr);
  EXPECT_EQ(q3::build_prefill_graph_batched(ctx, qm.w, qm.hp, two, 20, 4, 2, false).graph, nullptr);
  EXPECT_EQ(q3::build_step_graph_batched(ctx, qm.w, qm.hp, two, 64, 3, true).graph, nullptr);
  EXPECT_EQ(q3::build_step_graph_batched(ctx, qm.w, qm.hp, two, 65, 2, true).graph, nullptr);
  EXPECT_EQ(q3::build_step_graph_batched(ctx, qm.w, qm.hp, two, 64, 2, false).graph, nullptr);
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "qwen3_asr prefill(batched): invalid arg",
                              "qwen3_asr prefill(batched): invalid arg",
                              "qwen3_asr prefill(batched): invalid arg",
                              "qwen3_asr step(batched): invalid arg",
                              "qwen3_asr step(batched): invalid arg",
                              "qwen3_asr step(batched): invalid arg",
                          }));
  EXPECT_NE(q3::build_prefill_graph_batched(ctx, qm.w, qm.hp, two, 20, 4, 2, true).graph, nullptr);
  EXPECT_NE(q3::build_step_graph_batched(ctx, qm.w, qm.hp, two, 64, 2, true).graph, nullptr);
  ggml_free(ctx);
  two.reset();
}

}  // namespace
