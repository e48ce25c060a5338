// A random whisper model against the double-precision reference: the encoder output the
// session keeps, and the greedy text of a whole run.
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/whisper/reference.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace {

using namespace bf::testing;
namespace ref = bf::reference::whisper;

bf::fixtures::WhisperSpec compact(ggml_type type) {
  bf::fixtures::WhisperSpec s;
  s.real_vocab = false;
  s.enc_layers = 2;
  s.dec_layers = 2;
  s.d_model = 32;
  s.n_heads = 4;
  s.num_mels = 16;
  s.n_audio_ctx = 50;
  s.n_text_ctx = 16;
  s.n_samples = 16000;
  s.nb_max_frames = 100;
  s.matrix_type = type;
  return s;
}

// Heads of 8 values take ggml's attention; heads of 16 the engine's own (the encoder's frames
// over each other in one step, a token step over its caches).
TEST(WhisperReference, EncoderAndGreedyTextMatchTheReference) {
  transcribe::whisper::register_whisper_arch();
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16})
  for (int heads : {4, 2}) {
    SCOPED_TRACE(std::string(ggml_type_name(type)) + ", " + std::to_string(heads) + " heads");
    bf::fixtures::WhisperSpec spec = compact(type);
    spec.n_heads = heads;
    const auto fx = bf::fixtures::make_whisper_fixture(spec);
    const std::string path = temp_model_path("whisper_ref");
    ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, path));
    ModelPtr m = load_model_file(path);
    std::filesystem::remove(path);
    ASSERT_NE(m, nullptr);
    auto& wm = *static_cast<transcribe::whisper::WhisperModel*>(m.get());
    const auto clip = synthetic_clip(12000, 4);
    std::vector<float> padded(16000, 0.0f), feats;
    std::copy(clip.begin(), clip.end(), padded.begin());
    int nm = 0, frames = 0;
    ASSERT_FALSE(wm.mel->compute(padded.data(), padded.size(), feats, nm, frames, 1));
    ASSERT_EQ(frames, 100);
    std::vector<float> mel(feats.size());
    for (int j = 0; j < nm; ++j)
      for (int t = 0; t < frames; ++t) mel[static_cast<size_t>(t) * nm + j] = feats[static_cast<size_t>(j) * frames + t];
    const ref::Matrix enc = ref::encode(fx, mel, frames);

    // The decoder graphs alone, fed the reference's encoder output: the prompt's last logits.
    {
      ggml_init_params ip{64u << 20, nullptr, true};
      ggml_context* c = ggml_init(ip);
      auto g = transcribe::whisper::build_decoder_graph(c, wm.w, wm.hp, 4, 50, false);
      ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c, wm.backends.primary);
      const int32_t pr[4] = {fx.ids.sot, fx.ids.first_language + 1, fx.ids.transcribe, fx.ids.no_timestamps};
      ggml_backend_tensor_set(g.token_ids, pr, 0, sizeof pr);
      std::vector<float> eo;
      for (auto& row : enc) for (double v : row) eo.push_back(static_cast<float>(v));
      ggml_backend_tensor_set(g.encoder_out, eo.data(), 0, eo.size() * 4);
      std::vector<float> mk(16);
      for (int r = 0; r < 4; ++r) for (int cc = 0; cc < 4; ++cc) mk[r * 4 + cc] = cc <= r ? 0 : -1e9f;
      ggml_backend_tensor_set(g.causal_mask, mk.data(), 0, 64);
      ggml_backend_graph_compute(wm.backends.primary, g.graph);
      std::vector<float> lg(static_cast<size_t>(fx.ids.vocab));
      ggml_backend_tensor_get(g.logits_raw, lg.data(), 3 * lg.size() * 4, lg.size() * 4);
      auto rl = ref::next_logits(fx, enc, {pr[0], pr[1], pr[2], pr[3]});
      double worst = 0;
      for (size_t i = 0; i < lg.size(); ++i) worst = std::max(worst, std::abs(lg[i] - rl[i]));
      EXPECT_LT(worst, type == GGML_TYPE_F32 ? 1e-3 : 2e-2) << "cache-free decoder";
      ggml_backend_buffer_free(buf);
      ggml_free(c);
    }
    {
      transcribe::whisper::WhisperKvCache kv;
      // F16 caches with F16 weights, as a run makes them.
      ASSERT_TRUE(transcribe::whisper::kv_cache_init(kv, wm.backends.primary, type == GGML_TYPE_F16 ? 1 : 0, 16, 32, 2,
                                                     50));
      ggml_init_params ip{64u << 20, nullptr, true};
      ggml_context* c = ggml_init(ip);
      ggml_tensor* eot = ggml_new_tensor_2d(c, GGML_TYPE_F32, 32, 50);
      ggml_backend_buffer_t eb = ggml_backend_alloc_ctx_tensors(c, wm.backends.primary);
      std::vector<float> eo;
      for (auto& row : enc) for (double v : row) eo.push_back(static_cast<float>(v));
      ggml_backend_tensor_set(eot, eo.data(), 0, eo.size() * 4);
      ggml_context* c2 = ggml_init(ip);
      auto cg = transcribe::whisper::build_cross_kv_graph(c2, wm.w, wm.hp, kv, eot, 50);
      ggml_backend_buffer_t b2 = ggml_backend_alloc_ctx_tensors(c2, wm.backends.primary);
      ggml_backend_graph_compute(wm.backends.primary, cg.graph);
      ggml_context* c3 = ggml_init(ip);
      auto g = transcribe::whisper::build_decoder_kv_graph(c3, wm.w, wm.hp, kv, 4, 0, 50, 1, 1);
      ggml_backend_buffer_t b3 = ggml_backend_alloc_ctx_tensors(c3, wm.backends.primary);
      const int32_t pr[4] = {fx.ids.sot, fx.ids.first_language + 1, fx.ids.transcribe, fx.ids.no_timestamps};
      const int32_t ps[4] = {0, 1, 2, 3};
      ggml_backend_tensor_set(g.token_ids, pr, 0, sizeof pr);
      ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), ps, 0, sizeof ps);
      std::vector<float> mk(16);
      for (int r = 0; r < 4; ++r) for (int cc = 0; cc < 4; ++cc) mk[r * 4 + cc] = cc <= r ? 0 : -1e9f;
      ggml_backend_tensor_set(g.causal_mask, mk.data(), 0, 64);
      std::vector<float> cm(256 * 4);
      for (int r = 0; r < 4; ++r) for (int cc = 0; cc < 256; ++cc) cm[r * 256 + cc] = cc < 50 ? 0 : -1e9f;
      ggml_backend_tensor_set(g.cross_mask, cm.data(), 0, cm.size() * 4);
      ggml_backend_graph_compute(wm.backends.primary, g.graph);
      std::vector<float> lg(static_cast<size_t>(fx.ids.vocab));
      ggml_backend_tensor_get(g.logits_raw, lg.data(), 3 * lg.size() * 4, lg.size() * 4);
      auto rl = ref::next_logits(fx, enc, {pr[0], pr[1], pr[2], pr[3]});
      double worst = 0;
      for (size_t i = 0; i < lg.size(); ++i) worst = std::max(worst, std::abs(lg[i] - rl[i]));
      EXPECT_LT(worst, type == GGML_TYPE_F32 ? 1e-3 : 2e-2) << "cached decoder over a padded cross cache";
      // One token's step after the prompt, through flash attention as a run takes it: with F16
      // caches its attention is the step's own kernel, over every self row and the cross rows
      // the mask leaves open.
      ggml_context* c4 = ggml_init(ip);
      auto sg = transcribe::whisper::build_decoder_kv_graph(c4, wm.w, wm.hp, kv, 1, 4, 50, 1, 1 | 0x100);
      ggml_backend_buffer_t b4 = ggml_backend_alloc_ctx_tensors(c4, wm.backends.primary);
      const int32_t next = fx.ids.first_language + 3, at = 4;
      ggml_backend_tensor_set(sg.token_ids, &next, 0, sizeof next);
      ggml_backend_tensor_set(ggml_graph_get_tensor(sg.graph, "dec.pos_ids"), &at, 0, sizeof at);
      ASSERT_EQ(sg.causal_mask, nullptr);
      ggml_backend_tensor_set(sg.cross_mask, cm.data(), 0, 256 * 4);
      ggml_backend_graph_compute(wm.backends.primary, sg.graph);
      ggml_backend_tensor_get(sg.logits_raw, lg.data(), 0, lg.size() * 4);
      rl = ref::next_logits(fx, enc, {pr[0], pr[1], pr[2], pr[3], next});
      worst = 0;
      for (size_t i = 0; i < lg.size(); ++i) worst = std::max(worst, std::abs(lg[i] - rl[i]));
      EXPECT_LT(worst, type == GGML_TYPE_F32 ? 1e-3 : 2e-2) << "one step over the caches";
      ggml_backend_buffer_free(eb); ggml_backend_buffer_free(b2); ggml_backend_buffer_free(b3);
      ggml_backend_buffer_free(b4);
      ggml_free(c); ggml_free(c2); ggml_free(c3); ggml_free(c4); kv.release();
    }
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    e.temperature_inc = 0;  // one greedy attempt, whatever its quality
    SessionPtr s = new_session(m.get(), 2);
    auto p = run_params();
    p.language = "de";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    p.ext = &e;
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p), 0);

    auto& ws = *static_cast<transcribe::whisper::WhisperSession*>(s.get());
    ASSERT_EQ(ws.enc_out.d1, 50);
    std::vector<float> got(static_cast<size_t>(ws.enc_out.d0 * ws.enc_out.d1));
    ggml_backend_tensor_get(ws.enc_out.tensor, got.data(), 0, got.size() * sizeof(float));
    double worst = 0;
    for (size_t t = 0; t < enc.size(); ++t)
      for (size_t c = 0; c < enc[t].size(); ++c) worst = std::max(worst, std::abs(got[t * enc[t].size() + c] - enc[t][c]));
    EXPECT_LT(worst, type == GGML_TYPE_F32 ? 2e-3 : 2e-2);

    const auto& I = fx.ids;
    const std::vector<int32_t> prompt = {I.sot, I.first_language + 1, I.transcribe, I.no_timestamps};
    const auto ids = ref::greedy(fx, enc, prompt, wm.hp.suppress_tokens, wm.hp.begin_suppress_tokens, 16);
    ASSERT_FALSE(ids.empty());
    std::string text;
    for (int32_t id : ids)
      if (id < I.eot) text += fx.pieces[static_cast<size_t>(id)];
    const size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
    EXPECT_EQ(s->result.full_text, text);
    std::string want_raw;
    for (int32_t id : ids) want_raw += fx.pieces[static_cast<size_t>(id)];
    EXPECT_EQ(s->result.raw_text, want_raw);
  }
}

}  // namespace

