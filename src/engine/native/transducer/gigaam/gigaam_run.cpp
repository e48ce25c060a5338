// Running a gigaam model: the family's log-mel front end, the conformer encoder with rotary
// self-attention on the model's backends (one padded, masked graph for a batch of unequal
// lengths), then the host decoders.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <string>

#include <ggml-backend.h>
#include <kissfft.hh>

#include "engine/native/blocks/fused_layer_norm.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/plain_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/frontend/spectrum.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"

namespace transcribe::gigaam {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr size_t kComputeCtxBytes = 4u << 20;
constexpr int kMaxAudioMs = 25000;
#define GA_OOM " — out of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms)."
const family::GraphStep kGraphStep{"gigaam run: compute context allocation failed" GA_OOM,
                                   "gigaam run: scheduler allocation failed" GA_OOM,
                                   "gigaam run: encoder graph allocation failed" GA_OOM};

using cd = std::complex<double>;

// Radix-2 splits down to odd lengths, which take a direct transform.
void fft(const double* x, size_t stride, int n, cd* out) {
  if (n == 1) {
    out[0] = {x[0], 0.0};
    return;
  }
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      cd s = 0;
      for (int j = 0; j < n; ++j) s += x[j * stride] * std::polar(1.0, -2.0 * M_PI * j * k / n);
      out[k] = s;
    }
    return;
  }
  std::vector<cd> e(static_cast<size_t>(n / 2)), o(static_cast<size_t>(n / 2));
  fft(x, stride * 2, n / 2, e.data());
  fft(x + stride, stride * 2, n / 2, o.data());
  for (int k = 0; k < n / 2; ++k) {
    const cd w = std::polar(1.0, -2.0 * M_PI * k / n) * o[static_cast<size_t>(k)];
    out[k] = e[static_cast<size_t>(k)] + w;
    out[k + n / 2] = e[static_cast<size_t>(k)] - w;
  }
}

void upload(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(ggml_nbytes(t), bytes));
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  int64_t d[4] = {1, 1, 1, 1};
  int i = 0;
  for (int64_t v : ne) d[i++] = v;
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), d);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

// Layer norm as one CPU step where it applies, else ggml's three.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (w != nullptr && held_on_cpu(w) && (b == nullptr || held_on_cpu(b)))
    if (ggml_tensor* y = fused_layer_norm(ctx, x, w, b)) return y;
  return layer_norm(ctx, x, w, b);
}

struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* mask_s1 = nullptr;
  ggml_tensor* mask_s2 = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d, T', B]
  ggml_cgraph* graph = nullptr;
};

