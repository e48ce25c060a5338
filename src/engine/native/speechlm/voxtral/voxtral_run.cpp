// A voxtral run: the clip padded to whole windows, one encoder graph per window, the
// instruction prompt with A placeholders per window, prefill (in chunks when the prompt is
// long), greedy steps until end-of-sequence or the budget, and the trimmed text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"

namespace transcribe::voxtral {
namespace {

using namespace family;
constexpr int32_t kReserve = 448;

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 1, 1);  // [T', d]
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

transcribe_status encode_text(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& ids) {
  try {
    return static_cast<transcribe_status>(tok.encode(text, ids));
  } catch (const std::exception&) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
}

transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure) {
  const ggml_status cs = ggml_backend_sched_graph_compute(sched, g);
  if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, failure, static_cast<int>(cs));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

std::string language_name(const char* code) {
  const std::string c = code != nullptr ? code : "";
  if (c.empty() || c == "en") return "English";
  const std::pair<const char*, const char*> names[] = {{"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                                                       {"it", "Italian"},    {"pt", "Portuguese"},
                                                       {"nl", "Dutch"},      {"hi", "Hindi"}};
  for (const auto& [k, n] : names)
    if (c == k) return n;
  return c;
}

transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          speechlm::Prompt& out) {
  std::vector<int32_t> suffix = {m.ids.inst_end};
  if (language != nullptr && language[0] != '\0') {
    const std::string text = std::string("lang:") + language;
    std::vector<int32_t> lang;
    if (transcribe_status st = encode_text(m.tok, text, lang)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return st;
    }
    suffix.insert(suffix.end(), lang.begin(), lang.end());
  }
  suffix.push_back(m.ids.transcribe);
  out = speechlm::splice_prompt({m.ids.bos, m.ids.inst, m.ids.begin_audio}, m.hp.audio_token_id, n_audio, suffix);
  return TRANSCRIBE_OK;
}

transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                         speechlm::Prompt& out) {
  std::vector<int32_t> suffix;
  if (transcribe_status st = encode_text(m.tok, instruction, suffix)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  suffix.push_back(m.ids.inst_end);
  out = speechlm::splice_prompt({m.ids.bos, m.ids.inst, m.ids.begin_audio}, m.hp.audio_token_id, n_audio, suffix);
  return TRANSCRIBE_OK;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return g;
  }
  const int32_t T = n_mel_frames / 2, P = hp.max_source_positions, k = hp.downsample_factor;
  if (T != P) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               T, P, 2 * P);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
  ggml_set_name(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [frames, M]
  x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);        // [T, d]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));            // [d, T]
  x = ggml_add(ctx, x, w.pos_emb);
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    x = speechlm::encoder_block(ctx, x, w.blocks[i], hp.enc_n_heads, nullptr, flash);
    set_tensor_name(x, ("enc.block." + std::to_string(i) + ".out").c_str());
  }
  ggml_tensor* enc = set_tensor_name(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.out");
  x = ggml_reshape_2d(ctx, enc, d * k, T / k);  // k consecutive frames side by side
  x = ggml_gelu_erf(ctx, weight_product(ctx, w.proj_linear_1, x));
  g.out = set_tensor_name(weight_product(ctx, w.proj_linear_2, x), "proj.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.graph = graph;
  return g;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n <= 0 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<VoxtralSession*>(session);
  VoxtralModel& m = s.vmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const bool dumps = debug_dump_init();
  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  const char* language = p != nullptr ? p->language : nullptr;
  if (language != nullptr && std::strcmp(language, "auto") == 0) language = nullptr;  // as with none
  if (!m.frontend) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const VoxtralHParams& hp = m.hp;
  const int64_t S = hp.chunk_samples();
  const int32_t F = hp.chunk_frames(), A = hp.tokens_per_chunk(), H = hp.dec.hidden;
  const int64_t n_chunks = std::max<int64_t>(1, (n + S - 1) / S);

  // A clip whose placeholders alone leave no room is refused before any audio work: the
  // prompt holds at least five tokens besides them.
  const int32_t W = speechlm::context_limit(s.n_ctx, hp.dec.max_pos);
  if (n_chunks * A + 5 + kReserve > W) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral run: input too long \xE2\x80\x94 %lld audio tokens + %d prompt exceed the %d-token context (need "
               "%lld incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
               "into segments.",
               static_cast<long long>(n_chunks * A), 5, W, static_cast<long long>(n_chunks * A + 5 + kReserve));
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int64_t t_mel = now_us();
  std::vector<float> padded(static_cast<size_t>(n_chunks * S), 0.0f);
  std::memcpy(padded.data(), pcm, static_cast<size_t>(n) * sizeof(float));
  int nm = 0, nf = 0;
  if (m.frontend->compute(padded.data(), padded.size(), s.mel, nm, nf, s.n_threads)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)",
               transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s.frontend_us = now_us() - t_mel;
  if (nm != hp.num_mel_bins) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", nm, hp.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (nf < F * n_chunks) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %lld*%d", nf, static_cast<long long>(n_chunks), F);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumps) {
    const int64_t shape[2] = {nm, nf};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  s.audio.assign(static_cast<size_t>(H) * A * n_chunks, 0.0f);
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral run: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;

  // Encoder, one window at a time.
  int64_t enc_us = 0;
  std::vector<float> frames(static_cast<size_t>(F) * nm);
  for (int64_t c = 0; c < n_chunks; ++c) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (!speechlm::new_context(s.compute_ctx, 32u << 20, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, F, s.enc_flash);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    DumpTaps enc_taps;
    if (c == 0) {
      for (size_t i = 0; i < m.w.blocks.size(); ++i) enc_taps.push_back({"enc.block." + std::to_string(i) + ".out", "enc", ""});
      enc_taps.push_back({"enc.out", "enc", ""});
      enc_taps.push_back({"proj.out", "proj", ""});
      mark_dump_taps(eg.graph, enc_taps);
    }
    if (!speechlm::alloc_graph(s.sched, eg.graph, "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (int32_t t = 0; t < F; ++t)
      for (int b = 0; b < nm; ++b)
        frames[static_cast<size_t>(t) * nm + b] = s.mel[static_cast<size_t>(b) * nf + c * F + t];
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    apply_thread_count(s.sched, s.n_threads);
    const int64_t t0 = now_us();
    if (transcribe_status st = compute(s.sched, eg.graph, "voxtral run: encoder compute failed (%d)")) return st;
    enc_us += now_us() - t0;
    write_dump_taps(eg.graph, enc_taps);
    ggml_backend_tensor_get(eg.out, s.audio.data() + static_cast<size_t>(c) * H * A, 0,
                            static_cast<size_t>(H) * A * sizeof(float));
  }
  s.encode_us = enc_us;
  const int32_t n_audio = static_cast<int32_t>(A * n_chunks);

  // Prompt.
  speechlm::Prompt prompt;
  if (translate) {
    const std::string instruction = "Translate this to " + language_name(p->target_language) + ".";
    if (transcribe_status st = build_translate_prompt(m, instruction, n_audio, prompt)) return st;
  } else if (transcribe_status st = build_transcribe_prompt(m, language, n_audio, prompt)) {
    return st;
  }
  const int32_t T = static_cast<int32_t>(prompt.ids.size());
  if (int64_t{T} + kReserve > W) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context (need "
               "%d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
               "into segments.",
               n_audio, T - n_audio, W, T + kReserve);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t G = std::min(std::max(n_audio, kReserve), W - T);
  const int32_t cap = causal_lm::kv_capacity(T + G, W);
  const auto& d = hp.dec;
  if (s.kv.k == nullptr || s.kv.n_ctx < cap) {
    if (!causal_lm::kv_init(s.kv, m.backends.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                            s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
                 "transcribe_session_params.n_ctx or shorten the audio.",
                 cap);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  // Prefill.
  const int64_t t_dec = now_us();
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = 0;
  const int32_t C = causal_lm::prefill_chunk_size();
  std::vector<float> logits;
  if (T > C && dumps)
    log_printf(TRANSCRIBE_LOG_WARN,
               "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
               "(per-chunk hidden states have no single-shot counterpart)",
               T, C);
  const int32_t n_pieces = (T + C - 1) / C;
  if (n_pieces > 1) log_printf(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n_pieces, C);
  for (int32_t c = 0; c < n_pieces; ++c) {
    const int32_t g0 = c * C, l = std::min(T, g0 + C), Tc = l - g0;
    const bool chunked = n_pieces > 1;
    if (!speechlm::new_context(s.compute_ctx, 64u << 20,
                               chunked ? "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory."
                                       : "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    speechlm::PrefillSpec ps;
    ps.T = Tc;
    ps.n_past = g0;
    ps.chunked = chunked;
    ps.prefix = std::max(0, std::min(prompt.audio_start, l) - g0);
    ps.n_audio = std::max(0, std::min(prompt.audio_start + n_audio, l) - std::max(prompt.audio_start, g0));
    ps.suffix = Tc - ps.prefix - ps.n_audio;
    ps.flash = s.dec_flash;
    ps.last_only = !dumps;
    ps.want_logits = c + 1 == n_pieces;
    const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, d, s.kv, ps, "voxtral");
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // A chunk's hidden states have no single-graph counterpart: chunked, only the logits.
    const DumpTaps taps = chunked ? (ps.want_logits ? DumpTaps{{"dec.logits_raw", "dec", ""}} : DumpTaps{})
                                  : speechlm::prefill_taps(ps, static_cast<int32_t>(m.w.dec.layers.size()), "dec");
    mark_dump_taps(pg.graph, taps);
    // A chunk's lines say which chunk of how many failed.
    char alloc_failure[128], compute_failure[96];
    std::snprintf(alloc_failure, sizeof alloc_failure,
                  "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.", c + 1, n_pieces);
    std::snprintf(compute_failure, sizeof compute_failure, "voxtral prefill: chunk %d/%d compute failed (%%d)", c + 1,
                  n_pieces);
    if (!speechlm::alloc_graph(s.sched, pg.graph,
               chunked ? alloc_failure
                       : "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                         "transcribe_session_params.n_ctx or shorten the audio."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(pg.ids, prompt.ids.data() + g0, 0, static_cast<size_t>(Tc) * sizeof(int32_t));
    if (pg.audio != nullptr) {
      const int32_t first = std::max(prompt.audio_start, g0) - prompt.audio_start;
      ggml_backend_tensor_set(pg.audio, s.audio.data() + static_cast<size_t>(first) * H, 0,
                              static_cast<size_t>(ps.n_audio) * H * sizeof(float));
    }
    std::vector<int32_t> pos(static_cast<size_t>(Tc));
    std::vector<int64_t> rows(static_cast<size_t>(Tc));
    for (int32_t i = 0; i < Tc; ++i) pos[static_cast<size_t>(i)] = g0 + i, rows[static_cast<size_t>(i)] = g0 + i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (pg.kv_idx != nullptr) ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    const auto mask = speechlm::causal_mask(l, Tc, g0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    apply_thread_count(s.sched, s.n_threads);
    if (transcribe_status st = compute(s.sched, pg.graph,
                                       chunked ? compute_failure : "voxtral run: prefill compute failed (%d)"))
      return st;
    s.kv.n_past = static_cast<uint32_t>(l);
    write_dump_taps(pg.graph, taps);
    if (pg.logits != nullptr) logits = speechlm::read_f32(pg.logits);
  }
  std::vector<int32_t> tokens = {speechlm::argmax(logits.data(), static_cast<int64_t>(logits.size()))};

  // Steps.
  const int32_t K = std::min(speechlm::pow2_window(int64_t{T} + G, INT32_MAX), s.kv.n_ctx);
  const speechlm::StepBuilder build_step = speechlm::step_builder(
      s.compute_ctx, 16u << 20, s.sched, m.w.dec, d, s.kv, s.dec_flash, "voxtral",
      "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.",
      "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx "
      "or shorten the audio.");
  apply_thread_count(s.sched, s.n_threads);
  speechlm::GreedySpec gs;
  gs.first_position = T;
  gs.max_n_kv = K;
  gs.budget = G;
  gs.eos = m.ids.eos;
  gs.open_through = T;
  gs.compute_failure = "voxtral run: step compute failed (%d)";
  gs.gen_dump_name = "dec.logits_raw.gen8";
  gs.gen_dump_stage = "dec";
  speechlm::GreedyResult gr;
  if (transcribe_status st = speechlm::greedy_decode(&s, s.sched, build_step, gs, tokens, gr)) return st;
  s.n_generated = static_cast<int32_t>(tokens.size());
  s.decode_us = now_us() - t_dec;
  if (!gr.hit_eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN,
               "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               static_cast<int>(tokens.size()));
  } else {
    tokens.pop_back();
  }
  const std::string raw = m.tok.decode(tokens);
  speechlm::set_single_segment(&s, speechlm::trim_space(raw), raw, speechlm::duration_ms(n, hp.fe.sample_rate));
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