namespace {

// Sampled decodes repeat with their seed, and seed 0 is a fixed seed too, so that a fallback
// decode gives the same text on every run.
TEST(WhisperReference, SampledDecodesRepeatWithTheirSeed) {
  transcribe::whisper::register_whisper_arch();
  auto spec = compact(GGML_TYPE_F32);
  spec.weight_scale = 0.3f;  // flat logits: sampling spreads
  const auto fx = bf::fixtures::make_whisper_fixture(spec);
  const std::string path = temp_model_path("whisper_seed");
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, path));
  ModelPtr m = load_model_file(path);
  std::filesystem::remove(path);
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(12000, 8);
  auto text = [&](uint32_t seed) {
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    e.temperature = 1.0f;
    e.temperature_inc = 0;
    e.seed = seed;
    SessionPtr s = new_session(m.get(), 2);
    auto p = run_params();
    p.language = "en";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    p.ext = &e;
    EXPECT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p), 0);
    return s->result.raw_text;
  };
  EXPECT_EQ(text(0), text(0));
  EXPECT_EQ(text(7), text(7));
  EXPECT_NE(text(7), text(8));
}

}  // namespace

namespace {

// The fixed-window decode (one step graph per attempt, as GPU backends take it) gives the
// per-step decode's text, greedy and sampled, with and without timestamps, in both weight
// types and with and without the fused attention kernel.
TEST(WhisperReference, FixedWindowDecodesAsPerStep) {
  transcribe::whisper::register_whisper_arch();
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    const auto fx = bf::fixtures::make_whisper_fixture(compact(type));
    const std::string path = temp_model_path("whisper_window");
    ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, path));
    ModelPtr m = load_model_file(path);
    std::filesystem::remove(path);
    ASSERT_NE(m, nullptr);
    const auto clip = synthetic_clip(12000, 4);
    struct Case {
      float temperature;
      transcribe_timestamp_kind timestamps;
      bool flash;
    };
    for (const Case& c : {Case{0.0f, TRANSCRIBE_TIMESTAMPS_NONE, true}, Case{0.0f, TRANSCRIBE_TIMESTAMPS_SEGMENT, true},
                          Case{1.0f, TRANSCRIBE_TIMESTAMPS_NONE, true}, Case{0.0f, TRANSCRIBE_TIMESTAMPS_NONE, false}}) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " temperature " + std::to_string(c.temperature) + " timestamps " +
                   std::to_string(c.timestamps) + (c.flash ? " flash" : " no flash"));
      if (!c.flash) ::setenv("TRANSCRIBE_NO_FLASH", "1", 1);
      auto decode = [&](bool fixed_window) {
        transcribe_whisper_run_ext e;
        transcribe_whisper_run_ext_init(&e);
        e.temperature = c.temperature;
        e.temperature_inc = 0;
        e.seed = 5;
        SessionPtr s = new_session(m.get(), 2);
        static_cast<transcribe::whisper::WhisperSession*>(s.get())->fixed_window = fixed_window;
        auto p = run_params();
        p.language = "de";
        p.timestamps = c.timestamps;
        p.ext = &e;
        const transcribe_status st = transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
        return std::pair{st, s->result.raw_text};
      };
      const auto per_step = decode(false);
      const auto window = decode(true);
      ::unsetenv("TRANSCRIBE_NO_FLASH");
      EXPECT_EQ(per_step.first, TRANSCRIBE_OK);
      EXPECT_EQ(window.first, per_step.first);
      EXPECT_EQ(window.second, per_step.second);
      EXPECT_FALSE(per_step.second.empty());
    }
  }
}

// On the CPU every Q8_0 weight of the encoder and of the decoder goes to the engine's own
// product, not ggml's.
TEST(WhisperRun, Q8WeightsRunThroughTheEnginesOwnProduct) {
  transcribe::whisper::register_whisper_arch();
  const auto fx = bf::fixtures::make_whisper_fixture(compact(GGML_TYPE_Q8_0));
  const std::string path = temp_model_path("whisper_q8");
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, path));
  ModelPtr m = load_model_file(path);
  std::filesystem::remove(path);
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(12000, 4);
  auto p = run_params();
  expect_q8_0_weights_in_own_products(static_cast<transcribe::whisper::WhisperSession*>(s.get())->sched, [&] {
    transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  });
}

}  // namespace
