// Running a funasr_nano model: filter-bank features on the host, the SAN-M encoder and the
// adaptor graphs, the instruction prompt with the audio frames spliced in, the prefill and
// the greedy decoding of the shared chat language model.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"

namespace transcribe::funasr_nano {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr const char* kTag = "funasr_nano";
#define FN_OOM " — out of memory."

bool listed(const FunAsrNanoModel& m, const char* language) {
  return std::find(m.languages.begin(), m.languages.end(), language) != m.languages.end();
}

transcribe_status compute(FunAsrNanoSession& s, ggml_cgraph* graph, const char* what) {
  apply_thread_count(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
  if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano run: %s compute failed (%d)", what, static_cast<int>(cs));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status prepare(FunAsrNanoSession& s, size_t bytes, ggml_cgraph* graph, const family::GraphStep& texts) {
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  return family::allocate_graph(s.sched, s.fmodel().backends, graph, texts);
  (void)bytes;
}

// A stack's first, middle (L / 2) and last layers under "<prefix>.%d.out", staged
// "<stage>.0", ".mid", ".last" (a middle layer that is also the last takes the middle's).
void tap_stack(DumpTaps& taps, const char* prefix, const char* stage, int L) {
  for (int i : first_mid_last(L)) {
    const char* which = i == 0 ? ".0" : i == L / 2 ? ".mid" : ".last";
    taps.push_back({std::string(prefix) + "." + std::to_string(i) + ".out", std::string(stage) + which, ""});
  }
}

DumpTaps encoder_taps(const FunAsrNanoModel& m) {
  DumpTaps taps = {{"enc.embed.out", "encoder.embed.pos_added", ""}, {"enc.encoders0.0.out", "encoder.encoders0.0", ""}};
  tap_stack(taps, "enc.encoders", "encoder.encoders", static_cast<int>(m.w.blocks.size()));
  taps.push_back({"enc.after_norm.out", "encoder.after_norm", ""});
  tap_stack(taps, "enc.tp_encoders", "encoder.tp_encoders", static_cast<int>(m.w.tp_blocks.size()));
  taps.push_back({"enc.tp_norm.out", "encoder.tp_norm", ""});
  return taps;
}

// A single block's output is the adaptor's: one tensor under both names.
DumpTaps adaptor_taps(const FunAsrNanoModel& m) {
  DumpTaps taps = {{"adaptor.linear1.out", "adaptor.linear1", ""}, {"adaptor.linear2.out", "adaptor.linear2", ""}};
  if (!m.w.adaptor.empty())
    taps.push_back({m.w.adaptor.size() == 1 ? "adaptor.out" : "adaptor.blocks.0.out", "adaptor.blocks.0", "adaptor.blocks.0.out"});
  taps.push_back({"adaptor.out", "adaptor.out", ""});
  return taps;
}

DumpTaps prefill_taps(const FunAsrNanoModel& m) {
  DumpTaps taps = {{"dec.token_emb", "dec.token_emb", ""}, {"dec.inputs_embeds.with_audio", "dec.audio_injected", ""}};
  const int L = static_cast<int>(m.lm.w.layers.size());
  if (L > 0) taps.push_back({"dec.block.0.out", "dec.block.0", ""});
  if (L > 1) taps.push_back({"dec.block." + std::to_string(L - 1) + ".out", "dec.block.last", ""});
  taps.push_back({"dec.out_before_head", "dec.out_before_head", ""});
  taps.push_back({"dec.logits_raw.prefill", "decoder.logits.prefill", ""});
  return taps;
}

// The encoder and the adaptor over one utterance's T LFR frames: the adaptor's frames go to
// `embeds` (T_audio of them are the prompt's), both compute times to `compute_us`.
transcribe_status encode_features(FunAsrNanoSession& s, const std::vector<float>& features, int T,
                                  std::vector<float>& embeds, int& T_audio, std::int64_t& compute_us) {
  FunAsrNanoModel& m = s.fmodel();
  const HParams& hp = m.hp;
  // Encoder.
  const family::GraphStep enc_texts{"funasr_nano run: ggml_init for compute_ctx failed",
                                    "funasr_nano run: ggml_backend_sched_new failed",
                                    "funasr_nano run: encoder graph allocation failed" FN_OOM};
  if (family::new_compute_context(s.compute_ctx, 32u << 20, enc_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m, T);
  if (eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps enc_taps = encoder_taps(m);
  mark_dump_taps(eg.graph, enc_taps);
  if (transcribe_status st = prepare(s, 0, eg.graph, enc_texts)) return st;
  ggml_backend_tensor_set(eg.features, features.data(), 0, ggml_nbytes(eg.features));
  sinusoidal_position_table(s.pos_table, hp.enc_d_input, T);
  ggml_backend_tensor_set(eg.pe, s.pos_table.data(), 0, ggml_nbytes(eg.pe));
  auto t0 = Clock::now();
  if (transcribe_status st = compute(s, eg.graph, "encoder graph")) return st;
  compute_us = us_since(t0);
  write_dump_taps(eg.graph, enc_taps);
  s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, ggml_nbytes(eg.out));

  // Adaptor.
  const family::GraphStep ad_texts{"funasr_nano run: adaptor compute context allocation failed" FN_OOM,
                                   "funasr_nano run: ggml_backend_sched_new failed",
                                   "funasr_nano run: adaptor graph allocation failed" FN_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 8u << 20, ad_texts)) return st;
  AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m, T);
  if (ag.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps ad_taps = adaptor_taps(m);
  mark_dump_taps(ag.graph, ad_taps);
  if (transcribe_status st = prepare(s, 0, ag.graph, ad_texts)) return st;
  ggml_backend_tensor_set(ag.in, s.enc_out.data(), 0, ggml_nbytes(ag.in));
  t0 = Clock::now();
  if (transcribe_status st = compute(s, ag.graph, "adaptor graph")) return st;
  compute_us += us_since(t0);
  write_dump_taps(ag.graph, ad_taps);
  embeds.resize(static_cast<size_t>(ggml_nelements(ag.out)));
  ggml_backend_tensor_get(ag.out, embeds.data(), 0, ggml_nbytes(ag.out));

  T_audio = audio_tokens(hp, T);
  return TRANSCRIBE_OK;
}

transcribe_status run_one(FunAsrNanoSession& s, const float* pcm, int32_t n, const transcribe_run_params* p) {
  FunAsrNanoModel& m = s.fmodel();
  const HParams& hp = m.hp;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  reset_result_set(&s);
  s.frontend_us = s.encode_us = s.decode_us = 0;

  auto t0 = Clock::now();
  const int T = m.fbank->compute(pcm, static_cast<size_t>(n), s.features, apply_thread_count(nullptr, s.n_threads));
  s.frontend_us = us_since(t0);
  if (T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {T, hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.lfr.cmvn");
  }

  int T_audio = 0;
  if (transcribe_status st = encode_features(s, s.features, T, s.audio_embeds, T_audio, s.encode_us)) return st;

  // Prompt.
  const char* language = p != nullptr ? p->language : nullptr;
  const bool itn_on = p != nullptr && p->itn == TRANSCRIBE_CONTROL_ON;
  std::vector<int32_t> ids;
  int prefix_len = 0;
  if (int32_t st = build_prompt_ids(m, language, itn_on, T_audio, ids, prefix_len))
    return static_cast<transcribe_status>(st);
  const auto t_dec = Clock::now();
  speechlm::PromptRun pr;
  pr.audio_word = "T_audio";
  pr.spaced_splice = true;
  pr.tag = kTag;
  pr.injected_name = "dec.inputs_embeds.with_audio";
  pr.logits_name = "dec.logits_raw.prefill";
  pr.audio_name = "dec.audio_in";
  const DumpTaps dec_taps = prefill_taps(m);
  pr.taps = &dec_taps;
  pr.gen_dump_name = "dec.logits_raw.gen8";
  pr.gen_dump_stage = "decoder.logits.gen8";
  pr.ids = &ids;
  pr.audio = s.audio_embeds.data();
  pr.prefix = prefix_len;
  pr.n_audio = T_audio;
  pr.limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  pr.flash = s.dec_flash;
  pr.prefill_bytes = 16u << 20;
  pr.step_bytes = 8u << 20;
  speechlm::DecodeResult dr;
  if (transcribe_status st =
          speechlm::transcribe_prompt(s, s.compute_ctx, s.sched, m.backends, m.lm, s.kv, pr, hp.eos_id, dr))
    return st;
  s.generated = static_cast<int>(dr.tokens.size());
  if (!dr.tokens.empty() && dr.tokens.back() == hp.eos_id) dr.tokens.pop_back();
  const std::string text = m.tok.decode(dr.tokens);
  s.decode_us = us_since(t_dec);

  speechlm::set_single_segment(&s, text, text, speechlm::duration_ms(n, hp.sample_rate));
  return speechlm::prompt_run_status(s, dr);
}

transcribe_status run_batch_together(FunAsrNanoSession& s, const float* const* pcm, const int32_t* counts, int32_t n,
                                     const transcribe_run_params* rp) {
  FunAsrNanoModel& m = s.fmodel();
  const HParams& hp = m.hp;
  debug_dump_init();
  const int32_t limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  const size_t N = static_cast<size_t>(n);
  std::vector<std::vector<float>> features(N);
  std::vector<int> frames(N, 0);
  auto t0 = Clock::now();
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8), [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return true;
    const int T = m.fbank->compute(pcm[k], static_cast<size_t>(counts[k]), features[k]);
    if (T > 0) frames[k] = T;
    return true;
  });
  speechlm::BatchTimes times;
  times.frontend_us = us_since(t0);

  const char* language = rp != nullptr ? rp->language : nullptr;
  const bool itn_on = rp != nullptr && rp->itn == TRANSCRIBE_CONTROL_ON;
  std::vector<speechlm::BatchedPrompt> prompts(N);
  std::vector<transcribe_status> statuses(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  bool any_ok = false;
  for (size_t i = 0; i < N; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (frames[i] < 1) continue;
    speechlm::BatchedPrompt& p = prompts[i];
    int T_audio = 0;
    std::int64_t enc_us = 0;
    // A failed encoder or tokenizer leaves its own status, as the run of that utterance alone would.
    if (transcribe_status st = encode_features(s, features[i], frames[i], p.audio, T_audio, enc_us)) {
      statuses[i] = st;
      continue;
    }
    times.encode_us += enc_us;
    p.audio.resize(static_cast<size_t>(T_audio) * static_cast<size_t>(m.lm.s.hidden));
    int prefix_len = 0;
    if (int32_t st = build_prompt_ids(m, language, itn_on, T_audio, p.ids, prefix_len)) {
      statuses[i] = static_cast<transcribe_status>(st);
      continue;
    }
    p.prefix = prefix_len;
    p.n_audio = T_audio;
    const int T_prompt = static_cast<int>(p.ids.size());
    if (static_cast<int64_t>(limit) < static_cast<int64_t>(T_prompt) + speechlm::kOutputReserve) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it.",
                 static_cast<int>(i), T_audio, T_prompt - T_audio, limit, T_prompt + speechlm::kOutputReserve);
      statuses[i] = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    p.ok = true;
    any_ok = true;
  }
  if (any_ok) {
    speechlm::BatchedDecodeSpec spec;
    spec.tag = kTag;
    spec.limit = limit;
    spec.flash = s.dec_flash;
    spec.prefill_bytes = 32u << 20;
    spec.step_bytes = 16u << 20;
    spec.eos = hp.eos_id;
    spec.prefill = [&](ggml_context* ctx, const causal_lm::KvCache& kv, int32_t T, int32_t A, int32_t k) {
      return build_prefill_graph_batched(ctx, m, kv, T, A, k, s.dec_flash);
    };
    spec.step = [&](ggml_context* ctx, const causal_lm::KvCache& kv, int32_t n_kv, int32_t k) {
      return build_step_graph_batched(ctx, m, kv, n_kv, k, s.dec_flash);
    };
    if (transcribe_status st = speechlm::decode_batched_prompts(s, s.compute_ctx, s.sched, m.backends, m.lm,
                                                                s.kv_batched, spec, prompts, times.generation_us))
      return st;
  }
  speechlm::append_batched_results(s, m.tok, hp.eos_id, hp.sample_rate, counts, prompts, statuses, times);
  return TRANSCRIBE_OK;
}

}  // namespace

