// Straightforward loops in double precision; clarity over speed. A weight stored as ggml
// [in, out] is out rows of in values.
#include "engine/native/gigaam/reference.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

namespace bf::reference::gigaam {
namespace {

using Vec = std::vector<double>;
using Fx = bf::fixtures::GigaamFixture;

const bf::fixtures::FixtureTensor& get(const Fx& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return *t;
}

Vec vec(const Fx& fx, const std::string& n) {
  const auto& t = get(fx, n);
  return Vec(t.values.begin(), t.values.end());
}

// W x + b with W stored [in, out] (or [1, in, out]).
Vec affine(const Fx& fx, const std::string& w, const std::string& b, const Vec& x) {
  const auto& W = get(fx, w);
  const size_t in = x.size(), out = W.values.size() / in;
  Vec y(out, 0.0);
  const Vec bias = b.empty() ? Vec(out, 0.0) : vec(fx, b);
  for (size_t r = 0; r < out; ++r) {
    double s = bias[r];
    for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[c];
    y[r] = s;
  }
  return y;
}

Frames affine_all(const Fx& fx, const std::string& w, const std::string& b, const Frames& x) {
  Frames y;
  for (const auto& r : x) y.push_back(affine(fx, w, b, r));
  return y;
}

Frames norm(const Fx& fx, const std::string& p, const Frames& x) {
  const Vec w = vec(fx, p + ".weight"), b = vec(fx, p + ".bias");
  Frames y = x;
  for (auto& r : y) {
    double mean = 0, var = 0;
    for (double v : r) mean += v;
    mean /= static_cast<double>(r.size());
    for (double v : r) var += (v - mean) * (v - mean);
    var /= static_cast<double>(r.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  }
  return y;
}

Frames add(Frames a, const Frames& b, double scale = 1.0) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += scale * b[t][c];
  return a;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

Frames feed_forward(const Fx& fx, const std::string& p, const std::string& n, const Frames& x) {
  Frames h = affine_all(fx, p + n + ".linear1.weight", p + n + ".linear1.bias", norm(fx, p + "norm_" + n, x));
  for (auto& r : h)
    for (auto& v : r) v = silu(v);
  return add(x, affine_all(fx, p + n + ".linear2.weight", p + n + ".linear2.bias", h), 0.5);
}

// Stride-2 convolution over time, zero padding (K - 1) / 2, then ReLU; kernel [K, in, out].
Frames subsample(const Fx& fx, const std::string& p, const Frames& x) {
  const auto& W = get(fx, p + ".weight");
  const Vec b = vec(fx, p + ".bias");
  const int K = static_cast<int>(W.ne[0]), in = static_cast<int>(W.ne[1]), out = static_cast<int>(W.ne[2]);
  const int pad = (K - 1) / 2, L = static_cast<int>(x.size()), Lo = (L + 2 * pad - K) / 2 + 1;
  Frames y(static_cast<size_t>(Lo), Vec(static_cast<size_t>(out)));
  for (int t = 0; t < Lo; ++t)
    for (int c = 0; c < out; ++c) {
      double s = b[static_cast<size_t>(c)];
      for (int k = 0; k < K; ++k) {
        const int src = 2 * t + k - pad;
        if (src < 0 || src >= L) continue;
        for (int i = 0; i < in; ++i) s += W.values[static_cast<size_t>((c * in + i) * K + k)] * x[src][i];
      }
      y[t][c] = std::max(s, 0.0);
    }
  return y;
}

Frames attention(const Fx& fx, const std::string& p, const Frames& y) {
  const int d = fx.spec.d_model, H = fx.spec.n_heads, hd = d / H, T = static_cast<int>(y.size());
  // Rotary positions on the normalised input, pairs (j, j + hd/2) of every head, base 5000.
  Frames r = y;
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < H; ++h)
      for (int j = 0; j < hd / 2; ++j) {
        const double th = t * std::pow(5000.0, -2.0 * j / hd);
        const double a = y[t][h * hd + j], b = y[t][h * hd + j + hd / 2];
        r[t][h * hd + j] = a * std::cos(th) - b * std::sin(th);
        r[t][h * hd + j + hd / 2] = a * std::sin(th) + b * std::cos(th);
      }
  const Frames q = affine_all(fx, p + "attn.linear_q.weight", p + "attn.linear_q.bias", r);
  const Frames k = affine_all(fx, p + "attn.linear_k.weight", p + "attn.linear_k.bias", r);
  const Frames v = affine_all(fx, p + "attn.linear_v.weight", p + "attn.linear_v.bias", y);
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
  return affine_all(fx, p + "attn.linear_out.weight", p + "attn.linear_out.bias", ctx);
}

Frames conv_module(const Fx& fx, const std::string& p, const Frames& x) {
  const int d = fx.spec.d_model, K = fx.spec.conv_kernel, T = static_cast<int>(x.size());
  const Frames h = affine_all(fx, p + "conv.pointwise1.weight", p + "conv.pointwise1.bias", x);
  Frames g(static_cast<size_t>(T), Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) g[t][c] = h[t][c] * sigm(h[t][d + c]);
  const auto& dw = get(fx, p + "conv.depthwise.weight");
  const Vec db = vec(fx, p + "conv.depthwise.bias");
  Frames c(static_cast<size_t>(T), Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < d; ++ch) {
      double s = db[static_cast<size_t>(ch)];
      for (int k = 0; k < K; ++k) {
        const int src = t + k - (K - 1) / 2;
        if (src >= 0 && src < T) s += dw.values[static_cast<size_t>(ch * K + k)] * g[src][ch];
      }
      c[t][ch] = s;
    }
  c = norm(fx, p + "conv.ln", c);
  for (auto& r : c)
    for (auto& v : r) v = silu(v);
  return affine_all(fx, p + "conv.pointwise2.weight", p + "conv.pointwise2.bias", c);
}

int argmax(const Vec& v) { return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin()); }

}  // namespace

