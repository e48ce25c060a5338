// The cohere_asr family on random tiny models against the double-precision reference: the text
// of runs in two languages, the load refusals and the session limit.
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/aed/reference.hpp"
#include "engine/native/core/dump_dir.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace {

using namespace bf::testing;
namespace ref = bf::reference::aed;
using bf::fixtures::AedFixture;

bf::fixtures::AedSpec cohere_spec() {
  bf::fixtures::AedSpec s;
  s.family = "cohere_asr";
  s.enc_d_model = 48;
  s.activation = "silu";
  s.weight_scale = 2.0f;
  s.seed = 3;
  return s;
}

ModelPtr load(const AedFixture& fx, transcribe_status* st = nullptr, const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::cohere::register_cohere_arch();
  const std::string path = temp_model_path("cohere");
  EXPECT_TRUE(bf::fixtures::write_aed_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

TEST(Cohere, RunsPrintTheReferenceTextInEachLanguage) {
  const AedFixture fx = bf::fixtures::make_aed_fixture(cohere_spec());
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "cohere-asr");
  const auto clip = synthetic_clip(16000, 7);
  auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
  std::vector<float> mel;
  int nm = 0, frames = 0;
  ASSERT_FALSE(am.mel->compute(clip.data(), clip.size(), mel, nm, frames, 1));
  const auto enc = ref::encode(fx, mel, frames);
  std::vector<std::string> texts;
  for (const char* lang : {static_cast<const char*>(nullptr), "de"}) {
    SCOPED_TRACE(lang ? lang : "(none)");
    const std::string l = std::string("<|") + (lang ? lang : "en") + "|>";
    const std::vector<int32_t> prompt = {fx.id("\xE2\x96\x81"), fx.id("<|startofcontext|>"), fx.id("<|startoftranscript|>"),
                                         fx.id("<|emo:undefined|>"), fx.id(l), fx.id(l), fx.id("<|pnc|>"),
                                         fx.id("<|noitn|>"), fx.id("<|notimestamp|>"), fx.id("<|nodiarize|>")};
    const auto ids = ref::greedy(fx, enc, prompt, 54);
    SessionPtr s = new_session(m.get(), 2);
    auto p = run_params();
    p.language = lang;
    const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    EXPECT_EQ(st, ids.size() < 54 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // The raw text keeps every piece the decoder gave, control pieces included.
    std::string raw;
    for (int32_t id : ids) {
      std::string piece = fx.pieces[static_cast<size_t>(id)];
      for (size_t at; (at = piece.find("\xE2\x96\x81")) != std::string::npos;) piece.replace(at, 3, " ");
      raw += piece;
    }
    EXPECT_EQ(s->result.full_text, !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw);
    texts.push_back(s->result.full_text);
  }
  EXPECT_NE(texts[0], texts[1]);
}

// With dumps on, a run writes the encoder's stages and the prompt pass's under their names,
// stages and shapes; the projection the decoder reads is the reference encoder's.
TEST(Cohere, DumpsEncoderStagesAndThePromptPass) {
  bf::test::DumpDir dumps;
  auto spec = cohere_spec();
  spec.enc_layers = 4;
  spec.dec_layers = 2;
  const AedFixture fx = bf::fixtures::make_aed_fixture(spec);
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(16000, 7);
  auto& am = *static_cast<transcribe::encdec::AedModel*>(m.get());
  SessionPtr s = new_session(m.get(), 2);
  auto p = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  std::vector<float> mel;
  int nm = 0, frames = 0;
  ASSERT_FALSE(am.mel->compute(clip.data(), clip.size(), mel, nm, frames, 1));
  const auto enc = ref::encode(fx, mel, frames);
  const int64_t T = enc.T, E = 48, D = 32, V = am.w.token_embd->ne[1];
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "encoder.mel", {nm, frames}},
                                 {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, E}},
                                 {"enc.pre_encode.out", "encoder.pre_encode", {T, E}},
                                 {"enc.block.0.out", "encoder.block0.out", {T, E}},
                                 {"enc.block.1.out", "encoder.block_mid.out", {T, E}},
                                 {"enc.block.3.out", "encoder.block_last.out", {T, E}},
                                 {"enc.final", "encoder.final", {T, E}},
                                 {"enc_dec_proj.out", "encoder.enc_dec_proj", {T, D}},
                                 {"dec.token_emb", "decoder.embedding", {10, D}},
                                 {"dec.pos_emb", "decoder.position_embedding", {10, D}},
                                 {"dec.embed_norm", "decoder.embed_norm", {10, D}},
                                 {"dec.block.0.out", "decoder.block0.out", {10, D}},
                                 {"dec.block.1.out", "decoder.block1.out", {10, D}},
                                 {"dec.out_before_head", "decoder.out_before_head", {10, D}},
                                 {"dec.logits_raw", "decoder.logits_raw", {10, V}},
                                 {"dec.logits", "decoder.logits", {10, V}}});
  EXPECT_EQ(dumps.names().size(), 16u);
  // The head's log-softmax, row by row, of the raw logits.
  const auto raw = dumps.read("dec.logits_raw"), lp = dumps.read("dec.logits");
  ASSERT_TRUE(raw.has_value() && lp.has_value());
  double worst_lp = 0;
  for (int64_t r = 0; r < 10; ++r) {
    const float* row = raw->values.data() + r * V;
    double mx = row[0], sum = 0;
    for (int64_t k = 0; k < V; ++k) mx = std::max<double>(mx, row[k]);
    for (int64_t k = 0; k < V; ++k) sum += std::exp(row[k] - mx);
    for (int64_t k = 0; k < V; ++k)
      worst_lp = std::max(worst_lp, std::abs(lp->values[r * V + k] - (row[k] - mx - std::log(sum))));
  }
  EXPECT_LT(worst_lp, 1e-4);
  const auto proj = dumps.read("enc_dec_proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), enc.data.size());
  double worst = 0;
  for (size_t i = 0; i < enc.data.size(); ++i) worst = std::max(worst, std::abs(enc.data[i] - proj->values[i]));
  EXPECT_LT(worst, 3e-2);
}

