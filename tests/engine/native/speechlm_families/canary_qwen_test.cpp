// The canary_qwen family against a double-precision reference (the FastConformer encoder's
// reference, the projection and the chat decoder's reference), its prompt, and its load refusals.
#include <cmath>
#include <regex>
#include <set>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"
#include "engine/native/speechlm_families/chat_batch_harness.hpp"
#include "engine/native/speechlm_families/chat_lm_reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/speechlm_families/speechlm_harness.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/reference.hpp"
#include "tools/canary_qwen_fixture/canary_qwen_fixture.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
namespace fx_ = bf::fixtures;
namespace ref = bf::reference;
using transcribe::canary_qwen::CanaryQwenModel;

struct Loaded {
  ModelPtr model;
  transcribe_status status = 0;
  CanaryQwenModel& m() const { return *static_cast<CanaryQwenModel*>(model.get()); }
};

Loaded load(const fx_::CanaryQwenFixture& fx, const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::canary_qwen::register_canary_qwen_arch();
  const std::string path = temp_model_path("canary_qwen");
  EXPECT_TRUE(fx_::write_canary_qwen_gguf(fx, path, edit));
  Loaded l;
  l.model = load_model_file(path, &l.status);
  std::filesystem::remove(path);
  return l;
}

fx_::CanaryQwenFixture random_fixture(const fx_::CanaryQwenSpec& spec) {
  auto fx = fx_::make_canary_qwen_fixture(spec);
  steer_embeddings(fx, "dec.token_embd.weight", static_cast<size_t>(spec.lm.hidden), fx.eos);
  return fx;
}

ref::chat_lm::Config decoder_config(const fx_::CanaryQwenFixture& fx) {
  ref::chat_lm::Config c;
  c.prefix = "dec.blocks.";
  c.layers = fx.spec.lm.layers;
  c.hidden = fx.spec.lm.hidden;
  c.intermediate = fx.spec.lm.intermediate;
  c.heads = fx.spec.lm.heads;
  c.kv_heads = fx.spec.lm.kv_heads;
  c.head_dim = fx.spec.lm.head_dim;
  c.vocab = static_cast<int>(fx.vocab.pieces.size());
  return c;
}

struct RefCase {
  const char* name;
  ggml_type type;
  int enc_layers;
  std::uint64_t seed;
};

class CanaryQwenVsReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(CanaryQwenVsReference, TextMatchesTheReferenceDecoding) {
  const RefCase& c = GetParam();
  fx_::CanaryQwenSpec spec;
  spec.matrix_type = c.type;
  spec.enc_layers = c.enc_layers;
  spec.seed = c.seed;
  const auto fx = random_fixture(spec);
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(16000, 5);
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(l.m().frontend->compute(clip.data(), clip.size(), mel, nm, nf, 1));
  ref::Frames enc = ref::encode(fx.encoder, mel, nf);
  ref::chat_lm::Seq frames;
  for (int t = 0; t < enc.T; ++t)
    frames.emplace_back(enc.data.begin() + static_cast<long>(t) * enc.width,
                        enc.data.begin() + static_cast<long>(t + 1) * enc.width);
  const auto audio = ref::chat_lm::linear(fx, "enc.proj.weight", "enc.proj.bias", frames);
  ref::chat_lm::Seq prompt;
  for (int id : l.m().prompt_prefix_ids) prompt.push_back(ref::chat_lm::embedding(fx, id));
  prompt.insert(prompt.end(), audio.begin(), audio.end());
  for (int id : l.m().prompt_suffix_ids) prompt.push_back(ref::chat_lm::embedding(fx, id));
  const auto want = ref::chat_lm::greedy(fx, decoder_config(fx), prompt, fx.eos, 256);
  ASSERT_GT(want.tokens.size(), 1u);
  ASSERT_GT(want.min_gap, kMinLead) << "the case hinges on a near tie";
  std::vector<int32_t> text_ids(want.tokens.begin(), want.tokens.end());
  const bool stopped = text_ids.back() == fx.eos;
  if (stopped) text_ids.pop_back();

  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp),
            stopped ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(s.get())), l.m().tok.decode(text_ids));
}

