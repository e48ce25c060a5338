// Straightforward loops in double precision; clarity over speed. A weight stored as ggml
// [in, out] is out rows of in values.
#include "engine/native/medasr/reference.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bf::reference::medasr {
namespace {

using Vec = std::vector<double>;
using Fx = bf::fixtures::MedAsrFixture;

const bf::fixtures::FixtureTensor& get(const Fx& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return *t;
}

Vec vec(const Fx& fx, const std::string& n) {
  const auto& t = get(fx, n);
  return Vec(t.values.begin(), t.values.end());
}

Frames linear(const Fx& fx, const std::string& w, const std::string& b, const Frames& x) {
  const auto& W = get(fx, w);
  const size_t in = x[0].size(), out = W.values.size() / in;
  const Vec bias = b.empty() ? Vec(out, 0.0) : vec(fx, b);
  Frames y(x.size(), Vec(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = bias[r];
      for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}

Frames norm(const Fx& fx, const std::string& w, const Frames& x) {
  const Vec g = vec(fx, w);
  const double eps = 1e-6;  // the fixture's layer_norm_eps
  Frames y = x;
  for (auto& r : y) {
    double mean = 0, var = 0;
    for (double v : r) mean += v;
    mean /= static_cast<double>(r.size());
    for (double v : r) var += (v - mean) * (v - mean);
    var /= static_cast<double>(r.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + eps) * g[i];
  }
  return y;
}

Frames mix(const Frames& a, double wa, const Frames& b, double wb) {
  Frames y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t c = 0; c < y[t].size(); ++c) y[t][c] = wa * a[t][c] + wb * b[t][c];
  return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }
void relu(Frames& x) {
  for (auto& r : x)
    for (auto& v : r) v = std::max(v, 0.0);
}

Frames ffn(const Fx& fx, const std::string& p, const std::string& n, const Frames& x) {
  Frames h = linear(fx, p + n + "_up.weight", "", norm(fx, p + "norm_" + n + ".weight", x));
  for (auto& r : h)
    for (auto& v : r) v = silu(v);
  return linear(fx, p + n + "_down.weight", "", h);
}

// Unpadded stride-2 convolution over time; kernel [K, in, out].
Frames conv(const Fx& fx, const std::string& p, const Frames& x) {
  const auto& W = get(fx, p + ".weight");
  const Vec b = vec(fx, p + ".bias");
  const int K = static_cast<int>(W.ne[0]), in = static_cast<int>(W.ne[1]), out = static_cast<int>(W.ne[2]);
  const int L = static_cast<int>(x.size()), Lo = L < K ? 0 : (L - K) / 2 + 1;
  Frames y(static_cast<size_t>(Lo), Vec(static_cast<size_t>(out)));
  for (int t = 0; t < Lo; ++t)
    for (int c = 0; c < out; ++c) {
      double s = b[static_cast<size_t>(c)];
      for (int k = 0; k < K; ++k)
        for (int i = 0; i < in; ++i) s += W.values[static_cast<size_t>((c * in + i) * K + k)] * x[2 * t + k][i];
      y[t][c] = std::max(s, 0.0);
    }
  return y;
}

Frames attention(const Fx& fx, const std::string& p, const Frames& y) {
  const int d = fx.spec.hidden, H = fx.spec.n_heads, hd = d / H, T = static_cast<int>(y.size());
  Frames q = linear(fx, p + "attn_q.weight", "", y), k = linear(fx, p + "attn_k.weight", "", y);
  const Frames v = linear(fx, p + "attn_v.weight", "", y);
  // Rotary positions after the projections, pairs (j, j + hd/2) of every head.
  for (Frames* m : {&q, &k})
    for (int t = 0; t < T; ++t)
      for (int h = 0; h < H; ++h)
        for (int j = 0; j < hd / 2; ++j) {
          const double th = t * std::pow(static_cast<double>(fx.spec.rope_theta), -2.0 * j / hd);
          double& a = (*m)[t][h * hd + j];
          double& b = (*m)[t][h * hd + j + hd / 2];
          const double a0 = a, b0 = b;
          a = a0 * std::cos(th) - b0 * std::sin(th);
          b = a0 * std::sin(th) + b0 * std::cos(th);
        }
  Frames ctx(static_cast<size_t>(T), Vec(static_cast<size_t>(d), 0.0));
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < T; ++i) {
      Vec s(static_cast<size_t>(T));
      double mx = -1e300, z = 0;
      for (int j = 0; j < T; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) dot += q[i][h * hd + c] * k[j][h * hd + c];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      for (auto& e : s) z += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int c = 0; c < hd; ++c) ctx[i][h * hd + c] += s[j] / z * v[j][h * hd + c];
    }
  return linear(fx, p + "attn_o.weight", "", ctx);
}