speechlm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoModel& m,
                                                          const causal_lm::KvCache& cache, int T, int A, int n,
                                                          bool flash) {
  return speechlm::build_batched_prefill_graph(ctx, m.lm, cache, T, A, n, flash, "funasr_nano prefill(batched): invalid arg");
}

speechlm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoModel& m,
                                                    const causal_lm::KvCache& cache, int n_kv, int n, bool flash) {
  return speechlm::build_batched_step_graph(ctx, m.lm, cache, n_kv, n, flash, "funasr_nano step(batched): invalid arg");
}

int audio_tokens(const HParams& hp, int T_lfr) { return hp.use_low_frame_rate ? (T_lfr - 1) / 8 + 1 : T_lfr; }

std::string instruction(const FunAsrNanoModel& m, const char* language, bool itn_on) {
  std::string text;
  if (language != nullptr && *language != '\0' && listed(m, language)) {
    text = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";  // 语音转写成
    text += language;
  } else {
    if (language != nullptr && *language != '\0')
      log_printf(TRANSCRIBE_LOG_WARN, "funasr_nano run: language \"%s\" is not listed by the model; left out of the "
                 "instruction", language);
    text = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";  // 语音转写
  }
  if (!itn_on) text += "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";  // ，不进行文本规整
  text += "\xEF\xBC\x9A";  // ：
  return text;
}