INSTANTIATE_TEST_SUITE_P(Cases, CanaryQwenVsReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 2, 1}, RefCase{"f16", GGML_TYPE_F16, 2, 2},
                                           RefCase{"bf16", GGML_TYPE_BF16, 2, 4},
                                           RefCase{"no_encoder_blocks", GGML_TYPE_F32, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the CPU a BF16 file's linear weights are used as F32 copies of the same values: every one
// the list names (the subsampling output, nine per encoder block, the projection, the token
// embedding and seven per decoder block), and the packed gate and up weights are 32-bit.
TEST(CanaryQwen, Bf16LinearWeightsArePromotedOnTheCpu) {
  fx_::CanaryQwenSpec spec;
  spec.matrix_type = GGML_TYPE_BF16;
  const auto fx = random_fixture(spec);
  PlogCapture log;
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto& m = l.m();
  const size_t n = 1 + 9 * static_cast<size_t>(spec.enc_layers) + 2 + 7 * static_cast<size_t>(spec.lm.layers);
  const auto infos = log.at(transcribe::log_info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "canary_qwen: promoted " + std::to_string(n) + " BF16 linear weights to F32 for CPU backend"),
            infos.end());
  std::vector<std::pair<const ggml_tensor*, std::string>> named = {{m.w.pre.out_w, "enc.pre_encode.out.weight"},
                                                                   {m.w.proj_w, "enc.proj.weight"},
                                                                   {m.w.token_embd, "dec.token_embd.weight"}};
  for (size_t i = 0; i < m.w.enc.size(); ++i)
    named.push_back({m.w.enc[i].c.q_w, "enc.blocks." + std::to_string(i) + ".attn.linear_q.weight"});
  for (size_t i = 0; i < m.w.dec.size(); ++i) named.push_back({m.w.dec[i].down, "dec.blocks." + std::to_string(i) + ".ffn.down.weight"});
  for (const auto& [t, name] : named) {
    SCOPED_TRACE(name);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->type, GGML_TYPE_F32);
    const auto* stored = fx.find(name);
    ASSERT_NE(stored, nullptr);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(const_cast<ggml_tensor*>(t), got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, stored->values);
  }
  for (const auto& layer : m.lm.w.layers) EXPECT_EQ(layer.gate_up->type, GGML_TYPE_F32);
}

// With dumps on, a run writes the encoder's and the prefill's dumps under their names, stages
// and shapes (the eighth step's logits when the text got that far), and the projected frames
// are the reference encoder's.
TEST(CanaryQwen, DumpsEncoderAndDecoderStages) {
  bf::test::DumpDir dumps;
  const auto fx = random_fixture(fx_::CanaryQwenSpec{});
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(16000, 5);
  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(l.m().frontend->compute(clip.data(), clip.size(), mel, nm, nf, 1));
  const ref::Frames enc = ref::encode(fx.encoder, mel, nf);
  const int64_t T = enc.T, D = 32, H = 32, V = static_cast<int64_t>(fx.vocab.pieces.size()),
                P = static_cast<int64_t>(l.m().prompt_prefix_ids.size() + l.m().prompt_suffix_ids.size()) + T;
  std::vector<bf::test::ExpectedDump> want = {{"enc.mel.in", "frontend.mel.norm", {nm, nf}},
                                              {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, D}},
                                              {"enc.pre_encode.out", "encoder.pre_encode", {T, D}},
                                              {"enc.block.0.out", "encoder.block0", {T, D}},
                                              {"enc.block.1.out", "encoder.block_mid", {T, D}},
                                              {"enc.final", "encoder.final", {D, T}},
                                              {"perception.proj.out", "perception.proj.out", {T, H}},
                                              {"dec.audio_injected", "decoder.audio_injected", {P, H}},
                                              {"dec.block.0.out", "decoder.block0", {P, H}},
                                              {"dec.block.1.out", "decoder.block_mid", {P, H}},
                                              {"dec.out_before_head", "decoder.out_before_head", {P, H}},
                                              {"dec.logits_raw.gen0", "decoder.logits.gen0", {V}}};
  const int generated = static_cast<transcribe::canary_qwen::CanaryQwenSession*>(s.get())->generated;
  if (generated > 8) want.push_back({"dec.logits_raw.gen8", "decoder.logits.gen8", {V}});
  bf::test::expect_dumps(dumps, want);
  EXPECT_EQ(dumps.names().size(), want.size()) << generated;

  ref::chat_lm::Seq frames;
  for (int t = 0; t < enc.T; ++t)
    frames.emplace_back(enc.data.begin() + static_cast<long>(t) * enc.width,
                        enc.data.begin() + static_cast<long>(t + 1) * enc.width);
  const auto audio = ref::chat_lm::linear(fx, "enc.proj.weight", "enc.proj.bias", frames);
  const auto proj = dumps.read("perception.proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), audio.size() * H);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < static_cast<size_t>(H); ++k) worst = std::max(worst, std::abs(audio[t][k] - proj->values[t * H + k]));
  EXPECT_LT(worst, 3e-2);  // the encoder's attention holds K and V in F16
}

