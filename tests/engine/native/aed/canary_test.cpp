// The canary family on random tiny models against the double-precision reference: the text of
// a run, how language and punctuation options change the prompt and so the output, the load
// refusals and the session and budget limits.
#include <algorithm>
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/aed/reference.hpp"
#include "engine/native/core/dump_dir.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace {

using namespace bf::testing;
namespace ref = bf::reference::aed;
using bf::fixtures::AedFixture;

ModelPtr load(const AedFixture& fx, transcribe_status* st = nullptr, const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::canary::register_canary_arch();
  const std::string path = temp_model_path("canary");
  EXPECT_TRUE(bf::fixtures::write_aed_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

std::vector<float> mel_of(transcribe_model* m, const std::vector<float>& clip, int& frames) {
  auto& am = *static_cast<transcribe::encdec::AedModel*>(m);
  std::vector<float> feats;
  int nm = 0;
  EXPECT_FALSE(am.mel->compute(clip.data(), clip.size(), feats, nm, frames, 1));
  return feats;
}

std::string text_of(const AedFixture& fx, const std::vector<int32_t>& ids) {
  std::string t;
  for (int32_t id : ids) {
    if (id < 18) continue;  // control pieces
    std::string p = fx.pieces[static_cast<size_t>(id)];
    for (size_t at; (at = p.find("\xE2\x96\x81")) != std::string::npos;) p.replace(at, 3, " ");
    t += p;
  }
  return !t.empty() && t[0] == ' ' ? t.substr(1) : t;
}

struct Prompted {
  const char* language;
  int pnc;
};

TEST(Canary, RunsPrintTheReferenceTextForEachPrompt) {
  for (bool projection : {false, true}) {
    SCOPED_TRACE(projection ? "with projection" : "no projection");
    bf::fixtures::AedSpec spec;
    spec.projection = projection;
    spec.enc_d_model = projection ? 48 : 32;
    spec.weight_scale = 2.0f;
    const AedFixture fx = bf::fixtures::make_aed_fixture(spec);
    ModelPtr m = load(fx);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "canary");
    const auto clip = synthetic_clip(16000, 5);
    int frames = 0;
    const auto mel = mel_of(m.get(), clip, frames);
    const auto enc = ref::encode(fx, mel, frames);
    std::vector<std::string> texts;
    for (const Prompted& pr : {Prompted{nullptr, 0}, Prompted{"de", 0}, Prompted{"en", TRANSCRIBE_CONTROL_OFF}}) {
      SCOPED_TRACE(std::string(pr.language ? pr.language : "(none)") + " pnc " + std::to_string(pr.pnc));
      const std::string lang = pr.language ? pr.language : "en";
      const std::vector<int32_t> prompt = {fx.id("\xE2\x96\x81"), fx.id("<|startofcontext|>"),
                                           fx.id("<|startoftranscript|>"), fx.id("<|emo:undefined|>"),
                                           fx.id("<|" + lang + "|>"), fx.id("<|" + lang + "|>"),
                                           fx.id(pr.pnc == TRANSCRIBE_CONTROL_OFF ? "<|nopnc|>" : "<|pnc|>"),
                                           fx.id("<|noitn|>"), fx.id("<|notimestamp|>"), fx.id("<|nodiarize|>")};
      const auto ids = ref::greedy(fx, enc, prompt, 54);
      SessionPtr s = new_session(m.get(), 2);
      auto p = run_params();
      p.language = pr.language;
      p.pnc = pr.pnc;
      const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
      ASSERT_EQ(st, ids.size() < 54 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(s->result.full_text, text_of(fx, ids));
      texts.push_back(s->result.full_text);
    }
    // The prompt steers the decoder: each option gives its own text here.
    EXPECT_NE(texts[0], texts[1]);
    EXPECT_NE(texts[0], texts[2]);
  }
}

// With dumps on, a run writes the encoder's stages and the prompt pass's decoder sub-layers
// under their names, stages and shapes; the output the decoder reads is the reference
// encoder's.
TEST(Canary, DumpsEncoderStages) {
  bf::test::DumpDir dumps;
  bf::fixtures::AedSpec spec;
  spec.enc_layers = 3;
  spec.dec_layers = 4;  // the first, middle and last layers: 0, 2 and 3
  spec.projection = true;
  spec.enc_d_model = 48;
  const AedFixture fx = bf::fixtures::make_aed_fixture(spec);
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(16000, 7);
  SessionPtr s = new_session(m.get(), 2);
  auto p = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  int frames = 0;
  const auto mel = mel_of(m.get(), clip, frames);
  const auto enc = ref::encode(fx, mel, frames);
  const int64_t T = enc.T, E = 48, D = 32;
  std::vector<bf::test::ExpectedDump> want = {{"enc.mel.in", "encoder.mel", {128, frames}},
                                              {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, E}},
                                              {"enc.pre_encode.out", "encoder.pre_encode", {T, E}},
                                              {"enc.block.0.out", "encoder.block0.out", {T, E}},
                                              {"enc.block.1.out", "encoder.block1.out", {T, E}},
                                              {"enc.block.2.out", "encoder.block2.out", {T, E}},
                                              {"enc.native", "encoder.native_out", {T, E}},
                                              {"enc.final", "encoder.final", {T, D}}};
  const int64_t W = transcribe::canary::prompt_length(*static_cast<const transcribe::canary::CanaryModel*>(m.get()));
  for (int l : {0, 2, 3})
    for (const char* part : {"self_attn", "cross_attn", "ffn"})
      want.push_back({"dec.layer." + std::to_string(l) + "." + part + ".out",
                      "decoder.layer" + std::to_string(l) + "." + part, {W, D}});
  bf::test::expect_dumps(dumps, want);
  EXPECT_EQ(dumps.names().size(), want.size());
  const auto out = dumps.read("enc.final");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->values.size(), enc.data.size());
  double worst = 0;
  for (size_t i = 0; i < enc.data.size(); ++i) worst = std::max(worst, std::abs(enc.data[i] - out->values[i]));
  EXPECT_LT(worst, 3e-2);
}

