// The host side of gigaam: the decoder's weights as the host products read them, the
// transducer greedy decoder with its one-layer LSTM predictor and joint network, the CTC
// greedy decoder, and the result with texts and timed tokens.
#include <algorithm>
#include <chrono>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <ggml-backend.h>

#include "engine/native/blocks/argmax.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"

namespace transcribe::gigaam {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

}  // namespace

namespace {

// y[o] += x * w[o]: a multiply and an add each rounded, as the plain loop does (no fused
// multiply-add), eight lanes at a time where the CPU has AVX; the build's baseline does not
// vectorise the loop.
void axpy_plain(float* __restrict y, const float* __restrict w, float x, int n) {
  for (int o = 0; o < n; ++o) y[o] += x * w[o];
}
#if defined(__x86_64__)
__attribute__((target("avx"))) void axpy_avx(float* __restrict y, const float* __restrict w, float x, int n) {
  const __m256 xv = _mm256_set1_ps(x);
  int o = 0;
  for (; o + 8 <= n; o += 8) _mm256_storeu_ps(y + o, _mm256_add_ps(_mm256_loadu_ps(y + o), _mm256_mul_ps(xv, _mm256_loadu_ps(w + o))));
  for (; o < n; ++o) y[o] += x * w[o];
}
#endif
using Axpy = void (*)(float*, const float*, float, int);
Axpy best_axpy() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) return axpy_avx;
#endif
  return axpy_plain;
}

// Rows r0..r0+nr (nr at most 4), outputs o0..o0+16 over the whole of cols, the sums held in
// registers: each output starts at its bias and takes its terms in the order of c, a multiply
// and an add each rounded, so every value is the axpy loop's bit for bit. `panel` holds the 16
// outputs' weights for each c in turn. A short block repeats its last row and stores nr rows.
#if defined(__x86_64__)
__attribute__((target("avx"))) void tile_4x16(const float* X, int nr, int cols, const float* panel, const float* b,
                                              float* Y, int outs) {
  const float* x_row[4];
  for (int r = 0; r < 4; ++r) x_row[r] = X + static_cast<size_t>(std::min(r, nr - 1)) * cols;
  __m256 acc[4][2];
  #pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    acc[r][0] = _mm256_loadu_ps(b);
    acc[r][1] = _mm256_loadu_ps(b + 8);
  }
  for (int c = 0; c < cols; ++c) {
    const __m256 w0 = _mm256_loadu_ps(panel + static_cast<size_t>(c) * 16),
                 w1 = _mm256_loadu_ps(panel + static_cast<size_t>(c) * 16 + 8);
    #pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m256 x = _mm256_broadcast_ss(x_row[r] + c);
      acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(x, w0));
      acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(x, w1));
    }
  }
  // Stores at fixed places only, so that the sums stay in registers through the loop.
  alignas(32) float rows[4][16];
  #pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    _mm256_store_ps(rows[r], acc[r][0]);
    _mm256_store_ps(rows[r] + 8, acc[r][1]);
  }
  for (int r = 0; r < nr; ++r) std::copy_n(rows[r], 16, Y + static_cast<size_t>(r) * outs);
}
#endif

}  // namespace

RowProjection lay_out_rows(const float* W, int outs, int cols) {
#if defined(__x86_64__)
  static const bool tiled = __builtin_cpu_supports("avx");
#else
  constexpr bool tiled = false;
#endif
  RowProjection p;
  if (outs <= 0 || cols < 0 || (W == nullptr && cols > 0)) return p;
  constexpr int kTile = RowProjection::kTile;
  p.outs = outs;
  p.cols = cols;
  p.panels = tiled ? outs / kTile : 0;
  const int first_tail = p.panels * kTile, tail = outs - first_tail;
  p.Wp.resize(static_cast<size_t>(p.panels) * cols * kTile);
  p.Wt.resize(static_cast<size_t>(cols) * tail);
  for (int q = 0; q < p.panels; ++q)
    for (int j = 0; j < kTile; ++j) {
      const float* src = W + static_cast<size_t>(q * kTile + j) * cols;
      float* dst = p.Wp.data() + static_cast<size_t>(q) * cols * kTile + j;
      for (int c = 0; c < cols; ++c) dst[static_cast<size_t>(c) * kTile] = src[c];
    }
  // In squares of 32: a row of Wt can be KiBs past the last, and writing one column of it at a
  // time missed the caches on every value.
  constexpr int kSquare = 32;
  for (int o0 = 0; o0 < tail; o0 += kSquare)
    for (int c0 = 0; c0 < cols; c0 += kSquare)
      for (int o = o0; o < std::min(tail, o0 + kSquare); ++o)
        for (int c = c0; c < std::min(cols, c0 + kSquare); ++c)
          p.Wt[static_cast<size_t>(c) * tail + o] = W[static_cast<size_t>(first_tail + o) * cols + c];
  return p;
}

