// Running a granite_speech_nar model: stacked features, the encoder, the first transcript from
// the pooled BPE head, the projector, the slotted text input, one bidirectional pass of the
// text model and the collapse of its slot predictions.
#include <algorithm>
#include <chrono>

#include <ggml-backend.h>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"

namespace transcribe::granite_nar {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

transcribe_status compute(GraniteNarSession& s, ggml_cgraph* graph, const char* failure) {
  apply_thread_count(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
  if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, failure, static_cast<int>(cs));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

void zero_fill(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
}

void finish(GraniteNarSession& s, const std::string& text, int64_t duration) {
  speechlm::set_single_segment(&s, text, text, duration);
}

transcribe_status run_one(GraniteNarSession& s, const float* pcm, int32_t n) {
  GraniteNarModel& m = s.gmodel();
  const HParams& hp = m.hp;
  reset_result_set(&s);
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  s.frontend_us = s.encode_us = s.decode_us = 0;
  s.T = s.n_audio = s.n_text = 0;
  const int64_t duration = speechlm::duration_ms(n, hp.fe_sample_rate);

  auto t0 = Clock::now();
  int T = 0;
  if (transcribe_status st = granite::compute_stacked_mel(*m.frontend, pcm, n, s.n_threads, s.features, T, "granite_nar")) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.T = T;
  s.frontend_us = us_since(t0);
  const int64_t mel_shape[2] = {T, hp.enc_input_dim};
  dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(T) * hp.enc_input_dim, mel_shape, 2, "encoder");

  const family::GraphStep enc_texts{"granite_nar run: compute context allocation failed — out of memory.",
                                    "granite_nar run: sched_new failed",
                                    "granite_nar run: encoder graph allocation failed — out of memory."};
  if (auto st = family::new_compute_context(s.compute_ctx, 32u << 20, enc_texts)) return st;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m, T);
  if (eg.cat_out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, eg.graph, enc_texts)) return st;
  granite::upload_encoder_inputs(eg.base, s.features, hp.context_size, hp.enc_max_pos_emb);
  t0 = Clock::now();
  if (auto st = compute(s, eg.graph, "granite_nar run: encoder compute failed (%d)")) return st;
  s.encode_us = us_since(t0);
  for (const char* name : {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                           "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.ctc_logits"})
    if (ggml_tensor* t = ggml_graph_get_tensor(eg.graph, name)) dump_tensor(name, t, "encoder");
  for (int b : {0, hp.enc_n_layers / 2 - 1, hp.enc_n_layers / 2, hp.enc_n_layers - 1}) {
    const std::string name = "enc.block." + std::to_string(b) + ".out";
    if (ggml_tensor* t = ggml_graph_get_tensor(eg.graph, name.c_str())) dump_tensor(name.c_str(), t, "encoder");
  }
  s.enc_cat = speechlm::read_f32(eg.cat_out);
  s.bpe_logits = eg.bpe_logits != nullptr ? speechlm::read_f32(eg.bpe_logits) : std::vector<float>{};
  std::vector<float> importance;
  if (eg.blank_probs != nullptr) {
    importance = speechlm::read_f32(eg.blank_probs);
    for (float& v : importance) v = 1.0f - v;
  }

  std::vector<int32_t> first;
  if (eg.bpe_logits != nullptr && !importance.empty())
    bpe_ctc_importance_decode(importance, s.bpe_logits.data(), hp.bpe_output_dim, T, hp.bpe_pool_window,
                              hp.bpe_blank_id, first);
  if (first.empty()) {
    finish(s, "", duration);
    return TRANSCRIBE_OK;
  }

  const family::GraphStep prj_texts{"granite_nar run: projector compute context allocation failed — out of memory.",
                                    "granite_nar run: sched_new failed",
                                    "granite_nar run: projector graph allocation failed — out of memory."};
  if (auto st = family::new_compute_context(s.compute_ctx, 16u << 20, prj_texts)) return st;
  ProjectorGraph pg = build_projector_graph(s.compute_ctx, m, T);
  if (pg.out == nullptr || pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, pg.graph, prj_texts)) return st;
  ggml_backend_tensor_set(pg.enc, s.enc_cat.data(), 0, ggml_nbytes(pg.enc));
  zero_fill(pg.pad);
  if (auto st = compute(s, pg.graph, "granite_nar run: projector compute failed (%d)")) return st;
  if (ggml_tensor* t = ggml_graph_get_tensor(pg.graph, "proj.qformer.out")) dump_tensor("proj.qformer.out", t, "projector");
  dump_tensor("proj.out", pg.out, "projector");
  s.n_audio = std::min(pg.n_audio, T / hp.downsample_rate);
  s.audio = speechlm::read_f32(pg.out);
  s.audio.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.llm_dim));

  const std::vector<int32_t> slots = make_text_slots(first, hp.eos_id);
  const int n_text = static_cast<int>(slots.size());
  s.n_text = n_text;
  const int32_t limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  if (static_cast<int64_t>(limit) < static_cast<int64_t>(s.n_audio) + n_text) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
               "audio or see transcribe_capabilities.max_audio_ms.",
               s.n_audio, n_text, limit);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The text model multiplies every input by the embedding multiplier; the audio is already at scale.
  std::vector<float> audio_in = s.audio;
  if (hp.embedding_multiplier > 0.0f)
    for (float& v : audio_in) v /= hp.embedding_multiplier;

  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const auto t_dec = Clock::now();
  const family::GraphStep dec_texts{"granite_nar run: decoder compute context allocation failed — out of memory.",
                                    "granite_nar run: sched_new failed",
                                    "granite_nar run: decoder graph allocation failed — out of memory."};
  if (auto st = family::new_compute_context(s.compute_ctx, 128u << 20, dec_texts)) return st;
  DecoderGraph dg = build_decoder_graph(s.compute_ctx, m, s.n_audio, n_text);
  if (dg.logits == nullptr || dg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, dg.graph, dec_texts)) return st;
  ggml_backend_tensor_set(dg.audio, audio_in.data(), 0, ggml_nbytes(dg.audio));
  ggml_backend_tensor_set(dg.ids, slots.data(), 0, ggml_nbytes(dg.ids));
  std::vector<int32_t> positions(static_cast<size_t>(s.n_audio + n_text));
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(dg.positions, positions.data(), 0, ggml_nbytes(dg.positions));
  if (auto st = compute(s, dg.graph, "granite_nar run: decoder compute failed (%d)")) return st;
  if (ggml_tensor* t = ggml_graph_get_tensor(dg.graph, "dec.flat_embeds")) dump_tensor("dec.flat_embeds", t, "decoder");
  dump_tensor("dec.text_logits", dg.logits, "decoder");
  const std::vector<float> logits = speechlm::read_f32(dg.logits);
  s.decode_us = us_since(t_dec);
  const std::vector<int32_t> final_tokens = decode_slot_logits(logits.data(), hp.vocab_size, n_text, hp.eos_id);
  finish(s, m.tok.decode(final_tokens), duration);
  return TRANSCRIBE_OK;
}

}  // namespace