Frames conv_module(const Fx& fx, const std::string& p, const Frames& x) {
  const int d = fx.spec.hidden, K = fx.spec.conv_kernel, T = static_cast<int>(x.size());
  const Frames h = linear(fx, p + "conv_pointwise1.weight", "", x);
  Frames g(static_cast<size_t>(T), Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) g[t][c] = h[t][c] * sigm(h[t][d + c]);
  const auto& dw = get(fx, p + "conv_depthwise.weight");
  const Vec w = vec(fx, p + "conv_bn.weight"), b = vec(fx, p + "conv_bn.bias"), mean = vec(fx, p + "conv_bn.running_mean"),
            var = vec(fx, p + "conv_bn.running_var");
  const int left = (K - 1) / 2;
  Frames c(static_cast<size_t>(T), Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < d; ++ch) {
      double s = 0;
      for (int k = 0; k < K; ++k) {
        const int src = t + k - left;
        if (src >= 0 && src < T) s += dw.values[static_cast<size_t>(ch * K + k)] * g[src][ch];
      }
      // Batch norm with its running statistics.
      s = (s - mean[ch]) / std::sqrt(var[ch] + 1e-5) * w[ch] + b[ch];
      c[t][ch] = silu(s);
    }
  return linear(fx, p + "conv_pointwise2.weight", "", c);
}

}  // namespace

Frames logits(const Fx& fx, const Frames& mel) {
  const auto& s = fx.spec;
  Frames x = linear(fx, "enc.subsampling.dense_0.weight", "enc.subsampling.dense_0.bias", mel);
  relu(x);
  x = conv(fx, "enc.subsampling.conv_1", conv(fx, "enc.subsampling.conv_0", x));
  x = linear(fx, "enc.subsampling.dense_1.weight", "enc.subsampling.dense_1.bias", x);
  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    Frames x1 = mix(x, s.ff_w0, ffn(fx, p, "ff1", x), s.ff_w1);
    Frames x2 = mix(x1, 1.0, attention(fx, p, norm(fx, p + "norm_attn.weight", x1)), 1.0);
    Frames x3 = mix(x2, s.conv_w0, conv_module(fx, p, norm(fx, p + "norm_conv.weight", x2)), s.conv_w1);
    Frames x4 = mix(x3, s.ff_w0, ffn(fx, p, "ff2", x3), s.ff_w1);
    x = norm(fx, p + "norm_post.weight", x4);
  }
  x = norm(fx, "enc.out_norm.weight", x);
  return linear(fx, "ctc.proj.weight", "ctc.proj.bias", x);
}

std::vector<Emission> decode(const Fx& fx, const Frames& lg) {
  std::vector<Emission> out;
  int prev = -1;
  for (int t = 0; t < static_cast<int>(lg.size()); ++t) {
    const int best = static_cast<int>(std::max_element(lg[t].begin(), lg[t].end()) - lg[t].begin());
    if (best == fx.spec.blank_id) {
      prev = -1;
      continue;
    }
    if (best != prev && (best < 1 || best > 3)) out.push_back({best, t});
    prev = best;
  }
  return out;
}

}  // namespace bf::reference::medasr
