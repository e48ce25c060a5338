#include "engine/native/whisper/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace bf::reference::whisper {
namespace {

using bf::fixtures::WhisperFixture;

const std::vector<float>& T(const WhisperFixture& fx, const std::string& name) { return fx.find(name)->values; }

// y = W x + b for W stored (in, out): element (i, o) at i + in * o.
std::vector<double> linear(const std::vector<float>& W, const std::vector<float>* b, const std::vector<double>& x,
                           size_t out) {
  const size_t in = x.size();
  std::vector<double> y(out, 0.0);
  for (size_t o = 0; o < out; ++o) {
    double s = b ? (*b)[o] : 0.0;
    for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[i];
    y[o] = s;
  }
  return y;
}

std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<float>& w, const std::vector<float>& b) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  return y;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

Matrix map_rows(const Matrix& X, const std::vector<float>& W, const std::vector<float>* b, size_t out) {
  Matrix Y;
  for (const auto& x : X) Y.push_back(linear(W, b, x, out));
  return Y;
}

// Multi-head attention of queries over memory; `causal` lets row i see memory rows 0..i only.
Matrix attention(const WhisperFixture& fx, const std::string& p, const Matrix& X, const Matrix& mem, int H,
                 bool causal) {
  const size_t D = X[0].size(), hd = D / static_cast<size_t>(H);
  const Matrix Q = map_rows(X, T(fx, p + ".q.weight"), &T(fx, p + ".q.bias"), D);
  const Matrix K = map_rows(mem, T(fx, p + ".k.weight"), nullptr, D);
  const Matrix V = map_rows(mem, T(fx, p + ".v.weight"), &T(fx, p + ".v.bias"), D);
  Matrix out(X.size(), std::vector<double>(D, 0.0));
  for (size_t i = 0; i < X.size(); ++i)
    for (int h = 0; h < H; ++h) {
      const size_t n = causal ? i + 1 : mem.size();
      std::vector<double> s(n);
      double m = -std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < n; ++j) {
        double d = 0;
        for (size_t c = 0; c < hd; ++c) d += Q[i][h * hd + c] * K[j][h * hd + c];
        s[j] = d / std::sqrt(static_cast<double>(hd));
        m = std::max(m, s[j]);
      }
      double z = 0;
      for (double& v : s) z += (v = std::exp(v - m));
      for (size_t j = 0; j < n; ++j)
        for (size_t c = 0; c < hd; ++c) out[i][h * hd + c] += s[j] / z * V[j][h * hd + c];
    }
  return map_rows(out, T(fx, p + ".out.weight"), &T(fx, p + ".out.bias"), D);
}

Matrix ffn(const WhisperFixture& fx, const std::string& p, const Matrix& X, size_t F) {
  Matrix Y;
  for (const auto& x : X) {
    auto h = linear(T(fx, p + "fc1.weight"), &T(fx, p + "fc1.bias"), x, F);
    for (double& v : h) v = gelu(v);
    Y.push_back(linear(T(fx, p + "fc2.weight"), &T(fx, p + "fc2.bias"), h, x.size()));
  }
  return Y;
}

void add(Matrix& X, const Matrix& Y) {
  for (size_t i = 0; i < X.size(); ++i)
    for (size_t c = 0; c < X[i].size(); ++c) X[i][c] += Y[i][c];
}

Matrix norm_rows(const Matrix& X, const WhisperFixture& fx, const std::string& p) {
  Matrix Y;
  for (const auto& x : X) Y.push_back(layer_norm(x, T(fx, p + ".weight"), T(fx, p + ".bias")));
  return Y;
}

// Kernel (3, Cin, Cout): element (k, c, o) at k + 3 * (c + Cin * o); padding 1.
Matrix conv(const Matrix& X, const std::vector<float>& W, const std::vector<float>& b, size_t cout, int stride) {
  const size_t cin = X[0].size(), n = X.size();
  const size_t n_out = (n + 2 - 3) / static_cast<size_t>(stride) + 1;
  Matrix Y(n_out, std::vector<double>(cout));
  for (size_t t = 0; t < n_out; ++t)
    for (size_t o = 0; o < cout; ++o) {
      double s = b[o];
      for (size_t k = 0; k < 3; ++k) {
        const long src = static_cast<long>(t * stride + k) - 1;
        if (src < 0 || src >= static_cast<long>(n)) continue;
        for (size_t c = 0; c < cin; ++c) s += W[k + 3 * (c + cin * o)] * X[static_cast<size_t>(src)][c];
      }
      Y[t][o] = gelu(s);
    }
  return Y;
}