// With TRANSCRIBE_PERF_DEBUG the decode's report gives the step graph's operations in the
// tensor library's order, then the prompt, prefill and step numbers in their formats; the text
// is the one a run without the report gives.
TEST(CanaryQwen, PerfDebugReportsTheDecode) {
  const auto fx = random_fixture(fx_::CanaryQwenSpec{});
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto clip = synthetic_clip(16000, 5);
  SessionPtr s = f32_kv_session(l.model.get());
  auto rp = run_params();
  const auto run = [&] { return transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp); };
  const transcribe_status plain = run();
  ASSERT_TRUE(plain == 0 || plain == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << plain;
  const std::string text = s->result.full_text;
  ::setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  PlogCapture log;
  const transcribe_status st = run();
  ::unsetenv("TRANSCRIBE_PERF_DEBUG");
  EXPECT_EQ(st, plain);
  EXPECT_EQ(s->result.full_text, text);
  std::vector<std::string> lines;
  for (const auto& line : log.at(TRANSCRIBE_LOG_DEBUG))
    if (line.rfind("[profile_decode]", 0) == 0) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  std::smatch g;
  ASSERT_TRUE(std::regex_match(lines[0], g, std::regex(R"(\[profile_decode\] step graph: n_nodes=(\d+))"))) << lines[0];
  const int n_nodes = std::stoi(g[1]);
  const std::regex op_line(R"(\[profile_decode\]   op ([A-Z_0-9]+) {0,21} x +(\d+))");
  size_t i = 1;
  int last_op = -1, counted = 0;
  bool matmul = false;
  for (; i < lines.size() && std::regex_match(lines[i], g, op_line); ++i) {
    EXPECT_EQ(lines[i].size(), std::string("[profile_decode]   op ").size() + 22 + 3 + std::max<size_t>(4, g[2].length()))
        << "op names take 22 columns: " << lines[i];
    int op = -1;
    for (int k = 0; k < GGML_OP_COUNT; ++k)
      if (g[1] == ggml_op_name(static_cast<ggml_op>(k))) op = k;
    EXPECT_GT(op, last_op) << lines[i];
    last_op = op;
    counted += std::stoi(g[2]);
    matmul = matmul || g[1] == "MUL_MAT";
  }
  EXPECT_GE(i - 1, 1u);
  EXPECT_LE(i - 1, 12u);
  EXPECT_LE(counted, n_nodes);
  EXPECT_TRUE(matmul);

  const auto& m = l.m();
  const int generated = static_cast<transcribe::canary_qwen::CanaryQwenSession*>(s.get())->generated;
  const int steps = generated - 1;  // the prefill gives the first token
  ASSERT_GE(steps, 1);
  const std::string num = R"(\d+\.\d\d)", num3 = R"(\d+\.\d\d\d)";
  const std::vector<std::string> want = {
      "\\[profile_decode\\] T_prompt=(\\d+) max_n_kv=(\\d+) steps=" + std::to_string(steps) + " use_flash=[01]",
      "\\[profile_decode\\] prefill_compute=" + num + " ms",
      "\\[profile_decode\\] step totals: input_set=" + num + " ms compute=" + num + " ms argmax_get=" + num + " ms",
      "\\[profile_decode\\] per-step compute ms: mean=" + num + " p50=" + num + " p90=" + num + " p99=" + num +
          " min=" + num + " max=" + num,
      "\\[profile_decode\\] per-step input_set ms: mean=" + num3,
      "\\[profile_decode\\] per-step argmax_get ms: mean=" + num3};
  ASSERT_EQ(lines.size() - i, want.size());
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(std::regex_match(lines[i + k], std::regex(want[k]))) << lines[i + k];
  ASSERT_TRUE(std::regex_match(lines[i], g, std::regex(want[0])));
  const int audio = static_cast<int>(std::stoi(g[1]) - m.prompt_prefix_ids.size() - m.prompt_suffix_ids.size());
  EXPECT_GT(audio, 0) << "the prompt holds the audio frames";
  EXPECT_GE(std::stoi(g[2]), std::stoi(g[1]) + steps) << "the steps' cache rows";
  // The spread is ordered: min <= p50 <= p90 <= p99 <= max.
  ASSERT_TRUE(std::regex_search(lines[i + 3], g,
                                std::regex(R"(p50=([\d.]+) p90=([\d.]+) p99=([\d.]+) min=([\d.]+) max=([\d.]+))")));
  EXPECT_LE(std::stod(g[4]), std::stod(g[1]));
  EXPECT_LE(std::stod(g[1]), std::stod(g[2]));
  EXPECT_LE(std::stod(g[2]), std::stod(g[3]));
  EXPECT_LE(std::stod(g[3]), std::stod(g[5]));
}