// A long clip's subsampling runs slice by slice: the encoder output is still the reference
// encoder's, and the compute buffer stays below what the whole first stage alone would take.
TEST(Canary, LongInputEncodesSliceBySlice) {
  bf::fixtures::AedSpec spec;
  spec.sub_channels = 16;
  spec.weight_scale = 2.0f;
  const AedFixture fx = bf::fixtures::make_aed_fixture(spec);
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(30 * 16000, 5);
  SessionPtr s = new_session(m.get(), 2);
  auto p = run_params();
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  int frames = 0;
  const auto mel = mel_of(m.get(), clip, frames);
  const auto enc = ref::encode(fx, mel, frames);
  auto& as = *static_cast<transcribe::encdec::AedSession*>(s.get());
  ASSERT_GT(enc.T, 3 * 64);  // several slices
  ASSERT_EQ(as.enc_out.size(), enc.data.size());
  double worst = 0;
  for (size_t i = 0; i < enc.data.size(); ++i) worst = std::max(worst, std::abs(enc.data[i] - as.enc_out[i]));
  EXPECT_LT(worst, 3e-2);
  // The first stage's output at full length: channels x 64 bins x half the frames, F32.
  const size_t whole_first_stage = static_cast<size_t>(spec.sub_channels) * 64 * static_cast<size_t>(frames / 2) * 4;
  size_t held = 0;
  for (int i = 0; i < ggml_backend_sched_get_n_backends(as.sched); ++i)
    held += ggml_backend_sched_get_buffer_size(as.sched, ggml_backend_sched_get_backend(as.sched, i));
  EXPECT_LT(held, whole_first_stage);
}