// residual + the attention of y, the sum in the output product's stores where it fits.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w, const GigaamHParams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool fused, ggml_tensor* residual) {
  const int64_t d = hp.d_model, H = hp.n_heads, hd = d / H, T = y->ne[1], B = y->ne[2];
  ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, y, hd, H, T, B), positions, nullptr, static_cast<int>(hd),
                                 GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  r = ggml_reshape_3d(ctx, r, d, T, B);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));  // [hd, T, H, B]
  };
  // The queries and keys read the same rotated frames: quantised once for both.
  ggml_tensor* rq = quantised_input(ctx, r, {w.q_w, w.k_w});
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* qp = weight_product(ctx, w.q_w, rq, w.q_b);
  ggml_tensor* kp = weight_product(ctx, w.k_w, rq, w.k_b);
  ggml_tensor* vp = weight_product(ctx, w.v_w, y, w.v_b);
  // One item unmasked: the attention reads the heads where the products left them.
  if (!fused && mask == nullptr && B == 1 && plain_attention_available(hd)) {
    auto heads_of = [&](ggml_tensor* t) {
      return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3);  // [hd, T, H, B]
    };
    if (ggml_tensor* out = plain_attention(ctx, heads_of(qp), heads_of(kp), heads_of(vp), scale))
      return residual_product(ctx, w.out_w, ggml_reshape_3d(ctx, out, d, T, B), w.out_b, residual);
  }
  ggml_tensor* q = heads(qp);
  ggml_tensor* k = heads(kp);
  ggml_tensor* v = heads(vp);
  ggml_tensor* out;
  if (fused && mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    out = scaled_attention(ctx, q, k, v, scale, mask);  // [hd, H, T, B]
  }
  out = ggml_reshape_3d(ctx, out, d, T, B);
  return residual_product(ctx, w.out_w, out, w.out_b, residual);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamModel& m, int n_frames, int B, bool masked) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_frames);
    return g;
  }
  B = std::max(B, 1);
  const GigaamHParams& hp = m.hp;
  const int pad = (hp.subs_kernel_size - 1) / 2;
  g.mel = input(ctx, GGML_TYPE_F32, {n_frames, hp.num_mels, B}, "mel.in");
  const bool with_masks = B > 1 && masked;
  const int64_t T1 = (n_frames - 1) / 2 + 1, T2 = (T1 - 1) / 2 + 1;
  if (with_masks) {
    g.mask_s1 = input(ctx, GGML_TYPE_F32, {T1, 1, B}, "enc.pre_encode.mask_s1");
    g.mask_s2 = input(ctx, GGML_TYPE_F32, {T2, 1, B}, "enc.pre_encode.mask_s2");
  }
  // Each conv [T, C, B] -> [d, T', B], channels first.
  auto conv = [&](ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, ggml_tensor* mask) {
    ggml_tensor* y = ggml_relu(ctx, conv1d_frames(ctx, w, x, b, 2, pad, 1));
    return mask != nullptr ? ggml_mul(ctx, y, ggml_reshape_3d(ctx, mask, 1, mask->ne[0], mask->ne[2])) : y;
  };
  ggml_tensor* x = conv(g.mel, m.w.conv0_w, m.w.conv0_b, g.mask_s1);
  x = conv(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), m.w.conv2_w, m.w.conv2_b, g.mask_s2);  // [d, T', B]
  set_tensor_name(x, "enc.subsample.out");
  const int64_t T = x->ne[1];
  if (with_masks) {
    g.attn_mask = input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "enc.attn_pad_mask");
    g.conv_mask = input(ctx, GGML_TYPE_F32, {T, 1, B, 1}, "enc.conv_pad_mask");
  }
  g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions");
  const bool cpu = m.backend_name.empty() || m.backend_name.find("cpu") != std::string::npos ||
                   m.backend_name.find("CPU") != std::string::npos;
  ConformerOptions opt;
  opt.d_model = hp.d_model;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.conv_norm = ConvNorm::layer_norm;
  opt.direct_depthwise = true;
  opt.direct_pointwise = use_direct_pointwise_conv(m.backend_name.c_str());
  opt.conv_time_mask = g.conv_mask;
  const int L = static_cast<int>(m.w.blocks.size());
  for (int i = 0; i < L; ++i) {
    const ConformerLayerWeights& w = m.w.blocks[static_cast<size_t>(i)];
    ggml_tensor* x1 = conformer::feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    ggml_tensor* y = norm(ctx, x1, w.attn_norm_w, w.attn_norm_b);
    ggml_tensor* x2 = attention(ctx, y, w, hp, g.positions, g.attn_mask, !cpu, x1);
    // The direct form reads the normalised frames only through its first product: normed and
    // quantised in one step.
    ggml_tensor* conv_in = opt.direct_pointwise
                               ? conformer::norm_for(ctx, x2, w.conv_norm_w, w.conv_norm_b,
                                                     {ggml_reshape_2d(ctx, w.conv_pw1_w, hp.d_model, 2 * hp.d_model)})
                               : norm(ctx, x2, w.conv_norm_w, w.conv_norm_b);
    ggml_tensor* x3 = conformer::conv_module(ctx, conv_in, w, opt, x2);
    ggml_tensor* x4 = conformer::feed_forward(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    x = norm(ctx, x4, w.final_norm_w, w.final_norm_b);
    if (i == 0) {
      set_tensor_name(x2, "enc.block.0.after_attn");
      set_tensor_name(x3, "enc.block.0.after_conv");
    }
    if (i == 0 || i == L / 2 - 1 || i == L - 1) {
      char name[48];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      set_tensor_name(x, name);
    }
  }
  g.encoded = set_tensor_name(ggml_cont(ctx, x), "rnnt.encoded");
  ggml_set_output(g.encoded);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.encoded);
  return g;
}

// What a single run dumps of its encoder graph: block 0's stages and the blocks the graph
// names (the first, L / 2 - 1 and the last).
DumpTaps encoder_taps(const GigaamModel& m) {
  DumpTaps taps = {{"mel.in", "encoder.mel", "enc.mel.in"},
                   {"enc.subsample.out", "encoder.subsample", ""},
                   {"enc.block.0.after_attn", "encoder.block.0", ""},
                   {"enc.block.0.after_conv", "encoder.block.0", ""}};
  const int L = static_cast<int>(m.w.blocks.size());
  int last_tapped = -1;
  for (int i : {0, L / 2 - 1, L - 1}) {
    if (i <= last_tapped) continue;
    last_tapped = i;
    const char* stage = i == 0 ? "encoder.block.0" : i == L - 1 ? "encoder.block.last" : "encoder.block.mid";
    taps.push_back({"enc.block." + std::to_string(i) + ".out", stage, ""});
  }
  if (m.hp.head_kind == HeadKind::rnnt) taps.push_back({"rnnt.encoded", "decoder.rnnt.encoded", ""});
  return taps;
}

