// A qwen3_asr run: log-mel frames, the chunked audio encoder, the chat prompt with one
// placeholder per encoder vector, prefill, then greedy steps until end-of-stream or 256
// tokens, and the answer split into language and transcript.
#include <cstring>
#include <string>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"

namespace transcribe::qwen3_asr {
namespace {

using namespace family;

constexpr int32_t kBudget = 256;

const std::pair<const char*, const char*> kLanguages[] = {
    {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"}};

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
  y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
  return ggml_gelu_erf(ctx, y);
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

const char* language_name(const std::string& code) {
  for (const auto& [c, n] : kLanguages)
    if (code == c) return n;
  return nullptr;
}

std::string language_code(const std::string& name) {
  for (const auto& [c, n] : kLanguages)
    if (name == n) return c;
  return {};
}

transcribe_status render_language_hint(const Tokenizer& tok, const std::string& code, std::vector<int32_t>& ids) {
  ids.clear();
  if (code.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* name = language_name(code);
  if (name == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (tok.kind() != Tokenizer::byte_level) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t tag = tok.find_token("<asr_text>");
  if (tag < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  int32_t st = 0;
  try {
    st = tok.encode(std::string("language ") + name, ids);
  } catch (const std::exception&) {
    st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (st != 0) {
    ids.clear();
    return static_cast<transcribe_status>(st);
  }
  ids.push_back(tag);
  return TRANSCRIBE_OK;
}

speechlm::Prompt build_prompt(const QwenAsrHParams& hp, const QwenAsrChatIds& c, int32_t T_enc,
                              const std::vector<int32_t>* hint) {
  const std::vector<int32_t> prefix = {c.im_start, c.system, c.newline, c.im_end, c.newline,
                                       c.im_start, c.user,   c.newline, hp.audio_start_token_id};
  std::vector<int32_t> suffix = {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline};
  if (hint != nullptr) suffix.insert(suffix.end(), hint->begin(), hint->end());
  return speechlm::splice_prompt(prefix, hp.audio_token_id, T_enc, suffix);
}

Answer parse_answer(const std::string& raw, bool detect) {
  Answer a;
  const size_t tag = raw.find("<asr_text>");
  if (tag == std::string::npos) {
    a.transcript = raw;
    return a;
  }
  if (detect) {
    const size_t lang = raw.find("language ");
    if (lang != std::string::npos && lang < tag) {
      std::string name = raw.substr(lang + 9, tag - lang - 9);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      a.language = language_code(name);
    }
  }
  a.transcript = raw.substr(tag + 10);
  return a;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& t, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || t.n_chunks < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
               t.n_chunks);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t.chunk_frames, hp.enc_num_mel_bins, 1, t.n_chunks);
  ggml_set_name(g.mel_in, "enc.mel_in");
  ggml_set_input(g.mel_in);
  g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t.tokens_per_chunk);
  ggml_set_name(g.pos_emb, "enc.pos_emb.in");
  ggml_set_input(g.pos_emb);
  ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, g.mel_in);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
  x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);  // [W3, M3, C, n_chunks]
  if (x->ne[0] != t.tokens_per_chunk) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
               static_cast<long long>(x->ne[0]), static_cast<long long>(t.tokens_per_chunk));
    return g;
  }
  const int64_t W3 = x->ne[0];
  // Each time step's features, frequency fastest, then channel.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [M3, C, W3, n]
  x = ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], W3 * t.n_chunks);
  x = set_tensor_name(weight_product(ctx, w.conv_out_w, x), "enc.subsample.out");  // [D, W3 * n]
  x = ggml_add(ctx, ggml_reshape_3d(ctx, x, D, W3, t.n_chunks), g.pos_emb);
  x = ggml_reshape_2d(ctx, x, D, W3 * t.n_chunks);
  x = set_tensor_name(ggml_cont(ctx, ggml_view_2d(ctx, x, D, t.T_enc, x->nb[1], 0)), "enc.pos_add.out");
  // Every encoder vector attends to every other one across chunks: no mask.
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    x = speechlm::encoder_block(ctx, x, w.blocks[i], hp.enc_n_heads, nullptr, flash);
    if (i == 0 || i + 1 == w.blocks.size()) set_tensor_name(x, ("enc.block." + std::to_string(i) + ".out").c_str());
  }
  x = set_tensor_name(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
  x = ggml_gelu_erf(ctx, weight_product(ctx, w.proj1_w, x, w.proj1_b));
  g.out = set_tensor_name(weight_product(ctx, w.proj2_w, x, w.proj2_b), "enc.proj.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.graph = graph;
  return g;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<QwenAsrSession*>(session);
  QwenAsrModel& m = s.qmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  std::string language = p != nullptr && p->language != nullptr ? p->language : "";
  if (language == "auto") language.clear();  // detection, as with no language
  std::vector<int32_t> hint;
  if (!language.empty())
    if (transcribe_status st = render_language_hint(m.tok, language, hint)) return st;
  const bool dumps = debug_dump_init();
  if (!m.frontend) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_mel = now_us();
  int nm = 0, nf = 0;
  if (m.frontend->compute(pcm, static_cast<size_t>(n), s.mel, nm, nf, s.n_threads)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
               transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s.frontend_us = now_us() - t_mel;
  if (dumps) {
    const int64_t shape[2] = {nm, nf};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  const EncoderTiming t = compute_encoder_timing(nf, m.hp);
  if (t.n_chunks < 1 || nm != m.hp.enc_num_mel_bins) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", nf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Encoder.
  const int64_t t_enc_build = now_us();
  if (!speechlm::new_context(s.compute_ctx, 16u << 20, "qwen3_asr run: ggml_init for compute_ctx failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, m.hp, t, s.enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  DumpTaps enc_taps = {{"enc.subsample.out", "enc", ""}, {"enc.pos_add.out", "enc", ""}};
  if (const size_t nb = m.w.blocks.size(); nb > 0) {
    enc_taps.push_back({"enc.block.0.out", "enc", ""});
    if (nb > 1) enc_taps.push_back({"enc.block." + std::to_string(nb - 1) + ".out", "enc", ""});
  }
  enc_taps.push_back({"enc.ln_post.out", "enc", ""});
  enc_taps.push_back({"enc.proj.out", "enc", ""});
  mark_dump_taps(eg.graph, enc_taps);
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "qwen3_asr run: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  {
    const int64_t W = t.chunk_frames, M = nm;
    std::vector<float> chunked(static_cast<size_t>(W * M * t.n_chunks), 0.0f);
    for (int64_t k = 0; k < t.n_chunks; ++k)
      for (int64_t mb = 0; mb < M; ++mb)
        for (int64_t i = 0; i < W && k * W + i < nf; ++i)
          chunked[static_cast<size_t>((k * M + mb) * W + i)] = s.mel[static_cast<size_t>(mb * nf + k * W + i)];
    ggml_backend_tensor_set(eg.mel_in, chunked.data(), 0, chunked.size() * sizeof(float));
    const auto pos = sinusoid_table(m.hp.enc_d_model, t.tokens_per_chunk);
    ggml_backend_tensor_set(eg.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
  }
  apply_thread_count(s.sched, s.n_threads);
  const int64_t t_enc = now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = now_us() - t_enc;
  write_dump_taps(eg.graph, enc_taps);
  s.enc_out = speechlm::read_f32(eg.out);
  const int64_t t_dec = now_us();

  // Prompt and cache.
  const speechlm::Prompt prompt = build_prompt(m.hp, m.chat_ids, t.T_enc, hint.empty() ? nullptr : &hint);
  const int32_t T = static_cast<int32_t>(prompt.ids.size());
  const int32_t L = speechlm::context_limit(s.n_ctx, m.hp.dec.max_pos);
  const int32_t need = T + kBudget;
  if (L < need) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
               "into segments.",
               t.T_enc, T - t.T_enc, L, need);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t K = speechlm::pow2_window(need, L);
  const auto& d = m.hp.dec;
  if (s.kv.k != nullptr && s.kv.n_ctx >= K) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_aux = 0;
  } else if (!causal_lm::kv_init(s.kv, m.backends.primary, K, d.n_kv_heads, d.head_dim, d.n_layers,
                                 s.kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \xE2\x80\x94 "
               "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
               K, d.n_kv_heads, d.head_dim, d.n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  speechlm::PrefillSpec ps;
  ps.T = T;
  ps.injection = speechlm::Injection::splice;
  ps.prefix = prompt.audio_start;
  ps.n_audio = t.T_enc;
  ps.suffix = T - prompt.audio_start - t.T_enc;
  ps.flash = s.dec_flash;
  ps.last_only = !dumps;
  const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, d, s.kv, ps, "qwen3_asr");
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps dec_taps = speechlm::prefill_taps(ps, static_cast<int32_t>(m.w.dec.layers.size()), "dec");
  mark_dump_taps(pg.graph, dec_taps);
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.",
               T);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  {
    ggml_backend_tensor_set(pg.ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto mask = speechlm::causal_mask(T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  const int64_t t_prefill = now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t t_logits = now_us();
  s.kv.n_past = static_cast<uint32_t>(T);
  write_dump_taps(pg.graph, dec_taps);
  std::vector<int32_t> tokens = {speechlm::argmax(speechlm::read_f32(pg.logits).data(), d.vocab)};

  // Steps.
  const int64_t t_step_build = now_us();
  const int32_t max_n_kv = std::min(K, s.kv.n_ctx);
  const speechlm::StepBuilder build_step = speechlm::step_builder(
      s.compute_ctx, 8u << 20, s.sched, m.w.dec, d, s.kv, s.dec_flash, "qwen3_asr",
      "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.",
      "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
      "transcribe_session_params.n_ctx or shorten the audio.");
  const int64_t t_loop = now_us();
  speechlm::GreedySpec gs;
  gs.first_position = T;
  gs.max_n_kv = max_n_kv;
  gs.budget = kBudget;
  gs.eos = m.eos_id;
  gs.open_through = T;
  gs.compute_failure = "qwen3_asr step: graph compute failed (%d)";
  speechlm::GreedyResult gr;
  if (transcribe_status st = speechlm::greedy_decode(&s, s.sched, build_step, gs, tokens, gr)) return st;
  s.n_generated = static_cast<int32_t>(tokens.size());
  const int64_t t_end = now_us();
  const int32_t n_tokens = static_cast<int32_t>(tokens.size());
  if (!gr.hit_eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN,
               "qwen3_asr run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               n_tokens);
  } else {
    tokens.pop_back();
  }
  const std::string raw = m.tok.decode(tokens);
  const Answer a = parse_answer(raw, language.empty());
  speechlm::set_single_segment(&s, a.transcript, raw, speechlm::duration_ms(n, m.hp.fe.sample_rate), a.language);
  s.decode_us = now_us() - t_dec;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    const int steps = n_tokens - 1;
    const double per = steps > 0 ? 1.0 / steps : 0.0;
    // The sum adds up the stage lines; the step graph's setup is a line of its own under them.
    const double loop = ms(t_end - t_loop), build = ms(t_loop - t_step_build);
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
               "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    %8.2f "
               "ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
               "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
               "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
               "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
               "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
               ms(s.frontend_us), ms(t_enc - t_enc_build), ms(s.encode_us), ms(t_dec - t_enc - s.encode_us),
               static_cast<int>(s.enc_out.size()), ms(t_prefill - t_dec), ms(t_logits - t_prefill), T,
               ms(t_step_build - t_logits), d.vocab, loop, steps, loop * per, 0.0, 0.0, build, build * per, 0.0, 0.0,
               ms(gr.set_us), ms(gr.set_us) * per, ms(gr.compute_us), ms(gr.compute_us) * per, ms(gr.get_us),
               ms(gr.get_us) * per, ms(s.frontend_us) + ms(t_step_build - t_enc_build) + loop);
  }
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
