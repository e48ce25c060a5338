// Running a canary_qwen model: log-mel features on the host, the encoder graph (subsampling,
// conformer blocks with the relative-position table, projection), the fixed prompt with the
// projected frames in place of the audio-locator tokens, and the shared chat decoder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"

namespace transcribe::canary_qwen {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr const char* kTag = "canary_qwen";

// Blocks 0, L / 2 and L - 1 of a stack under "<prefix>.%d.out", staged "<stage>0", "_mid",
// "_last" (a middle block that is also the last takes the middle's stage).
void tap_blocks(DumpTaps& taps, const char* prefix, const char* stage, int L) {
  for (int i : first_mid_last(L)) {
    const std::string which = i == 0 ? "0" : i == L / 2 ? "_mid" : "_last";
    taps.push_back({std::string(prefix) + "." + std::to_string(i) + ".out", stage + which, ""});
  }
}

DumpTaps encoder_taps(const CanaryQwenModel& m) {
  DumpTaps taps = {{"pos_emb.in", "encoder.pos_emb", "enc.pos_emb"}, {"enc.pre_encode.out", "encoder.pre_encode", ""}};
  tap_blocks(taps, "enc.block", "encoder.block", static_cast<int>(m.w.enc.size()));
  taps.push_back({"enc.final", "encoder.final", ""});
  taps.push_back({"perception.proj.out", "perception.proj.out", ""});
  return taps;
}

DumpTaps prefill_taps(const CanaryQwenModel& m) {
  DumpTaps taps = {{"dec.audio_injected", "decoder.audio_injected", ""}};
  tap_blocks(taps, "dec.block", "decoder.block", static_cast<int>(m.lm.w.layers.size()));
  taps.push_back({"dec.out_before_head", "decoder.out_before_head", ""});
  taps.push_back({"dec.logits_raw.gen0", "decoder.logits.gen0", ""});
  return taps;
}

// The encoder over one utterance's mel features: the projected frames go to `embeds`
// (T_audio vectors of the decoder's width), the compute time to `compute_us`.
transcribe_status encode_features(CanaryQwenSession& s, const std::vector<float>& features, int n_mels, int n_frames,
                                  std::vector<float>& embeds, int& T_audio, std::int64_t& compute_us) {
  CanaryQwenModel& m = s.cmodel();
  const HParams& hp = m.hp;
  const family::GraphStep enc_texts{"canary_qwen run: ggml_init failed (encoder)",
                                    "canary_qwen run: ggml_backend_sched_new failed",
                                    "canary_qwen run: encoder graph allocation failed — out of memory."};
  if (family::new_compute_context(s.compute_ctx, 32u << 20, enc_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m, n_frames, s.enc_flash, m.backend_name.c_str());
  if (eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps enc_taps = encoder_taps(m);
  mark_dump_taps(eg.graph, enc_taps);
  if (transcribe_status st = family::allocate_graph(s.sched, m.backends, eg.graph, enc_texts)) return st;
  ggml_backend_tensor_set(eg.mel, features.data(), 0, ggml_nbytes(eg.mel));
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", features.data(), static_cast<int64_t>(n_mels) * n_frames, shape, 2,
                  "frontend.mel.norm");
  }
  if (eg.pos_emb != nullptr) {
    rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, static_cast<int>((eg.pos_emb->ne[1] + 1) / 2));
    ggml_backend_tensor_set(eg.pos_emb, s.pos_table.data(), 0, ggml_nbytes(eg.pos_emb));
  }
  apply_thread_count(s.sched, s.n_threads);
  const auto t0 = Clock::now();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  compute_us = us_since(t0);
  write_dump_taps(eg.graph, enc_taps);
  T_audio = static_cast<int>(eg.out->ne[1]);
  embeds.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, embeds.data(), 0, ggml_nbytes(eg.out));
  return TRANSCRIBE_OK;
}

