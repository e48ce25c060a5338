// voxtral on tiny synthetic files: rigged answers for transcription and translation, the
// double-precision reference over two windows (embeddings and greedy text, single and chunked
// prefill), the prompt layouts, the context limit and the load refusals.
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm/reference.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::VoxtralFixture;
using bf::fixtures::VoxtralSpec;
using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;
namespace ref = bf::reference::speechlm;

ModelPtr load(const VoxtralFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::voxtral::register_voxtral_arch();
  const std::string path = temp_model_path("vx_" + stem);
  EXPECT_TRUE(bf::fixtures::write_voxtral_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

transcribe_status run(transcribe_session* s, const std::vector<float>& pcm, int task = 0, const char* target = nullptr,
                      const char* language = nullptr) {
  auto rp = run_params();
  rp.task = task;
  rp.target_language = target;
  rp.language = language;
  return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

TEST(Voxtral, RiggedModelTranscribesAndTranslates) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral(), "rigged");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "voxtral-mini-3b-2507");
  EXPECT_EQ(m->caps.translate, 1);
  EXPECT_EQ(m->features, 0x09u);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(2500, 1);
  ASSERT_EQ(run(s.get(), clip), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  ASSERT_EQ(s->result.segments.size(), 1u);
  EXPECT_EQ(s->result.segments[0].end_ms, 156);
  EXPECT_EQ(s->result.language, "");
  ASSERT_EQ(run(s.get(), clip, TRANSCRIBE_TASK_TRANSLATE, "de"), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "hallo welt");
}

TEST(Voxtral, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const VoxtralFixture fx = bf::fixtures::rigged_voxtral();
  ModelPtr m = load(fx, "held_once");
  ASSERT_NE(m, nullptr);
  const auto& model = *static_cast<const VoxtralModel*>(m.get());
  expect_weights_held_once(fx, model.weights, model.packed);
  for (size_t i = 0; i < model.w.dec.layers.size(); ++i)
    expect_packed_in_place(model.w.dec.gate[i], model.w.dec.up[i], model.w.dec.layers[i].gate_up);
}

TEST(Voxtral, PromptLayouts) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral(), "prompt");
  ASSERT_NE(m, nullptr);
  const auto& vm = *static_cast<VoxtralModel*>(m.get());
  transcribe::speechlm::Prompt p;
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(vm, nullptr, 3, p), 0);
  EXPECT_EQ(p.ids, (std::vector<int32_t>{0, 2, 3, 6, 6, 6, 4, 5}));
  EXPECT_EQ(p.audio_start, 3);
  EXPECT_EQ(p.suffix_len, 2);
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(vm, "de", 1, p), 0);
  std::vector<int32_t> lang;
  ASSERT_EQ(vm.tok.encode("lang:de", lang), 0);
  std::vector<int32_t> want = {0, 2, 3, 6, 4};
  want.insert(want.end(), lang.begin(), lang.end());
  want.push_back(5);
  EXPECT_EQ(p.ids, want);
  EXPECT_EQ(transcribe::voxtral::language_name("ja"), "ja");
  EXPECT_EQ(transcribe::voxtral::language_name(nullptr), "English");
  EXPECT_EQ(transcribe::voxtral::language_name("nl"), "Dutch");
}

class VoxtralVsReference : public ::testing::TestWithParam<const char*> {};