TEST(Canary, LoadRefusesWhatCannotRun) {
  struct Case {
    const char* what;
    std::function<void(bf::fixtures::AedSpec&)> spec;
    std::function<void(gguf_context*)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"widths differ without a projection", [](auto& s) { s.enc_d_model = 48; }, {},
       "canary: encoder d_model (48) != decoder d_model (32) without stt.canary.decoder.encoder_decoder_proj"},
      {"special id past the vocabulary", [](auto&) {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary.special.pnc_id", 4000); },
       "canary: stt.canary.special.pnc_id (4000) is outside the vocabulary (33)"},
      {"language id past the vocabulary", [](auto&) {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary.special.lang.de_id", 99); },
       "canary: language 'de' id (99) is outside the vocabulary (33)"},
      {"unknown prompt format", [](auto&) {},
       [](gguf_context* g) { gguf_set_val_str(g, "stt.canary.tokenizer.prompt_format", "canary3"); },
       "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
      {"no required special id", [](auto&) {}, [](gguf_context* g) { gguf_remove_key(g, "stt.canary.special.pad_id"); },
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"a hop of 0, which the mel front end would divide by", [](auto&) {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.hop_length", 0); },
       "canary: frontend dimensions must be positive (win_length at most n_fft)"},
      {"a mel count that would size a filter bank of gigabytes", [](auto&) {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 16711808); },
       "canary: stt.frontend.num_mels=16711808 exceeds 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bf::fixtures::AedSpec spec;
    c.spec(spec);
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(bf::fixtures::make_aed_fixture(spec), &st, c.edit);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto errs = log.errors();
    EXPECT_NE(std::find(errs.begin(), errs.end(), c.line), errs.end()) << (errs.empty() ? "" : errs.back());
  }
}

TEST(Canary, SessionAndBudgetLimits) {
  const AedFixture fx = bf::fixtures::make_aed_fixture({});
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  // A context shorter than the ten-id prompt is refused when the session is made.
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 9;
  transcribe_session* raw = nullptr;
  {
    PlogCapture log;
    EXPECT_EQ(transcribe_session_init(m.get(), &sp, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
  }
  // With room for two ids after the prompt the run stops there and says so.
  sp.n_ctx = 12;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), 0);
  SessionPtr s(raw);
  const auto clip = synthetic_clip(8000, 6);
  int frames = 0;
  const auto mel = mel_of(m.get(), clip, frames);
  const auto enc = ref::encode(fx, mel, frames);
  const std::vector<int32_t> prompt = {fx.id("\xE2\x96\x81"), fx.id("<|startofcontext|>"), fx.id("<|startoftranscript|>"),
                                       fx.id("<|emo:undefined|>"), fx.id("<|en|>"), fx.id("<|en|>"), fx.id("<|pnc|>"),
                                       fx.id("<|noitn|>"), fx.id("<|notimestamp|>"), fx.id("<|nodiarize|>")};
  const auto ids = ref::greedy(fx, enc, prompt, 2);
  auto p = run_params();
  PlogCapture log;
  const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  if (ids.size() == 2) {
    EXPECT_EQ(st, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->truncated, 1);
  } else {
    EXPECT_EQ(st, TRANSCRIBE_OK);
  }
  EXPECT_EQ(s->result.full_text, text_of(fx, ids));
  p.language = "xx";
  EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p),
            TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// With more positions than a decode can reach, the self cache holds only the prompt and the
// token budget, and both decodes fit in it: the fixed window over the whole cache gives the
// per-step decode's text and status.
TEST(Canary, SelfCacheHoldsTheRowsADecodeReaches) {
  bf::fixtures::AedSpec spec;
  spec.max_position = 1024;
  spec.weight_scale = 2.0f;
  const AedFixture fx = bf::fixtures::make_aed_fixture(spec);
  ModelPtr m = load(fx);
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(16000, 5);
  const int prompt = 10, budget = 512;
  std::vector<std::pair<transcribe_status, std::string>> decoded;
  for (bool fixed_window : {false, true}) {
    SCOPED_TRACE(fixed_window ? "fixed window" : "per step");
    SessionPtr s = new_session(m.get(), 2);
    auto& as = *static_cast<transcribe::encdec::AedSession*>(s.get());
    as.fixed_window = fixed_window;
    auto p = run_params();
    const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    decoded.emplace_back(st, s->result.full_text);
    EXPECT_EQ(as.kv.n_ctx, prompt + budget);
    ASSERT_NE(as.kv.self_k, nullptr);
    EXPECT_EQ(ggml_nelements(as.kv.self_k), int64_t{as.kv.n_ctx} * spec.dec_d_model * spec.dec_layers);
  }
  EXPECT_FALSE(decoded[0].second.empty());
  EXPECT_EQ(decoded[1], decoded[0]);
}

}  // namespace