// A dumped run keeps its whole prompt logits and picks on the host; its text is the plain
// run's, whose pick is the device's argmax.
TEST(Cohere, ADumpedRunPrintsThePlainRunsText) {
  ModelPtr m = load(bf::fixtures::make_aed_fixture(cohere_spec()));
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  auto p = run_params();
  for (unsigned seed : {3u, 7u, 11u}) {
    SCOPED_TRACE(seed);
    const auto clip = synthetic_clip(16000, seed);
    const transcribe_status plain = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    const std::string text = s->result.raw_text;
    bf::test::DumpDir dumps;
    EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p), plain);
    EXPECT_EQ(s->result.raw_text, text);
    EXPECT_TRUE(dumps.read("dec.logits").has_value());
  }
}

TEST(Cohere, LoadAndSessionRefusals) {
  struct Case {
    std::function<void(gguf_context*)> edit;
    const char* line;
  };
  const Case cases[] = {
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann_periodic"); },
       "cohere: unsupported frontend window \"hann_periodic\" (only \"hann\" is implemented)"},
      {[](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.eos_token_id"); },
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 1024); },
       "cohere: frontend win_length (1024) > n_fft (512)"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 16711808); },
       "cohere: stt.frontend.num_mels=16711808 exceeds 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(bf::fixtures::make_aed_fixture(cohere_spec()), &st, c.edit), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto errs = log.errors();
    EXPECT_NE(std::find(errs.begin(), errs.end(), c.line), errs.end()) << (errs.empty() ? "" : errs.back());
  }
  {
    AedFixture fx = bf::fixtures::make_aed_fixture(cohere_spec());
    ASSERT_TRUE(fx.erase("enc.blocks.0.conv.bn.running_var"));
    transcribe_status st = 0;
    PlogCapture log;
    EXPECT_EQ(load(fx, &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
  }
  ModelPtr m = load(bf::fixtures::make_aed_fixture(cohere_spec()));
  ASSERT_NE(m, nullptr);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 9;
  transcribe_session* raw = nullptr;
  PlogCapture log;
  EXPECT_EQ(transcribe_session_init(m.get(), &sp, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