TEST_P(VoxtralVsReference, EmbeddingsAndGreedyTextMatchOverTwoWindows) {
  const std::string chunk = GetParam();
  VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(VoxtralSpec{});
  if (!chunk.empty()) setenv("TRANSCRIBE_PREFILL_CHUNK", chunk.c_str(), 1);
  ModelPtr m = load(fx, "ref");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(2500, 4);  // two windows of 1600 samples, the second padded
  const transcribe_status st = run(s.get(), clip);
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;

  auto& vm = *static_cast<VoxtralModel*>(m.get());
  std::vector<float> padded(3200, 0.0f);
  std::copy(clip.begin(), clip.end(), padded.begin());
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(vm.frontend->compute(padded.data(), padded.size(), mel, nm, nf, 1));
  ref::Frames audio;
  for (int c = 0; c < 2; ++c) {
    ref::Frames window(50, ref::Vec(static_cast<size_t>(nm)));
    for (int t = 0; t < 50; ++t)
      for (int b = 0; b < nm; ++b) window[t][b] = mel[static_cast<size_t>(b) * nf + c * 50 + t];
    for (auto& e : ref::voxtral_encode(fx, window)) audio.push_back(e);
  }
  const auto& got = static_cast<VoxtralSession*>(s.get())->audio;
  ASSERT_EQ(got.size(), audio.size() * 32);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < 32; ++k) worst = std::max(worst, std::abs(audio[t][k] - got[t * 32 + k]));
  EXPECT_LT(worst, 2e-2);  // flash attention in the encoder holds K and V in F16

  ref::Decoder dec(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()));
  transcribe::speechlm::Prompt prompt;
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(vm, nullptr, 10, prompt), 0);
  ref::Frames rows;
  for (size_t i = 0; i < prompt.ids.size(); ++i) {
    const int a = static_cast<int>(i) - prompt.audio_start;
    rows.push_back(a >= 0 && a < prompt.n_audio ? audio[static_cast<size_t>(a)] : dec.embed(prompt.ids[i]));
  }
  std::vector<int> ids = ref::greedy(dec, rows, fx.eos, 20);
  if (ids.back() == fx.eos) ids.pop_back();
  const std::string want = ref::byte_level_text(fx.pieces, ids);
  ASSERT_GE(want.size(), 10u);
  EXPECT_EQ(s->result.raw_text.substr(0, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(Prefill, VoxtralVsReference, ::testing::Values("", "7"),
                         [](const auto& info) { return std::string(info.param[0] ? "chunks_of_7" : "single"); });

// With dumps on, a run writes the first window's encoder blocks, its output and projection,
// the prefill's taps and the eighth step's logits under their names, stages and shapes; the
// projection is the reference encoder's.
TEST(Voxtral, DumpsEncoderPrefillAndTheEighthStep) {
  bf::test::DumpDir dumps;
  VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(VoxtralSpec{});
  ModelPtr m = load(fx, "dumps");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(1600, 4);  // one window: 50 frames, 5 audio tokens
  const transcribe_status st = run(s.get(), clip);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  auto& vm = *static_cast<VoxtralModel*>(m.get());
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(vm.frontend->compute(clip.data(), clip.size(), mel, nm, nf, 1));
  transcribe::speechlm::Prompt prompt;
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(vm, nullptr, 5, prompt), 0);
  const int64_t P = static_cast<int64_t>(prompt.ids.size()), V = static_cast<int64_t>(fx.pieces.size()), D = 16, H = 32;
  std::vector<bf::test::ExpectedDump> want = {{"enc.mel.in", "frontend.mel.norm", {nm, nf}},
                                              {"enc.block.0.out", "enc", {25, D}},
                                              {"enc.block.1.out", "enc", {25, D}},
                                              {"enc.out", "enc", {25, D}},
                                              {"proj.out", "proj", {5, H}},
                                              {"dec.token_emb", "dec", {P, H}},
                                              {"dec.audio_injected", "dec", {P, H}},
                                              {"dec.block.0.out", "dec", {P, H}},
                                              {"dec.block.1.out", "dec", {P, H}},
                                              {"dec.out_before_head", "dec", {P, H}},
                                              {"dec.logits_raw", "dec", {V}}};
  ASSERT_GT(static_cast<VoxtralSession*>(s.get())->n_generated, 8);
  want.push_back({"dec.logits_raw.gen8", "dec", {V}});
  bf::test::expect_dumps(dumps, want);
  EXPECT_EQ(dumps.names().size(), want.size());

  ref::Frames window(50, ref::Vec(static_cast<size_t>(nm)));
  for (int t = 0; t < 50; ++t)
    for (int b = 0; b < nm; ++b) window[t][b] = mel[static_cast<size_t>(b) * nf + t];
  const ref::Frames audio = ref::voxtral_encode(fx, window);
  const auto proj = dumps.read("proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), audio.size() * H);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < static_cast<size_t>(H); ++k) worst = std::max(worst, std::abs(audio[t][k] - proj->values[t * H + k]));
  EXPECT_LT(worst, 2e-2);  // flash attention in the encoder holds K and V in F16
}

TEST(Voxtral, ContextLimitAtTheGenerationReserve) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral(), "ctx");
  ASSERT_NE(m, nullptr);
  for (const auto& [n_ctx, want] : {std::pair{458, 0}, std::pair{457, int{TRANSCRIBE_ERR_INPUT_TOO_LONG}}}) {
    SCOPED_TRACE(n_ctx);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_ctx = n_ctx;  // one window: 3 + 5 placeholders + 2 prompt tokens, then 448 reserved
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), 0);
    SessionPtr s(raw);
    PlogCapture log;
    EXPECT_EQ(run(s.get(), synthetic_clip(1000, 1)), want);
    if (want != 0) {
      EXPECT_EQ(log.errors().back(),
                "voxtral run: input too long \xE2\x80\x94 5 audio tokens + 5 prompt exceed the 457-token context (need "
                "458 incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                "it into segments.");
    }
  }
}