TEST(CanaryQwen, PromptAndContextNumbers) {
  const auto fx = fx_::make_canary_qwen_fixture(fx_::CanaryQwenSpec{});
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr);
  const auto& m = l.m();
  ASSERT_FALSE(m.prompt_prefix_ids.empty());
  EXPECT_EQ(m.prompt_prefix_ids.front(), m.chat.im_start);
  EXPECT_EQ(m.tok.decode(m.prompt_prefix_ids), "<|im_start|>user\nTranscribe the following: ");
  EXPECT_EQ(m.prompt_suffix_ids.front(), m.chat.im_end);
  EXPECT_EQ(m.tok.decode(m.prompt_suffix_ids), "<|im_end|>\n<|im_start|>assistant\n");
  // One audio token per subsampled frame; 32 positions for the prompt.
  expect_context_budget(m, 2048, 32, m.hp.subsampling_factor * m.hp.hop_length * 1000.0 / m.hp.sample_rate,
                        int64_t{2} * 8 * 2 * 2, 0.0);

  transcribe::canary_qwen::HParams hp;
  hp.subsampling_factor = 8;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  for (auto [ctx, want] : {std::pair{288, 0ull}, std::pair{289, 80ull}, std::pair{2048, 140800ull}}) {
    hp.max_position_embeddings = ctx;
    EXPECT_EQ(transcribe::canary_qwen::max_audio_ms_from_context(hp), want) << ctx;
  }
  std::vector<float> table, inv;
  transcribe::canary_qwen::rel_pos_table(table, inv, 4, 1);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  transcribe::canary_qwen::rel_pos_table(table, inv, 4, 2);
  ASSERT_EQ(table.size(), 12u);
  EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));   // row 0: position +1
  EXPECT_FLOAT_EQ(table[8], std::sin(-1.0f));  // row 2: position -1
}

TEST(CanaryQwen, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const auto fx = fx_::make_canary_qwen_fixture(fx_::CanaryQwenSpec{});
  Loaded l = load(fx);
  ASSERT_NE(l.model, nullptr);
  expect_weights_held_once(fx, l.m().weights, l.m().packed_ffn);
  for (const auto& layer : l.m().w.dec) expect_packed_in_place(layer.gate, layer.up, layer.gate_up);
}