Frames log_mel(const Fx& fx, const std::vector<float>& pcm) {
  const auto& s = fx.spec;
  const int bins = s.n_fft / 2 + 1, frames = (static_cast<int>(pcm.size()) - s.win_length) / s.hop_length + 1;
  const Vec win = vec(fx, "frontend.window"), fb = vec(fx, "frontend.mel_filterbank");
  Frames out;
  for (int f = 0; f < frames; ++f) {
    Vec power(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < s.win_length; ++j)
        acc += pcm[static_cast<size_t>(f * s.hop_length + j)] * win[static_cast<size_t>(j)] *
               std::polar(1.0, -2.0 * M_PI * j * k / s.n_fft);
      power[static_cast<size_t>(k)] = std::norm(acc);
    }
    Vec row(static_cast<size_t>(s.num_mels));
    for (int m = 0; m < s.num_mels; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += fb[static_cast<size_t>(m * bins + k)] * power[static_cast<size_t>(k)];
      row[static_cast<size_t>(m)] = std::log(std::clamp(e, 1e-9, 1e9));
    }
    out.push_back(row);
  }
  return out;
}

Frames encode(const Fx& fx, const Frames& mel) {
  Frames x = subsample(fx, "enc.pre_encode.conv.2", subsample(fx, "enc.pre_encode.conv.0", mel));
  for (int i = 0; i < fx.spec.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    Frames x1 = feed_forward(fx, p, "ff1", x);
    Frames x2 = add(x1, attention(fx, p, norm(fx, p + "norm_attn", x1)));
    Frames x3 = add(x2, conv_module(fx, p, norm(fx, p + "norm_conv", x2)));
    x = norm(fx, p + "norm_out", feed_forward(fx, p, "ff2", x3));
  }
  return x;
}

std::vector<Emission> decode(const Fx& fx, const Frames& enc) {
  std::vector<Emission> out;
  const int C = fx.classes(), blank = C - 1;
  if (fx.spec.head == "ctc") {
    int prev = -1;
    for (int t = 0; t < static_cast<int>(enc.size()); ++t) {
      const int best = argmax(affine(fx, "head.ctc.weight", "head.ctc.bias", enc[t]));
      if (best != prev && best != blank) out.push_back({best, t});
      prev = best;
    }
    return out;
  }
  const int H = fx.spec.pred_hidden;
  const auto& emb = get(fx, "pred.embed.weight");
  Vec h(static_cast<size_t>(H), 0.0), c(static_cast<size_t>(H), 0.0), x(static_cast<size_t>(H), 0.0);
  auto step = [&](Vec& hn, Vec& cn) {
    Vec a = affine(fx, "pred.lstm.0.Wx", "pred.lstm.0.bias", x);
    const Vec r = affine(fx, "pred.lstm.0.Wh", "", h);
    for (size_t i = 0; i < a.size(); ++i) a[i] += r[i];
    hn.assign(static_cast<size_t>(H), 0.0);
    cn.assign(static_cast<size_t>(H), 0.0);
    for (int j = 0; j < H; ++j) {
      const double ig = sigm(a[j]), fg = sigm(a[j + H]), gg = std::tanh(a[j + 2 * H]), og = sigm(a[j + 3 * H]);
      cn[j] = fg * c[j] + ig * gg;
      hn[j] = og * std::tanh(cn[j]);
    }
  };
  for (int t = 0; t < static_cast<int>(enc.size()); ++t) {
    const Vec P = affine(fx, "joint.enc.weight", "joint.enc.bias", enc[t]);
    for (int n = 0; n < 10; ++n) {
      Vec hn, cn;
      step(hn, cn);
      Vec p = affine(fx, "joint.pred.weight", "joint.pred.bias", hn);
      for (size_t j = 0; j < p.size(); ++j) p[j] = std::max(P[j] + p[j], 0.0);
      const int best = argmax(affine(fx, "joint.out.weight", "joint.out.bias", p));
      if (best == blank) break;
      out.push_back({best, t});
      h = hn;
      c = cn;
      x.assign(emb.values.begin() + best * H, emb.values.begin() + (best + 1) * H);
    }
  }
  return out;
}

}  // namespace bf::reference::gigaam