TEST(Voxtral, LoadRefusesBadKeysAndTokenIds) {
  const VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(VoxtralSpec{});
  const int n = static_cast<int>(fx.pieces.size());
  struct Bad {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string message;
  } cases[] = {
      {"head dim", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.encoder.head_dim", 9); },
       "voxtral: encoder head_dim (9) != d_model/n_heads (8)"},
      {"window type", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.n_samples", "1600"); },
       "voxtral: \"stt.frontend.n_samples\" has wrong type"},
      {"projector", [](gguf_context* g) { gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "relu"); },
       "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"audio id", [n](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.audio_token_id", static_cast<uint32_t>(n + 3)); },
       "voxtral: audio_token_id " + std::to_string(n + 3) + " outside the vocabulary (" + std::to_string(n) + " pieces)"},
      {"window frames", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 48); },
       "voxtral: window of 48 mel frames != 2 x max_source_positions (50)"},
      {"window samples", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_samples", 1000000); },
       "voxtral: window of 1000000 samples != 50 frames x hop 32"},
      {"no bos", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.bos_token_id"); },
       "voxtral: tokenizer missing bos/eos id"},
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
  VoxtralFixture mixed = fx;
  mixed.find("dec.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16;
  PlogCapture log;
  EXPECT_EQ(load(mixed, "mixed"), nullptr);
  EXPECT_EQ(log.errors().back(), "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)");
}

TEST(Voxtral, CancelStopsTheDecodeWithinOneStep) {
  VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(VoxtralSpec{});
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {5, 7, 8});  // never ends
  ModelPtr m = load(fx, "cancel");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  int calls = 0;
  s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 12; };
  s->abort_user = &calls;
  EXPECT_EQ(run(s.get(), synthetic_clip(1000, 1)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 12);  // before the work, before the one window, then once per step
  s->abort_callback = nullptr;
  PlogCapture log;
  EXPECT_EQ(run(s.get(), synthetic_clip(1000, 1)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s->truncated, 1);
  EXPECT_EQ(s->result.full_text.substr(0, 15), "the quick quick");
}

transcribe_status run_batch(transcribe_session* s, const std::vector<const std::vector<float>*>& clips, int task = 0,
                            const char* target = nullptr) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto* c : clips) {
    ptrs.push_back(c != nullptr ? c->data() : nullptr);
    counts.push_back(c != nullptr ? static_cast<int32_t>(c->size()) : 0);
  }
  auto rp = run_params();
  rp.task = task;
  rp.target_language = target;
  return s->model->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(clips.size()), &rp);
}