TEST(CanaryQwen, LoadRefusesBadKeysWithTheirMessages) {
  const auto fx = fx_::make_canary_qwen_fixture(fx_::CanaryQwenSpec{});
  const int V = static_cast<int>(fx.vocab.pieces.size());
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  struct Case {
    std::function<void(gguf_context*)> edit;
    std::string message;
  };
  const Case cases[] = {
      {u32("stt.canary_qwen.encoder.subsampling_factor", 4),
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {u32("stt.frontend.num_mels", 80), "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {u32("stt.canary_qwen.decoder.vocab_size", static_cast<uint32_t>(V - 1)),
       "canary_qwen: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V - 1) + ")"},
      {[](gguf_context* g) { gguf_remove_key(g, "stt.canary_qwen.perception.audio_locator_id"); },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {[=](gguf_context* g) { gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", V); },
       "canary_qwen: eos_token_id " + std::to_string(fx.eos) + " or audio_locator_id " + std::to_string(V) +
           " is outside the vocabulary (" + std::to_string(V) + " pieces)"},
      {u32("stt.canary_qwen.decoder.n_kv_heads", 3), "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {u32("stt.canary_qwen.perception.output_dim", 16),
       "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
      // Without the width the projection takes the decoder's.
      {[](gguf_context* g) { gguf_remove_key(g, "stt.canary_qwen.perception.output_dim"); }, ""},
      {[](gguf_context* g) { gguf_set_val_bool(g, "stt.canary_qwen.decoder.tie_word_embeddings", false); }, ""},
  };
  for (const Case& c : cases) {
    PlogCapture log;
    Loaded l = load(fx, c.edit);
    if (c.message.empty()) {
      EXPECT_NE(l.model, nullptr) << l.status;
      continue;
    }
    EXPECT_EQ(l.model, nullptr) << c.message;
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty()) << c.message;
    EXPECT_EQ(log.errors().back(), c.message);
  }
}

// ---- batched runs --------------------------------------------------------------------------

using transcribe::canary_qwen::CanaryQwenSession;

CanaryQwenSession& cq(const SessionPtr& s) { return *static_cast<CanaryQwenSession*>(s.get()); }

// Clips of different lengths (so prompts of different lengths), a null buffer among them.
Batch mixed_batch() {
  return Batch({synthetic_clip(16000, 5), {}, synthetic_clip(9000, 7), synthetic_clip(23000, 9)});
}

// Every utterance of a batch decodes to what its own run gives: text, status, segment end;
// the null buffer gets status 1 and leaves the others' slots alone.
TEST(CanaryQwenBatch, BatchedRunEqualsSingleRuns) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const Batch b = mixed_batch();
  auto rp = run_params();
  SessionPtr one = chat_session(l.model.get());
  const std::vector<Outcome> want = run_singly(one.get(), b, rp);
  std::set<std::string> texts;
  for (const Outcome& o : want) texts.insert(o.text);
  ASSERT_GE(texts.size(), 3u) << "the clips must tell their slots apart";

  SessionPtr s = chat_session(l.model.get());
  ASSERT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), 0);
  EXPECT_EQ(cq(s).kv_batched.n_seq, b.n()) << "decoded together";
  expect_same(batch_outcomes(s.get()), want);
  EXPECT_TRUE(s->result.full_text.empty()) << "the session's own result stays untouched";

  // A second batch reuses the batched cache, and its results replace the first's.
  const ggml_tensor* cache = cq(s).kv_batched.k;
  ASSERT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), 0);
  EXPECT_EQ(cq(s).kv_batched.k, cache);
  expect_same(batch_outcomes(s.get()), want);
}

// In a context that holds every prompt but the longest, the longest alone gets 17 with its
// message; the others decode as on their own.
TEST(CanaryQwenBatch, TooLongUtteranceIsRefusedAlone) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const Batch b({synthetic_clip(16000, 5), synthetic_clip(9000, 7), synthetic_clip(23000, 9)});
  const std::vector<int> need = needed_positions(l.model.get(), b);
  ASSERT_LT(need[0], need[2]);
  const int32_t n_ctx = need[0];
  auto rp = run_params();
  SessionPtr one = chat_session(l.model.get(), n_ctx);
  std::vector<Outcome> want = run_singly(one.get(), b, rp);
  ASSERT_EQ(want[2].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  want[2] = Outcome{TRANSCRIBE_ERR_INPUT_TOO_LONG, "", -1};

  SessionPtr s = chat_session(l.model.get(), n_ctx);
  PlogCapture log;
  ASSERT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), 0);
  expect_same(batch_outcomes(s.get()), want);
  std::smatch g;
  ASSERT_FALSE(log.errors().empty());
  ASSERT_TRUE(std::regex_match(
      log.errors().back(), g,
      std::regex(R"(canary_qwen run_batch: utterance 2 input too long — (\d+) audio \+ (\d+) prompt tokens leave no )"
                 R"(room for output within the (\d+)-token context \(need (\d+)\)\. Shorten the audio \(see )"
                 R"(transcribe_capabilities\.max_audio_ms\) or split it\.)")))
      << log.errors().back();
  const auto& m = l.m();
  EXPECT_EQ(std::stoi(g[2]), static_cast<int>(m.prompt_prefix_ids.size() + m.prompt_suffix_ids.size()));
  EXPECT_EQ(std::stoi(g[3]), n_ctx);
  EXPECT_EQ(std::stoi(g[4]), need[2]);
}