// Context, graph, scheduler and allocation; 0, 4 or 7.
transcribe_status prepare(GigaamSession& s, int frames, int B, bool masked, EncoderGraph& g) {
  GigaamModel& m = s.gmodel();
  if (auto st = family::new_compute_context(s.compute_ctx, kComputeCtxBytes, kGraphStep)) return st;
  g = build_encoder_graph(s.compute_ctx, m, frames, B, masked);
  if (g.mel == nullptr || g.encoded == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (B == 1) mark_dump_taps(g.graph, encoder_taps(m));
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, kGraphStep)) return st;
  return TRANSCRIBE_OK;
}

void upload_positions(const EncoderGraph& g) {
  std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
}

void warn_long(const GigaamHParams& hp, int64_t n) {
  if (hp.sample_rate <= 0) return;
  const int64_t ms = n * 1000 / hp.sample_rate;
  if (ms > kMaxAudioMs)
    log_printf(TRANSCRIBE_LOG_WARN,
               "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
               "degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
               ms / 1000.0, kMaxAudioMs / 1000, kMaxAudioMs / 1000);
}

transcribe_status run_one(GigaamSession& s, const float* pcm, int32_t n) {
  GigaamModel& m = s.gmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  warn_long(m.hp, n);
  auto t0 = Clock::now();
  int frames = 0;
  if (transcribe_status st = compute_log_mel(m.fe, pcm, n, s.mel, frames, s.n_threads)) return st;
  s.frontend_us = us_since(t0);
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {m.hp.num_mels, frames};
    dump_host_f32("frontend.mel.out", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraph g;
  if (transcribe_status st = prepare(s, frames, 1, false, g)) return st;
  upload(g.mel, s.mel.data(), s.mel.size() * sizeof(float));
  upload_positions(g);
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = us_since(t0);
  const int T = static_cast<int>(g.encoded->ne[1]), d = m.hp.d_model;
  s.enc.resize(static_cast<size_t>(T) * d);
  ggml_backend_tensor_get(g.encoded, s.enc.data(), 0, s.enc.size() * sizeof(float));
  write_dump_taps(g.graph, encoder_taps(m));
  if (debug_dump_enabled()) {
    // The encoder's result, time along the rows' inner axis: [d_model, T'].
    std::vector<float> out(s.enc.size());
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < d; ++c) out[static_cast<size_t>(c) * T + t] = s.enc[static_cast<size_t>(t) * d + c];
    const int64_t shape[2] = {d, T};
    dump_host_f32("enc.out", out.data(), static_cast<int64_t>(out.size()), shape, 2, "encoder.out");
  }
  return decode_utterance(s, s.enc.data(), T, -1);
}

}  // namespace