// Clips of one, two and four windows (prompts of different lengths) in one batch: each
// utterance's status, text, raw text and segment equal its own run's, for a model that
// ends its answers, one whose answers run into the budget, and a translation; a missing
// clip gets status 1 and leaves the others alone.
TEST(Voxtral, BatchEqualsSingleRuns) {
  struct Case {
    const char* name;
    VoxtralFixture fx;
    int task;
  } cases[] = {{"rigged", bf::fixtures::rigged_voxtral(), 0},
               {"translate", bf::fixtures::rigged_voxtral(), TRANSCRIBE_TASK_TRANSLATE},
               {"random", bf::fixtures::make_voxtral_fixture(VoxtralSpec{}), 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPtr m = load(c.fx, std::string("batch_") + c.name);
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get(), 2);
    const std::vector<std::vector<float>> clips = {synthetic_clip(2500, 6), synthetic_clip(1000, 1),
                                                   synthetic_clip(5000, 3)};
    std::vector<transcribe_status> status;
    std::vector<std::string> text, raw;
    std::vector<int64_t> end;
    for (const auto& clip : clips) {
      status.push_back(run(s.get(), clip, c.task, c.task != 0 ? "de" : nullptr));
      text.push_back(s->result.full_text);
      raw.push_back(s->result.raw_text);
      ASSERT_EQ(s->result.segments.size(), 1u);
      end.push_back(s->result.segments[0].end_ms);
    }
    ASSERT_FALSE(raw[0].empty());
    if (std::string(c.name) == "random") {
      EXPECT_NE(raw[0], raw[2]);  // the rigged ones say their sentence whatever they hear
    }
    ASSERT_EQ(run_batch(s.get(), {&clips[0], &clips[1], &clips[2]}, c.task, "de"), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& r = s->batch_results[i];
      EXPECT_EQ(r.status, status[i]);
      EXPECT_EQ(r.result.full_text, text[i]);
      EXPECT_EQ(r.result.raw_text, raw[i]);
      ASSERT_EQ(r.result.segments.size(), 1u);
      EXPECT_EQ(r.result.segments[0].end_ms, end[i]);
    }
    ASSERT_EQ(run_batch(s.get(), {&clips[2], nullptr, &clips[0]}, c.task, "de"), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].result.raw_text, raw[2]);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    EXPECT_EQ(s->batch_results[2].result.raw_text, raw[0]);
  }
}

// Within a session context of 470 positions a clip of four windows is refused alone with
// status 17; an abort between batched steps ends the batch with 13.
TEST(Voxtral, BatchRefusesTheLongUtteranceAndStopsOnAbort) {
  VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(VoxtralSpec{});
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {5, 7, 8});  // never ends
  ModelPtr m = load(fx, "batch_long");
  ASSERT_NE(m, nullptr);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = 470;
  transcribe_session* raw_session = nullptr;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw_session), 0);
  SessionPtr s(raw_session);
  const auto shorter = synthetic_clip(1000, 1), longer = synthetic_clip(5000, 3);
  ASSERT_EQ(run(s.get(), shorter), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const std::string alone = s->result.raw_text;
  {
    PlogCapture log;
    ASSERT_EQ(run_batch(s.get(), {&shorter, &longer}), 0);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->batch_results[0].result.raw_text, alone);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().front(),
              "voxtral run_batch: utterance 1 input too long \xE2\x80\x94 20 audio tokens + 5 prompt exceed the 470-token "
              "context (need 473 incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
              "or split it into segments.");
  }
  {
    // Without fused attention the batch runs clip by clip, a truncated answer kept as its run
    // keeps it.
    for (bool* flash : {&static_cast<VoxtralSession*>(s.get())->dec_flash, &static_cast<VoxtralSession*>(s.get())->enc_flash}) {
      *flash = false;
      ASSERT_EQ(run_batch(s.get(), {&shorter, &longer}), 0);
      *flash = true;
      ASSERT_EQ(s->batch_results.size(), 2u);
      EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(s->batch_results[0].result.raw_text, alone);
      EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    }
  }
  int calls = 0;
  s->abort_user = &calls;
  s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 6; };
  EXPECT_EQ(run_batch(s.get(), {&shorter, &shorter}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 6);  // before the encoder, then once per step
  EXPECT_EQ(s->aborted, 1);
  s->abort_callback = nullptr;
}