// Bad arguments, a batch of null buffers, the graphs without flash attention, and the paths
// that run the utterances one at a time (decoder flash off, one utterance).
TEST(CanaryQwenBatch, RefusalsAndTheOneAtATimePath) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto* ops = l.model->ops;
  const Batch b = mixed_batch();
  auto rp = run_params();
  SessionPtr s = chat_session(l.model.get());
  EXPECT_EQ(ops->run_batch(nullptr, b.ptrs.data(), b.counts.data(), b.n(), &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ops->run_batch(s.get(), nullptr, b.counts.data(), b.n(), &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ops->run_batch(s.get(), b.ptrs.data(), nullptr, b.n(), &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), 0, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s->batch_results.empty());

  const float* none[3] = {nullptr, nullptr, nullptr};
  const int32_t counts[3] = {100, 0, 100};
  ASSERT_EQ(ops->run_batch(s.get(), none, counts, 3, &rp), 0);
  ASSERT_EQ(s->batch_results.size(), 3u);
  for (const auto& r : s->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(r.result.full_text.empty());
  }

  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  for (bool flash : {false, true}) {
    PlogCapture log;
    // The cache: a real one for three sequences, or none at all.
    transcribe::causal_lm::KvCache kv;
    const auto& ds = l.m().lm.s;
    if (flash) {
      ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(kv, l.m().backends.primary, 64, ds.n_kv_heads, ds.head_dim,
                                                         static_cast<int>(l.m().lm.w.layers.size()), 3, 0));
    }
    const auto pg = transcribe::canary_qwen::build_prefill_graph_batched(ctx, l.m(), kv, 8, 2, flash ? 4 : 3, flash);
    const auto sg = transcribe::canary_qwen::build_step_graph_batched(ctx, l.m(), kv, flash ? 65 : 64, 3, flash);
    EXPECT_EQ(pg.graph, nullptr);
    EXPECT_EQ(sg.io.graph, nullptr);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"canary_qwen prefill(batched): invalid arg",
                                                      "canary_qwen step(batched): invalid arg"}))
        << (flash ? "sequence count or size beyond the cache" : "flash off");
    if (flash) {
      EXPECT_NE(transcribe::canary_qwen::build_prefill_graph_batched(ctx, l.m(), kv, 8, 2, 3, true).graph, nullptr);
      EXPECT_NE(transcribe::canary_qwen::build_step_graph_batched(ctx, l.m(), kv, 64, 3, true).io.graph, nullptr);
    }
    kv.reset();
  }
  ggml_free(ctx);

  SessionPtr one = chat_session(l.model.get());
  const std::vector<Outcome> want = run_singly(one.get(), b, rp);
  SessionPtr off = chat_session(l.model.get());
  cq(off).dec_flash = false;
  ASSERT_EQ(ops->run_batch(off.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), 0);
  EXPECT_EQ(cq(off).kv_batched.k, nullptr) << "one at a time";
  expect_same(batch_outcomes(off.get()), want);
  SessionPtr single = chat_session(l.model.get());
  ASSERT_EQ(ops->run_batch(single.get(), b.ptrs.data(), b.counts.data(), 1, &rp), 0);
  EXPECT_EQ(cq(single).kv_batched.k, nullptr);
  expect_same(batch_outcomes(single.get()), {want[0]});
}