int32_t encode_chat_text(const Tokenizer& tok, const ChatIds& chat, const std::string& text, std::vector<int32_t>& out) {
  static const std::string kStart = "<|im_start|>", kEnd = "<|im_end|>";
  std::vector<int32_t> part;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t s = text.find(kStart, at), e = text.find(kEnd, at);
    const size_t next = std::min(s, e);
    const size_t stop = next == std::string::npos ? text.size() : next;
    if (stop > at) {
      if (int32_t st = tok.encode(std::string_view(text).substr(at, stop - at), part)) return st;
      out.insert(out.end(), part.begin(), part.end());
    }
    if (next == std::string::npos) break;
    const bool is_start = next == s;
    out.push_back(is_start ? chat.im_start : chat.im_end);
    at = next + (is_start ? kStart.size() : kEnd.size());
  }
  return 0;
}

int32_t build_prompt_ids(const FunAsrNanoModel& m, const char* language, bool itn_on, int T_audio,
                         std::vector<int32_t>& ids, int& prefix_len) {
  ids.clear();
  const std::string prefix =
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + instruction(m, language, itn_on);
  if (int32_t st = encode_chat_text(m.tok, m.chat, prefix, ids)) return st;
  prefix_len = static_cast<int>(ids.size());
  ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), 0);
  return encode_chat_text(m.tok, m.chat, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoModel& m, int T) {
  EncoderGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_input, T);
  set_tensor_name(g.features, "frontend.fbank.lfr.cmvn.out");
  ggml_set_input(g.features);
  g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_input, T);
  set_tensor_name(g.pe, "pe.in");
  ggml_set_input(g.pe);
  std::vector<ggml_tensor*> marked;
  auto mark = [&](ggml_tensor* t, const std::string& name) {
    set_tensor_name(t, name.c_str());
    marked.push_back(t);
    return t;
  };
  ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pe);
  mark(x, "enc.embed.out");
  SanmOptions opt;
  opt.n_heads = hp.enc_n_heads;
  opt.d_model = hp.enc_d_model;
  opt.fsmn_kernel = hp.enc_kernel;
  opt.use_flash_attn = true;
  x = mark(sanm::encoder_layer_first(ctx, x, w.first, opt), "enc.encoders0.0.out");
  auto stack = [&](const std::vector<SanmLayerWeights>& layers, const char* prefix, bool tp) {
    const size_t L = layers.size();
    for (size_t i = 0; i < L; ++i) {
      x = sanm::encoder_layer(ctx, x, layers[i], opt);
      const size_t mid = tp ? L / 2 : L / 2;  // (Nb-1)/2 of the main stack is L/2 as well
      if (i == 0 || i == mid || i + 1 == L) mark(x, std::string(prefix) + "." + std::to_string(i) + ".out");
    }
  };
  stack(w.blocks, "enc.encoders", false);
  x = mark(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  stack(w.tp_blocks, "enc.tp_encoders", true);
  x = mark(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  g.out = x;
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoModel& m, int T) {
  AdaptorGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
    return g;
  }
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  const int64_t A = hp.ad_llm_dim, H = hp.ad_n_heads, dh = hp.ad_d_head;
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, T);
  set_tensor_name(g.in, "adaptor.enc_in");
  ggml_set_input(g.in);
  std::vector<ggml_tensor*> marked;
  auto mark = [&](ggml_tensor* t, const char* name) {
    set_tensor_name(t, name);
    marked.push_back(t);
    return t;
  };
  auto linear = [&](ggml_tensor* wt, ggml_tensor* b, ggml_tensor* x) { return ggml_add(ctx, mul_mat_acc(ctx, wt, x), b); };
  auto norm = [&](ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, hp.ad_layer_norm_eps), wt), b);
  };
  ggml_tensor* h = mark(linear(w.linear1_w, w.linear1_b, g.in), "adaptor.linear1.out");
  h = mark(linear(w.linear2_w, w.linear2_b, ggml_relu(ctx, h)), "adaptor.linear2.out");
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const AdaptorBlock& b = w.adaptor[i];
    ggml_tensor* y = norm(h, b.norm_attn_w, b.norm_attn_b);
    auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) {
      ggml_tensor* t = ggml_reshape_3d(ctx, linear(wt, bias, y), dh, H, T);
      return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, T, H]
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, b.k_b);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, H, T]
    ggml_prec_set_acc(a, GGML_PREC_F32);
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), A, T);
    h = ggml_add(ctx, h, linear(b.out_w, b.out_b, a));
    y = ggml_relu(ctx, linear(b.fc1_w, b.fc1_b, norm(h, b.norm_ffn_w, b.norm_ffn_b)));
    h = ggml_add(ctx, h, linear(b.fc2_w, b.fc2_b, y));
    if (i == 0) mark(h, "adaptor.blocks.0.out");
  }
  g.out = mark(h, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  if (s.fmodel().backends.backends.empty() || !s.fmodel().fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return contain("funasr_nano run", [&] { return run_one(s, pcm, n, p); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                            const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  if (s.fmodel().backends.backends.empty() || !s.fmodel().fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  return contain("funasr_nano run_batch", [&] {
    if (!s.dec_flash || n < 2 || debug_dump_init())
      return speechlm::run_batch_in_turn(s, pcm, counts, n, [&](const float* one, int32_t count) {
        return run(&s, one, count, params);
      });
    return run_batch_together(s, pcm, counts, n, params);
  });
}

}  // namespace transcribe::funasr_nano