// Windows of 250 audio tokens: one window decodes up to 448 tokens, two up to 500. In one
// batch, each answer that never ends is cut at its own budget, as its own run cuts it.
TEST(Voxtral, BatchKeepsEachUtterancesOwnBudget) {
  VoxtralSpec spec;
  spec.max_source_positions = 500;
  spec.downsample = 2;
  spec.window_samples = 32000;
  VoxtralFixture fx = bf::fixtures::make_voxtral_fixture(spec);
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {5, 7, 8});  // never ends
  ModelPtr m = load(fx, "batch_budget");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto one = synthetic_clip(20000, 1), two = synthetic_clip(40000, 2);
  std::vector<std::string> alone;
  for (const auto* clip : {&one, &two}) {
    ASSERT_EQ(run(s.get(), *clip), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    alone.push_back(s->result.raw_text);
  }
  ASSERT_LT(alone[0].size(), alone[1].size());
  ASSERT_EQ(run_batch(s.get(), {&two, &one}), 0);
  ASSERT_EQ(s->batch_results.size(), 2u);
  EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s->batch_results[0].result.raw_text, alone[1]);
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s->batch_results[1].result.raw_text, alone[0]);
}

// The batched graphs refuse a cache made for another batch size, a window beyond the cache,
// the path without fused attention and a window of the wrong length, each with its own line.
TEST(Voxtral, BatchedGraphRefusals) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral(), "batch_refuse");
  ASSERT_NE(m, nullptr);
  const auto& vm = *static_cast<VoxtralModel*>(m.get());
  transcribe::causal_lm::KvCache two;
  const auto& d = vm.hp.dec;
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(two, vm.backends.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers, 2, 1));
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  namespace vx = transcribe::voxtral;
  PlogCapture log;
  EXPECT_EQ(vx::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, 10, 5, 3, true).graph, nullptr);
  EXPECT_EQ(vx::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, 65, 5, 2, true).graph, nullptr);
  EXPECT_EQ(vx::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, 10, 0, 2, true).graph, nullptr);
  EXPECT_EQ(vx::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, 10, 5, 2, false).graph, nullptr);
  EXPECT_EQ(vx::build_step_graph_batched(ctx, vm.w, vm.hp, two, 64, 3, true).graph, nullptr);
  EXPECT_EQ(vx::build_step_graph_batched(ctx, vm.w, vm.hp, two, 65, 2, true).graph, nullptr);
  EXPECT_EQ(vx::build_step_graph_batched(ctx, vm.w, vm.hp, two, 64, 2, false).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, vm.w, vm.hp, 49, 2, true).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, vm.w, vm.hp, 50, 2, false).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, vm.w, vm.hp, 50, 0, true).graph, nullptr);
  EXPECT_EQ(vx::build_encoder_graph_batched(ctx, vm.w, vm.hp, 48, 2, true).graph, nullptr);
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "voxtral prefill(batched): invalid arg",
                              "voxtral prefill(batched): invalid arg",
                              "voxtral prefill(batched): invalid arg",
                              "voxtral prefill(batched): invalid arg",
                              "voxtral step(batched): invalid arg",
                              "voxtral step(batched): invalid arg",
                              "voxtral step(batched): invalid arg",
                              "voxtral encoder(batched): invalid arg (n_mel_frames=49, n_chunks=2, use_flash=1)",
                              "voxtral encoder(batched): invalid arg (n_mel_frames=50, n_chunks=2, use_flash=0)",
                              "voxtral encoder(batched): invalid arg (n_mel_frames=50, n_chunks=0, use_flash=1)",
                              "voxtral encoder(batched): T_enc=24 != max_source_positions=25",
                          }));
  EXPECT_NE(vx::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, 10, 5, 2, true).graph, nullptr);
  EXPECT_NE(vx::build_step_graph_batched(ctx, vm.w, vm.hp, two, 64, 2, true).graph, nullptr);
  EXPECT_NE(vx::build_encoder_graph_batched(ctx, vm.w, vm.hp, 50, 3, true).graph, nullptr);
  ggml_free(ctx);
  two.reset();
}

}  // namespace