// The abort hook is asked before each utterance's encoder and before every batched step;
// when it fires the call returns 13 with the aborted flag set, and the one-at-a-time path
// keeps the results it appended.
TEST(CanaryQwenBatch, AbortDuringBatchGives13) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const Batch b = mixed_batch();
  auto rp = run_params();
  for (int fire_at : {1, 3, 4, 6}) {
    SCOPED_TRACE(fire_at);
    SessionPtr s = chat_session(l.model.get());
    AbortAt abort{fire_at};
    ASSERT_EQ(transcribe_session_set_abort_callback(s.get(), &AbortAt::hook, &abort), 0);
    EXPECT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(abort.calls, fire_at);
    EXPECT_TRUE(s->aborted);
    EXPECT_TRUE(s->batch_results.empty());
  }
  SessionPtr s = chat_session(l.model.get());
  cq(s).dec_flash = false;
  AbortAt abort{2};
  ASSERT_EQ(transcribe_session_set_abort_callback(s.get(), &AbortAt::hook, &abort), 0);
  EXPECT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->batch_results.size(), 1u);
}

// An utterance whose encoder refuses to build keeps that refusal's status in the batch, the
// status its own run returns.
TEST(CanaryQwenBatch, EncoderFailureKeepsItsStatus) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  l.m().hp.subsampling_factor = 4;  // the encoder graph refuses this geometry
  const Batch b = mixed_batch();
  auto rp = run_params();
  PlogCapture log;
  SessionPtr one = chat_session(l.model.get());
  const std::vector<Outcome> want = run_singly(one.get(), b, rp);
  ASSERT_EQ(want[0].status, TRANSCRIBE_ERR_GGUF_LOAD);
  SessionPtr s = chat_session(l.model.get());
  ASSERT_EQ(l.model->ops->run_batch(s.get(), b.ptrs.data(), b.counts.data(), b.n(), &rp), 0);
  expect_same(batch_outcomes(s.get()), want);
  EXPECT_EQ(log.errors().back(), "canary_qwen encoder: unsupported geometry subsampling_factor=4 num_mels=128");
}

// The shared batched decode takes only prompts whose audio rows lie inside them, and at
// least one prompt to decode; it refuses the others with 1 before it builds anything.
TEST(CanaryQwenBatch, BatchedDecodeRefusesPromptsItCannotLayOut) {
  Loaded l = load(random_fixture(fx_::CanaryQwenSpec{}));
  ASSERT_NE(l.model, nullptr) << l.status;
  const auto& m = l.m();
  const size_t E = static_cast<size_t>(m.lm.s.hidden);
  SessionPtr s = chat_session(l.model.get());
  auto make = [&](int len, int prefix, int n_audio, size_t audio_rows) {
    transcribe::speechlm::BatchedPrompt p;
    p.ok = true;
    p.ids.assign(static_cast<size_t>(len), 1);
    p.prefix = prefix;
    p.n_audio = n_audio;
    p.audio.assign(audio_rows * E, 0.5f);
    return p;
  };
  struct Case {
    const char* name;
    transcribe::speechlm::BatchedPrompt bad;
  };
  transcribe::speechlm::BatchedPrompt not_ok = make(6, 1, 2, 2);
  not_ok.ok = false;
  const Case cases[] = {{"audio past the prompt's end", make(6, 4, 3, 3)},
                        {"fewer audio rows than audio positions", make(6, 1, 3, 2)},
                        {"a negative prefix", make(6, -1, 2, 2)},
                        {"no prompt at all", make(0, 0, 0, 0)},
                        {"nothing to decode", not_ok}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<transcribe::speechlm::BatchedPrompt> prompts;
    if (c.bad.ok) prompts.push_back(make(6, 1, 2, 2));
    prompts.push_back(c.bad);
    transcribe::speechlm::BatchedDecodeSpec spec;  // no graph builders: nothing may be built
    spec.tag = "canary_qwen";
    spec.limit = 2048;
    int64_t us = -1;
    auto& cs = cq(s);
    EXPECT_EQ(transcribe::speechlm::decode_batched_prompts(*s, cs.compute_ctx, cs.sched, m.backends, m.lm, cs.kv_batched,
                                                           spec, prompts, us),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(cs.kv_batched.k, nullptr);
  }
}

}  // namespace