transcribe_status compute_log_mel(const GigaamFrontend& fe, const float* pcm, int n, std::vector<float>& out,
                                  int& frames, int n_threads) {
  frames = 0;
  out.clear();
  if (pcm == nullptr || fe.hop_length < 1 || fe.win_length < 1 || n < fe.win_length) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  frames = (n - fe.win_length) / fe.hop_length + 1;
  out.assign(static_cast<size_t>(fe.num_mels) * frames, 0.0f);
  const int F = frames;
  // Each mel's weights are zero outside a short run of bins; only that run is summed, unless a
  // frame's power is not finite (then every bin, so that 0 · inf gives NaN as before).
  const auto bands = nonzero_bands(fe.filterbank.data(), fe.num_mels, fe.n_bins);
  // An even length takes a half-length complex transform of the real frame.
  const bool real_fft = fe.n_fft % 2 == 0;
  // Frames are independent: each thread takes a run of them with buffers of its own.
  parallel_runs(F, n_threads, 64, [&](int first, int end) {
    std::vector<double> buf(static_cast<size_t>(fe.n_fft));
    std::vector<cd> spec(static_cast<size_t>(fe.n_fft));
    std::vector<double> power(static_cast<size_t>(fe.n_bins));
    std::optional<kissfft<double>> plan;
    if (real_fft) plan.emplace(static_cast<size_t>(fe.n_fft / 2), false);
    for (int f = first; f < end; ++f) {
      std::fill(buf.begin(), buf.end(), 0.0);
      const float* src = pcm + static_cast<size_t>(f) * fe.hop_length;
      for (int i = 0; i < fe.win_length; ++i) buf[static_cast<size_t>(i)] = static_cast<double>(src[i]) * fe.window[static_cast<size_t>(i)];
      if (real_fft) {
        plan->transform_real(buf.data(), spec.data());
        real_power_spectrum(spec.data(), fe.n_fft / 2, power.data());
      } else {
        fft(buf.data(), 1, fe.n_fft, spec.data());
        for (int k = 0; k < fe.n_bins; ++k) power[static_cast<size_t>(k)] = std::norm(spec[static_cast<size_t>(k)]);
      }
      const bool finite = all_finite(power.data(), fe.n_bins);
      for (int mel = 0; mel < fe.num_mels; ++mel) {
        const float* w = fe.filterbank.data() + static_cast<size_t>(mel) * fe.n_bins;
        const auto [lo, hi] = finite ? bands[static_cast<size_t>(mel)] : std::pair{0, fe.n_bins};
        double e = 0;
        for (int k = lo; k < hi; ++k) e += w[k] * power[static_cast<size_t>(k)];
        out[static_cast<size_t>(mel) * F + f] = static_cast<float>(std::log(std::min(std::max(e, 1e-9), 1e9)));
      }
    }
    return true;
  });
  return TRANSCRIBE_OK;
}

transcribe_status gigaam_run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GigaamSession*>(session);
  if (s.gmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return run_one(s, pcm, n);
}

transcribe_status gigaam_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts,
                                   int32_t n_utt, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n_utt < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GigaamSession*>(session);
  GigaamModel& m = s.gmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug_dump_init();
  s.batch_results.clear();
  const size_t B = static_cast<size_t>(n_utt);
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0);
  auto t0 = Clock::now();
  const bool all_ok = parallel_for(n_utt, s.n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return false;
    return compute_log_mel(m.fe, pcm[k], counts[k], feats[k], frames[k]) == TRANSCRIBE_OK && frames[k] > 0;
  });
  const std::int64_t fe_us = us_since(t0);
  if (!all_ok)
    return run_each_utterance(&s, pcm, counts, n_utt, [&](const float* x, int32_t c) { return run_one(s, x, c); });
  int F = 0;
  for (size_t i = 0; i < B; ++i) {
    warn_long(m.hp, counts[i]);
    F = std::max(F, frames[i]);
  }
  bool masked = false;
  for (size_t i = 0; i < B; ++i) masked = masked || frames[i] != F;
  pack_batch_features(s.mel, feats, frames, m.hp.num_mels, F);
  EncoderGraph g;
  if (transcribe_status st = prepare(s, F, n_utt, masked, g)) return st;
  upload(g.mel, s.mel.data(), s.mel.size() * sizeof(float));
  const int T = static_cast<int>(g.encoded->ne[1]), d = m.hp.d_model;
  std::vector<int> lengths(B, T);
  if (masked) {
    std::vector<int> l1(B), l2(B);
    for (size_t i = 0; i < B; ++i) {
      l1[i] = std::min((frames[i] - 1) / 2 + 1, static_cast<int>(g.mask_s1->ne[0]));
      l2[i] = std::min((frames[i] - 1) / 4 + 1, static_cast<int>(g.mask_s2->ne[0]));
      lengths[i] = std::min((frames[i] - 1) / 4 + 1, T);
    }
    upload_binary_length_mask(g.mask_s1, l1, static_cast<int>(g.mask_s1->ne[0]), n_utt);
    upload_binary_length_mask(g.mask_s2, l2, static_cast<int>(g.mask_s2->ne[0]), n_utt);
    upload_additive_length_mask(g.attn_mask, lengths, T, n_utt);
    upload_binary_length_mask(g.conv_mask, lengths, T, n_utt);
  }
  upload_positions(g);
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t enc_us = us_since(t0);
  s.enc.resize(B * static_cast<size_t>(T) * d);
  ggml_backend_tensor_get(g.encoded, s.enc.data(), 0, s.enc.size() * sizeof(float));
  return run_batch_utterances(&s, n_utt, s.enc.data(), static_cast<size_t>(T) * d, enc_us, fe_us,
                              [&](int i, const float* enc) {
                                return decode_utterance(s, enc, lengths[static_cast<size_t>(i)], i);
                              });
}

}  // namespace transcribe::gigaam