void bpe_ctc_importance_decode(const std::vector<float>& importance, const float* logits, int C, int T, int W,
                               int blank, std::vector<int32_t>& out) {
  out.clear();
  if (C <= 0 || T <= 0 || W <= 0 || logits == nullptr) return;
  if (importance.size() < static_cast<size_t>(T)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
    return;
  }
  if (C < 2) return;
  const int NW = (T + W - 1) / W;
  std::vector<double> pooled(static_cast<size_t>(C));
  int prev = -1;
  for (int i = 0; i < NW; ++i) {
    const int f0 = i * W, f1 = std::min(T, (i + 1) * W);
    double total = 0;
    for (int f = f0; f < f1; ++f) total += importance[static_cast<size_t>(f)];
    if (total <= 1e-9) {
      prev = blank;
      continue;
    }
    std::fill(pooled.begin(), pooled.end(), 0.0);
    for (int f = f0; f < f1; ++f) {
      const double wgt = importance[static_cast<size_t>(f)] / total;
      const float* row = logits + static_cast<size_t>(f) * static_cast<size_t>(C);
      for (int c = 0; c < C; ++c) pooled[static_cast<size_t>(c)] += wgt * row[c];
    }
    int winner = blank;
    double best = pooled[0];
    for (int j = 1; j < C; ++j)
      if (pooled[static_cast<size_t>(j)] > best) {
        best = pooled[static_cast<size_t>(j)];
        winner = j;
      }
    if (winner != blank && winner != prev) out.push_back(blank == 0 ? winner - 1 : winner);
    prev = winner;
  }
}

std::vector<int32_t> make_text_slots(const std::vector<int32_t>& tokens, int32_t eos) {
  const size_t n = tokens.size();
  std::vector<int32_t> slots(std::max<size_t>(8, 2 * n + 1), eos);
  for (size_t k = 0; k < n; ++k) slots[2 * k + 1] = tokens[k];
  return slots;
}

std::vector<int32_t> decode_slot_logits(const float* logits, int V, int n, int32_t eos) {
  std::vector<int32_t> out;
  int32_t prev = -1;
  for (int i = 0; i < n; ++i) {
    const int32_t c = V < 2 ? 0 : speechlm::argmax(logits + static_cast<size_t>(i) * static_cast<size_t>(V), V);
    if (c == eos) prev = eos;
    else if (c != prev) {
      out.push_back(c);
      prev = c;
    }
  }
  return out;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug_dump_init();
  auto& s = *static_cast<GraniteNarSession*>(session);
  if (!s.gmodel().frontend) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return contain("granite_nar run", [&] { return run_one(s, pcm, n); });
}

}  // namespace transcribe::granite_nar