void project_rows(const float* X, int rows, const RowProjection& p, const float* b, float* Y, int n_threads) {
  static const Axpy axpy = best_axpy();
  const int cols = p.cols, outs = p.outs;
  if (rows <= 0 || cols < 0 || outs <= 0) return;
  constexpr int kRows = 4, kOuts = 256, kTile = RowProjection::kTile;
  // Whole groups of 16 outputs go through the register tile, their weights laid out as one
  // panel per group ([c][16], read straight through); the outputs past them take the axpy
  // loop over W transposed ([c][tail]), so that it runs along the outputs without
  // reordering any sum.
  const int panels = p.panels, first_tail = panels * kTile, tail = outs - first_tail;
  // Each thread takes whole blocks of rows; every output is summed as on one thread.
  const int blocks = (rows + kRows - 1) / kRows;
  parallel_runs(blocks, n_threads, 8, [&](int first, int end) {
    for (int blk = first; blk < end; ++blk) {
      const int r0 = blk * kRows, nr = std::min(kRows, rows - r0);
      float* y = Y + static_cast<size_t>(r0) * outs;
#if defined(__x86_64__)
      for (int q = 0; q < panels; ++q)
        tile_4x16(X + static_cast<size_t>(r0) * cols, nr, cols, p.Wp.data() + static_cast<size_t>(q) * cols * kTile,
                  b + q * kTile, y + q * kTile, outs);
#endif
      for (int o0 = 0; o0 < tail; o0 += kOuts) {
        const int no = std::min(kOuts, tail - o0);
        for (int r = 0; r < nr; ++r) std::copy_n(b + first_tail + o0, no, y + static_cast<size_t>(r) * outs + first_tail + o0);
        for (int c = 0; c < cols; ++c) {
          const float* w = p.Wt.data() + static_cast<size_t>(c) * tail + o0;
          for (int r = 0; r < nr; ++r) {
            const float x = X[static_cast<size_t>(r0 + r) * cols + c];
            axpy(y + static_cast<size_t>(r) * outs + first_tail + o0, w, x, no);
          }
        }
      }
    }
    return true;
  });
}

void project_rows(const float* X, int rows, int cols, const float* W, const float* b, int outs, float* Y,
                  int n_threads) {
  if (rows <= 0 || cols < 0 || outs <= 0) return;
  project_rows(X, rows, lay_out_rows(W, outs, cols), b, Y, n_threads);
}

bool hold_row_projections(GigaamHostHead& h, const GigaamHParams& hp) {
  const int D = hp.d_model;
  auto hold = [D](std::vector<float>& w, const std::vector<float>& b, int outs, RowProjection& to) {
    if (D < 1 || outs < 1 || w.size() != static_cast<size_t>(D) * outs || b.size() != static_cast<size_t>(outs))
      return false;
    to = lay_out_rows(w.data(), outs, D);
    w = {};
    return true;
  };
  return hp.head_kind == HeadKind::ctc ? hold(h.ctc_w, h.ctc_b, hp.head_classes, h.ctc_proj)
                                       : hold(h.joint_enc_w, h.joint_enc_b, hp.joint_hidden, h.joint_enc_proj);
}

void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return;
  const int64_t n = ggml_nelements(t);
  if (t->type == GGML_TYPE_F32) {
    out.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return;
  }
  const auto* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
    return;
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  out.resize(static_cast<size_t>(n));
  traits->to_float(raw.data(), out.data(), n);
}

