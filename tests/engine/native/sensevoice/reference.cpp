// Straightforward loops in double precision; clarity over speed. A weight stored as ggml
// [in, out] is out rows of in values.
#include "engine/native/sensevoice/reference.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bf::reference::sensevoice {
namespace {

using Vec = std::vector<double>;
using Seq = std::vector<Vec>;  // [time][channel]

const bf::fixtures::FixtureTensor& get(const bf::fixtures::SenseVoiceFixture& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return *t;
}

Vec vec(const bf::fixtures::SenseVoiceFixture& fx, const std::string& n) {
  const auto& t = get(fx, n);
  return Vec(t.values.begin(), t.values.end());
}

// y = W x + b for every frame; W stored [in, out].
Seq linear(const bf::fixtures::SenseVoiceFixture& fx, const std::string& w, const std::string& b, const Seq& x) {
  const auto& W = get(fx, w);
  const Vec bias = vec(fx, b);
  const size_t in = static_cast<size_t>(W.ne[0]), out = static_cast<size_t>(W.ne[1]);
  Seq y(x.size(), Vec(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = bias[r];
      for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}

Seq norm(const bf::fixtures::SenseVoiceFixture& fx, const std::string& p, const Seq& x) {
  const Vec w = vec(fx, p + ".weight"), b = vec(fx, p + ".bias");
  Seq y = x;
  for (auto& row : y) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-12) * w[i] + b[i];
  }
  return y;
}

Seq add(Seq a, const Seq& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

// Multi-head self-attention plus the FSMN memory of the values.
Seq sanm_attention(const bf::fixtures::SenseVoiceFixture& fx, const std::string& p, const Seq& x) {
  const int d = fx.spec.d_model, H = fx.spec.n_heads, dk = d / H, K = fx.spec.kernel_size;
  const Seq qkv = linear(fx, p + ".attn.qkv.weight", p + ".attn.qkv.bias", x);
  const size_t T = x.size();
  Seq q(T, Vec(d)), k(T, Vec(d)), v(T, Vec(d));
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      q[t][c] = qkv[t][c];
      k[t][c] = qkv[t][d + c];
      v[t][c] = qkv[t][2 * d + c];
    }
  Seq ctx(T, Vec(d, 0.0));
  for (int h = 0; h < H; ++h)
    for (size_t i = 0; i < T; ++i) {
      Vec s(T);
      double mx = -1e300;
      for (size_t j = 0; j < T; ++j) {
        double dot = 0;
        for (int c = 0; c < dk; ++c) dot += q[i][h * dk + c] * k[j][h * dk + c];
        s[j] = dot / std::sqrt(static_cast<double>(dk));
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (auto& e : s) z += (e = std::exp(e - mx));
      for (size_t j = 0; j < T; ++j)
        for (int c = 0; c < dk; ++c) ctx[i][h * dk + c] += s[j] / z * v[j][h * dk + c];
    }
  Seq out = linear(fx, p + ".attn.out.weight", p + ".attn.out.bias", ctx);
  // FSMN: a depthwise filter over time of the values, centred, plus the values themselves.
  const auto& fw = get(fx, p + ".attn.fsmn.weight");
  const int half = (K - 1) / 2;
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      double m = v[t][c];
      for (int j = 0; j < K; ++j) {
        const long src = static_cast<long>(t) + j - half;
        if (src >= 0 && src < static_cast<long>(T)) m += fw.values[static_cast<size_t>(c * K + j)] * v[src][c];
      }
      out[t][c] += m;
    }
  return out;
}

Seq feed_forward(const bf::fixtures::SenseVoiceFixture& fx, const std::string& p, const Seq& x) {
  Seq h = linear(fx, p + ".ffn.fc1.weight", p + ".ffn.fc1.bias", x);
  for (auto& r : h)
    for (auto& v : r) v = std::max(v, 0.0);
  return linear(fx, p + ".ffn.fc2.weight", p + ".ffn.fc2.bias", h);
}

Seq layer(const bf::fixtures::SenseVoiceFixture& fx, const std::string& p, const Seq& x, bool first) {
  Seq a = sanm_attention(fx, p, norm(fx, p + ".norm_attn", x));
  Seq y = first ? a : add(x, a);
  return add(y, feed_forward(fx, p, norm(fx, p + ".norm_ffn", y)));
}

}  // namespace

std::vector<std::vector<double>> log_probs(const bf::fixtures::SenseVoiceFixture& fx, const std::vector<float>& feats,
                                           int T, int lang_row, int textnorm_row) {
  const int din = fx.spec.num_mels * fx.spec.lfr_m, d = fx.spec.d_model;
  const auto& emb = get(fx, "enc.embed.weight");
  Seq x;
  for (int row : {lang_row, 1, 2, textnorm_row})
    x.emplace_back(emb.values.begin() + row * din, emb.values.begin() + (row + 1) * din);
  for (int t = 0; t < T; ++t) x.emplace_back(feats.begin() + t * din, feats.begin() + (t + 1) * din);
  // Scaled by the square root of the width, plus sinusoidal positions counted from 1.
  const int half = din / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (int i = 0; i < half; ++i) {
      const double p = static_cast<double>(t + 1), f = std::exp(-std::log(10000.0) * i / (half - 1));
      x[t][i] = x[t][i] * std::sqrt(static_cast<double>(d)) + std::sin(p * f);
      x[t][half + i] = x[t][half + i] * std::sqrt(static_cast<double>(d)) + std::cos(p * f);
    }
  x = layer(fx, "enc.encoders0.0", x, true);
  for (int i = 0; i + 1 < fx.spec.n_blocks; ++i) x = layer(fx, "enc.encoders." + std::to_string(i), x, false);
  x = norm(fx, "enc.after_norm", x);
  for (int i = 0; i < fx.spec.tp_blocks; ++i) x = layer(fx, "enc.tp_encoders." + std::to_string(i), x, false);
  x = norm(fx, "enc.tp_norm", x);
  Seq logits = linear(fx, "ctc.head.weight", "ctc.head.bias", x);
  for (auto& r : logits) {
    const double mx = *std::max_element(r.begin(), r.end());
    double z = 0;
    for (double v : r) z += std::exp(v - mx);
    for (auto& v : r) v = v - mx - std::log(z);
  }
  return logits;
}

std::vector<int> greedy(const std::vector<std::vector<double>>& lp) {
  std::vector<int> ids;
  int prev = -1;
  for (const auto& r : lp) {
    const int best = static_cast<int>(std::max_element(r.begin(), r.end()) - r.begin());
    if (best != 0 && best != prev) ids.push_back(best);
    prev = best;
  }
  return ids;
}

}  // namespace bf::reference::sensevoice