size_t ffn_dim(const WhisperFixture& fx) { return static_cast<size_t>(fx.spec.ffn > 0 ? fx.spec.ffn : 4 * fx.spec.d_model); }

}  // namespace

Matrix encode(const WhisperFixture& fx, const std::vector<float>& mel, int frames) {
  const size_t M = static_cast<size_t>(fx.spec.num_mels), D = static_cast<size_t>(fx.spec.d_model);
  Matrix X(static_cast<size_t>(frames), std::vector<double>(M));
  for (int t = 0; t < frames; ++t)
    for (size_t m = 0; m < M; ++m) X[static_cast<size_t>(t)][m] = mel[static_cast<size_t>(t) * M + m];
  X = conv(X, T(fx, "enc.conv.0.weight"), T(fx, "enc.conv.0.bias"), D, 1);
  X = conv(X, T(fx, "enc.conv.1.weight"), T(fx, "enc.conv.1.bias"), D, 2);
  const auto& pos = T(fx, "enc.pos_emb.weight");
  for (size_t t = 0; t < X.size(); ++t)
    for (size_t c = 0; c < D; ++c) X[t][c] += pos[t * D + c];
  for (int i = 0; i < fx.spec.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    add(X, attention(fx, p + "attn", norm_rows(X, fx, p + "norm_attn"), norm_rows(X, fx, p + "norm_attn"),
                     fx.spec.n_heads, false));
    add(X, ffn(fx, p + "ffn.", norm_rows(X, fx, p + "norm_ffn"), ffn_dim(fx)));
  }
  return norm_rows(X, fx, "enc.final_norm");
}

std::vector<double> next_logits(const WhisperFixture& fx, const Matrix& enc, const std::vector<int32_t>& ids) {
  const size_t D = static_cast<size_t>(fx.spec.d_model);
  const auto& E = T(fx, "dec.token_embd.weight");
  const auto& P = T(fx, "dec.pos_emb.weight");
  Matrix X;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<double> x(D);
    for (size_t c = 0; c < D; ++c) x[c] = E[static_cast<size_t>(ids[i]) * D + c] + P[i * D + c];
    X.push_back(std::move(x));
  }
  for (int i = 0; i < fx.spec.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    const Matrix h = norm_rows(X, fx, p + "norm_self");
    add(X, attention(fx, p + "self_attn", h, h, fx.spec.n_heads, true));
    add(X, attention(fx, p + "cross_attn", norm_rows(X, fx, p + "norm_cross"), enc, fx.spec.n_heads, false));
    add(X, ffn(fx, p + "ffn.", norm_rows(X, fx, p + "norm_ffn"), ffn_dim(fx)));
  }
  const auto h = layer_norm(X.back(), T(fx, "dec.final_norm.weight"), T(fx, "dec.final_norm.bias"));
  std::vector<double> logits(static_cast<size_t>(fx.ids.vocab));
  for (size_t v = 0; v < logits.size(); ++v) {
    double s = 0;
    for (size_t c = 0; c < D; ++c) s += E[v * D + c] * h[c];
    logits[v] = s;
  }
  return logits;
}

std::vector<int32_t> greedy(const WhisperFixture& fx, const Matrix& enc, std::vector<int32_t> ids,
                            const std::vector<int32_t>& suppress, const std::vector<int32_t>& begin_suppress,
                            int max_positions) {
  std::vector<int32_t> out;
  for (bool first = true;; first = false) {
    auto l = next_logits(fx, enc, ids);
    for (int32_t s : suppress) l[static_cast<size_t>(s)] = -INFINITY;
    if (first)
      for (int32_t s : begin_suppress) l[static_cast<size_t>(s)] = -INFINITY;
    const int32_t id = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    if (id == fx.ids.eot) break;
    out.push_back(id);
    if (static_cast<int>(ids.size()) >= max_positions) break;
    ids.push_back(id);
  }
  return out;
}

}  // namespace bf::reference::whisper