bool hold_token_gates(GigaamHostHead& h, const GigaamHParams& hp) {
  const int H = hp.pred_hidden, G = 4 * H;
  if (H < 1 || h.embed.empty() || h.embed.size() % static_cast<size_t>(H) != 0 || !h.lstm_wx.shaped(G, H) ||
      h.lstm_b.size() != static_cast<size_t>(G))
    return false;
  const int V = static_cast<int>(h.embed.size() / static_cast<size_t>(H));
  std::vector<float> table(static_cast<size_t>(V + 1) * G);
  parakeet::head_frames(h.lstm_wx, 0, G, h.embed.data(), V, h.lstm_b.data(), table.data(), static_cast<size_t>(G));
  std::copy(h.lstm_b.begin(), h.lstm_b.end(), table.begin() + static_cast<std::ptrdiff_t>(V) * G);
  h.token_gates = std::move(table);
  h.embed = {};
  h.lstm_wx = {};
  return true;
}

transcribe_status rnnt_greedy_decode(const GigaamHostHead& h, const GigaamHParams& hp, const float* enc, int T,
                                     int max_symbols, std::vector<Emission>& out, int n_threads) {
  out.clear();
  const int D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_classes, G = 4 * H;
  if (enc == nullptr || T <= 0) return TRANSCRIBE_OK;
  const size_t rows = H > 0 ? h.token_gates.size() / static_cast<size_t>(G) : 0;
  if (rows < static_cast<size_t>(C) + 1 || h.token_gates.size() != rows * G || !h.lstm_wh.shaped(G, H) ||
      !h.joint_pred_w.shaped(J, H) || !h.joint_out_w.shaped(C, J) || h.joint_pred_b.size() != static_cast<size_t>(J) ||
      h.joint_out_b.size() != static_cast<size_t>(C) || h.joint_enc_b.size() != static_cast<size_t>(J) ||
      (!h.joint_enc_proj.fits(J, D) && h.joint_enc_w.size() != static_cast<size_t>(J) * D)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head shape mismatch (hidden %d, joint %d, classes %d)", H,
               J, C);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The encoder's share of the joint for every frame at once, in one product.
  std::vector<float> P(static_cast<size_t>(T) * J);
  if (h.joint_enc_proj.fits(J, D))
    project_rows(enc, T, h.joint_enc_proj, h.joint_enc_b.data(), P.data(), n_threads);
  else
    project_rows(enc, T, D, h.joint_enc_w.data(), h.joint_enc_b.data(), J, P.data(), n_threads);
  std::vector<float> hs(static_cast<size_t>(H), 0.0f), cs(static_cast<size_t>(H), 0.0f);
  std::vector<float> hn(static_cast<size_t>(H)), cn(static_cast<size_t>(H));
  std::vector<float> gates(static_cast<size_t>(G)), p(static_cast<size_t>(J)), z(static_cast<size_t>(J)),
      logits(static_cast<size_t>(C));
  const float* input_gates = h.token_gates.data() + (rows - 1) * G;  // the start's: b alone
  bool stale = true;  // the candidate state is computed once per emitted token
  for (int t = 0; t < T; ++t) {
    int emitted = 0;
    for (;;) {
      if (stale) {
        parakeet::head_rows(h.lstm_wh, 0, G, hs.data(), input_gates, gates.data());
        for (int j = 0; j < H; ++j) {
          const size_t k = static_cast<size_t>(j);
          const float i = sigmoid(gates[k]), f = sigmoid(gates[k + H]), g = std::tanh(gates[k + 2 * H]),
                      o = sigmoid(gates[k + 3 * H]);
          cn[k] = f * cs[k] + i * g;
          hn[k] = o * std::tanh(cn[k]);
        }
        parakeet::head_rows(h.joint_pred_w, 0, J, hn.data(), h.joint_pred_b.data(), p.data());
        stale = false;
      }
      for (int j = 0; j < J; ++j) z[static_cast<size_t>(j)] = std::max(P[static_cast<size_t>(t) * J + j] + p[static_cast<size_t>(j)], 0.0f);
      parakeet::head_rows(h.joint_out_w, 0, C, z.data(), h.joint_out_b.data(), logits.data());
      const int best = first_argmax(logits.data(), C);
      if (best == C - 1) break;
      out.push_back({best, t});
      hs = hn;
      cs = cn;
      input_gates = h.token_gates.data() + static_cast<size_t>(best) * G;
      stale = true;
      if (max_symbols > 0 && ++emitted >= max_symbols) break;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status ctc_greedy_decode(const GigaamHostHead& h, const GigaamHParams& hp, const float* enc, int T,
                                    std::vector<Emission>& out, int n_threads) {
  out.clear();
  const int D = hp.d_model, K = hp.head_classes;
  if (enc == nullptr || T <= 0 || D <= 0 || K <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const bool held = h.ctc_proj.fits(K, D);
  if ((!held && h.ctc_w.size() != static_cast<size_t>(D) * K) || h.ctc_b.size() != static_cast<size_t>(K)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               h.ctc_w.size(), D * K, h.ctc_b.size(), K);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> logits(static_cast<size_t>(T) * K);
  if (held)
    project_rows(enc, T, h.ctc_proj, h.ctc_b.data(), logits.data(), n_threads);
  else
    project_rows(enc, T, D, h.ctc_w.data(), h.ctc_b.data(), K, logits.data(), n_threads);
  const int64_t shape[2] = {T, K};
  if (debug_dump_enabled())
    dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(T) * K, shape, 2, "decoder.ctc.logits_raw");
  // The greedy choice reads the log-probabilities (in single precision the shift can make two
  // nearly equal logits equal, and then the lower class wins as on any tie): each frame on its
  // own, a double exponential per class, in runs of frames on the session's threads; then the
  // collapse, in order.
  std::vector<float>& lp = logits;
  std::vector<int> best(static_cast<size_t>(T), 0);
  parallel_runs(T, n_threads, 32, [&](int first, int end) {
    for (int t = first; t < end; ++t) {
      float* row = &lp[static_cast<size_t>(t) * K];
      const float mx = *std::max_element(row, row + K);
      double sum = 0.0;
      for (int k = 0; k < K; ++k) sum += std::exp(static_cast<double>(row[k] - mx));
      const float shift = mx + static_cast<float>(std::log(sum));
      for (int k = 0; k < K; ++k) row[k] -= shift;
      best[static_cast<size_t>(t)] = first_argmax(row, K);
    }
    return true;
  });
  if (debug_dump_enabled())
    dump_host_f32("ctc.log_probs", lp.data(), static_cast<int64_t>(T) * K, shape, 2, "decoder.ctc.log_probs");
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const int b = best[static_cast<size_t>(t)];
    if (b != prev && b != K - 1) out.push_back({b, t});
    prev = b;
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_utterance(GigaamSession& s, const float* enc, int T, int index) {
  GigaamModel& m = s.gmodel();
  const auto t0 = std::chrono::steady_clock::now();
  if (debug_dump_enabled()) {
    const std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
    const int64_t shape[2] = {T, m.hp.d_model};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * m.hp.d_model, shape, 2, "decoder.enc_out");
  }
  std::vector<Emission> em;
  const transcribe_status st = m.hp.head_kind == HeadKind::ctc ? ctc_greedy_decode(m.head, m.hp, enc, T, em, s.n_threads)
                                                               : rnnt_greedy_decode(m.head, m.hp, enc, T, 10, em, s.n_threads);
  if (st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> ids;
  for (const auto& e : em) ids.push_back(e.id);
  ResultSet& r = s.result;
  r.raw_text = m.tok.decode(ids);
  r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
  r.present = 1;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  r.tokens.clear();
  // Token times follow the file's frame length (hop and the two stride-2 convolutions).
  const double ms = m.hp.frame_ms();
  for (const auto& e : em) {
    Token tk;
    tk.id = e.id;
    tk.text = m.tok.token_text(e.id);
    tk.start_ms = std::llround(e.frame * ms);
    tk.end_ms = std::llround((e.frame + 1) * ms);
    tk.word = -1;
    r.tokens.push_back(std::move(tk));
  }
  s.decode_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