std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int T_audio) {
  std::vector<int32_t> ids = m.prompt_prefix_ids;
  ids.insert(ids.end(), static_cast<size_t>(T_audio), m.hp.audio_locator_id);
  ids.insert(ids.end(), m.prompt_suffix_ids.begin(), m.prompt_suffix_ids.end());
  return ids;
}

transcribe_status run_one(CanaryQwenSession& s, const float* pcm, int32_t n) {
  CanaryQwenModel& m = s.cmodel();
  const HParams& hp = m.hp;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  reset_result_set(&s);
  s.frontend_us = s.encode_us = s.decode_us = 0;

  const auto t0 = Clock::now();
  int n_mels = 0, n_frames = 0;
  if (m.frontend->compute(pcm, static_cast<size_t>(n), s.features, n_mels, n_frames, s.n_threads)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
               transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s.frontend_us = us_since(t0);
  int T_audio = 0;
  if (transcribe_status st = encode_features(s, s.features, n_mels, n_frames, s.audio_embeds, T_audio, s.encode_us))
    return st;

  std::vector<int32_t> ids = prompt_ids(m, T_audio);
  const auto t_dec = Clock::now();
  speechlm::PromptRun pr;
  pr.audio_word = "T_audio";
  pr.spaced_splice = true;
  pr.tag = kTag;
  pr.injected_name = "dec.audio_injected";
  pr.logits_name = "dec.logits_raw.gen0";
  pr.audio_name = "dec.audio_in";
  const DumpTaps dec_taps = prefill_taps(m);
  pr.taps = &dec_taps;
  pr.gen_dump_name = "dec.logits_raw.gen8";
  pr.gen_dump_stage = "decoder.logits.gen8";
  pr.profile_prefix = "[profile_decode]";
  pr.ids = &ids;
  pr.audio = s.audio_embeds.data();
  pr.prefix = static_cast<int>(m.prompt_prefix_ids.size());
  pr.n_audio = T_audio;
  pr.limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  pr.flash = s.dec_flash;
  pr.prefill_bytes = 32u << 20;
  pr.step_bytes = 16u << 20;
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

transcribe_status run_batch_together(CanaryQwenSession& s, const float* const* pcm, const int32_t* counts, int32_t n) {
  CanaryQwenModel& m = s.cmodel();
  const HParams& hp = m.hp;
  debug_dump_init();
  const int32_t limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  const size_t N = static_cast<size_t>(n);
  std::vector<std::vector<float>> features(N);
  std::vector<int> mels(N, 0), frames(N, 0);
  auto t0 = Clock::now();
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8), [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return true;
    int nm = 0, nf = 0;
    if (!m.frontend->compute(pcm[k], static_cast<size_t>(counts[k]), features[k], nm, nf, 1)) {
      mels[k] = nm;
      frames[k] = nf;
    }
    return true;
  });
  speechlm::BatchTimes times;
  times.frontend_us = us_since(t0);

  std::vector<speechlm::BatchedPrompt> prompts(N);
  std::vector<transcribe_status> statuses(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  bool any_ok = false;
  for (size_t i = 0; i < N; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (frames[i] < 1) continue;
    speechlm::BatchedPrompt& p = prompts[i];
    int T_audio = 0;
    std::int64_t enc_us = 0;
    // A failed encoder leaves its own status, as the run of that utterance alone would.
    if (transcribe_status st = encode_features(s, features[i], mels[i], frames[i], p.audio, T_audio, enc_us)) {
      statuses[i] = st;
      continue;
    }
    times.encode_us += enc_us;
    p.ids = prompt_ids(m, T_audio);
    p.prefix = static_cast<int32_t>(m.prompt_prefix_ids.size());
    p.n_audio = T_audio;
    const int T_prompt = static_cast<int>(p.ids.size());
    if (static_cast<int64_t>(limit) < static_cast<int64_t>(T_prompt) + speechlm::kOutputReserve) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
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

void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int D, int T) {
  if (D <= 1 || T <= 0) return;
  table.assign(static_cast<size_t>(2 * T - 1) * D, 0.0f);
  inv_freq.assign(static_cast<size_t>(D / 2), 0.0f);
  for (int i = 0; i < D / 2; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(-9.2103405f / D * 2.0f * i);
  for (int r = 0; r < 2 * T - 1; ++r) {
    const float pos = static_cast<float>(T - 1 - r);
    for (int i = 0; i < D / 2; ++i) {
      table[static_cast<size_t>(r) * D + 2 * i] = std::sin(pos * inv_freq[static_cast<size_t>(i)]);
      table[static_cast<size_t>(r) * D + 2 * i + 1] = std::cos(pos * inv_freq[static_cast<size_t>(i)]);
    }
  }
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenModel& m, int n, bool flash,
                                 const char* backend_name) {
  EncoderGraph g;
  const HParams& hp = m.hp;
  if (ctx == nullptr || n <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
               hp.subsampling_factor, hp.num_mels);
    return g;
  }
  const ConvPaths paths = conv_paths(backend_name);
  g.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 128);
  set_tensor_name(g.mel, "mel.in");
  ggml_set_input(g.mel);
  std::vector<ggml_tensor*> marked;
  const PreEncodeFlags pf = paths.stack;
  ggml_tensor* x = conformer::pre_encode(ctx, m.w.pre, g.mel, pf, "enc.pre_encode", kTag, nullptr);
  if (x == nullptr) return g;
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  marked.push_back(set_tensor_name(x, "enc.pre_encode.out"));
  const int64_t T = x->ne[1];
  const int L = static_cast<int>(m.w.enc.size());
  if (L > 0) {
    g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
    set_tensor_name(g.pos_emb, "pos_emb.in");
    ggml_set_input(g.pos_emb);
    ConformerOptions o;
    o.d_model = hp.enc_d_model;
    o.n_heads = hp.enc_n_heads;
    o.conv_kernel = hp.enc_conv_kernel;
    o.flash_kv = FlashKv::auto_f16;
    o.use_flash_attn = flash;
    o.direct_pointwise = paths.direct_pointwise;
    o.direct_depthwise = paths.direct_depthwise;
    for (int i = 0; i < L; ++i) {
      x = conformer::block(ctx, x, g.pos_emb, m.w.enc[static_cast<size_t>(i)].c, o, nullptr);
      if (x == nullptr) return g;
      if (i == 0 || i == L / 2 || i == L - 1) {
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        marked.push_back(set_tensor_name(x, name));
      }
    }
  }
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  if (debug_dump_enabled())
    marked.push_back(set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final"));
  g.out = set_tensor_name(weight_product(ctx, m.w.proj_w, x, m.w.proj_b), "perception.proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

speechlm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenModel& m,
                                                          const causal_lm::KvCache& cache, int T, int A, int n,
                                                          bool flash) {
  return speechlm::build_batched_prefill_graph(ctx, m.lm, cache, T, A, n, flash, "canary_qwen prefill(batched): invalid arg");
}

speechlm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenModel& m,
                                                    const causal_lm::KvCache& cache, int n_kv, int n, bool flash) {
  return speechlm::build_batched_step_graph(ctx, m.lm, cache, n_kv, n, flash, "canary_qwen step(batched): invalid arg");
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  if (s.cmodel().backends.backends.empty() || !s.cmodel().frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return contain("canary_qwen run", [&] { return run_one(s, pcm, n); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                            const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  if (s.cmodel().backends.backends.empty() || !s.cmodel().frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  return contain("canary_qwen run_batch", [&] {
    if (!s.dec_flash || n < 2 || debug_dump_init())
      return speechlm::run_batch_in_turn(s, pcm, counts, n, [&](const float* one, int32_t count) {
        return run(&s, one, count, params);
      });
    return run_batch_together(s, pcm, counts, n);
  });
}

}  // namespace transcribe::canary_qwen
