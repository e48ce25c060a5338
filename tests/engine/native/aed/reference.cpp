#include "engine/native/aed/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace bf::reference::aed {
namespace {

using bf::fixtures::AedFixture;
using Vec = std::vector<double>;
using Rows = std::vector<Vec>;

const std::vector<float>& T(const AedFixture& fx, const std::string& n) { return fx.find(n)->values; }

Vec linear(const AedFixture& fx, const std::string& w, const std::string& b, const Vec& x, size_t out) {
  const auto& W = T(fx, w);
  const std::vector<float>* B = b.empty() ? nullptr : &T(fx, b);
  Vec y(out);
  for (size_t o = 0; o < out; ++o) {
    double s = B ? (*B)[o] : 0.0;
    for (size_t i = 0; i < x.size(); ++i) s += W[o * x.size() + i] * x[i];
    y[o] = s;
  }
  return y;
}

Vec norm(const AedFixture& fx, const std::string& p, const Vec& x) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const auto& w = T(fx, p + ".weight");
  const auto& b = T(fx, p + ".bias");
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  return y;
}

struct Names {
  std::string layer, n1, n2, n3, o, up, down, final_norm, head;
};

Names names(const AedFixture& fx) {
  if (fx.spec.family == "cohere_asr")
    return {"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out", "dec.final_norm",
            "dec.embed.token.weight"};
  return {"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down", "dec.norm", "dec.head.weight"};
}

Rows attention(const AedFixture& fx, const std::string& p, const std::string& o, const Rows& X, const Rows& mem,
               bool causal) {
  const size_t D = X[0].size(), H = static_cast<size_t>(fx.spec.dec_heads), hd = D / H;
  Rows Q, K, V, out;
  for (const auto& x : X) Q.push_back(linear(fx, p + "q.weight", p + "q.bias", x, D));
  for (const auto& m : mem) {
    K.push_back(linear(fx, p + "k.weight", p + "k.bias", m, D));
    V.push_back(linear(fx, p + "v.weight", p + "v.bias", m, D));
  }
  for (size_t i = 0; i < X.size(); ++i) {
    Vec a(D, 0.0);
    for (size_t h = 0; h < H; ++h) {
      const size_t n = causal ? i + 1 : mem.size();
      Vec s(n);
      double mx = -std::numeric_limits<double>::infinity(), z = 0;
      for (size_t j = 0; j < n; ++j) {
        double d = 0;
        for (size_t c = 0; c < hd; ++c) d += Q[i][h * hd + c] * K[j][h * hd + c];
        mx = std::max(mx, s[j] = d / std::sqrt(static_cast<double>(hd)));
      }
      for (double& v : s) z += (v = std::exp(v - mx));
      for (size_t j = 0; j < n; ++j)
        for (size_t c = 0; c < hd; ++c) a[h * hd + c] += s[j] / z * V[j][h * hd + c];
    }
    out.push_back(linear(fx, p + o + ".weight", p + o + ".bias", a, D));
  }
  return out;
}

}  // namespace

Frames encode(const AedFixture& fx, const std::vector<float>& mel, int n_frames) {
  Frames f = bf::reference::encode(fx.encoder, mel, n_frames);
  const bool cohere = fx.spec.family == "cohere_asr";
  if (!cohere && !fx.spec.projection) return f;
  const std::string n = cohere ? "enc_dec_proj" : "enc.proj";
  const size_t D = static_cast<size_t>(fx.spec.dec_d_model);
  Frames p;
  p.T = f.T;
  p.width = static_cast<int>(D);
  for (int t = 0; t < f.T; ++t) {
    Vec x(static_cast<size_t>(f.width));
    for (int c = 0; c < f.width; ++c) x[static_cast<size_t>(c)] = f.at(t, c);
    const Vec y = linear(fx, n + ".weight", n + ".bias", x, D);
    p.data.insert(p.data.end(), y.begin(), y.end());
  }
  return p;
}

std::vector<int32_t> greedy(const AedFixture& fx, const Frames& enc, const std::vector<int32_t>& prompt, int budget) {
  const Names nm = names(fx);
  const size_t D = static_cast<size_t>(fx.spec.dec_d_model), G = static_cast<size_t>(fx.spec.dec_d_ff);
  const auto& E = T(fx, "dec.embed.token.weight");
  const auto& P = T(fx, "dec.embed.pos_enc");
  const auto& H = T(fx, nm.head);
  const auto& HB = T(fx, fx.spec.family == "cohere_asr" ? "head.bias" : "dec.head.bias");
  const size_t V = fx.pieces.size();
  Rows mem;
  for (int t = 0; t < enc.T; ++t) {
    Vec m(D);
    for (size_t c = 0; c < D; ++c) m[c] = enc.at(t, static_cast<int>(c));
    mem.push_back(std::move(m));
  }
  std::vector<int32_t> ids = prompt, out;
  while (static_cast<int>(out.size()) < std::max(budget, 1)) {
    Rows X;
    for (size_t i = 0; i < ids.size(); ++i) {
      Vec x(D);
      for (size_t c = 0; c < D; ++c) x[c] = E[static_cast<size_t>(ids[i]) * D + c] + P[i * D + c];
      X.push_back(norm(fx, "dec.embed.norm", x));
    }
    for (int l = 0; l < fx.spec.dec_layers; ++l) {
      const std::string b = nm.layer + std::to_string(l) + ".";
      Rows h;
      for (const auto& x : X) h.push_back(norm(fx, b + nm.n1, x));
      Rows a = attention(fx, b + "self_attn.", nm.o, h, h, true);
      for (size_t i = 0; i < X.size(); ++i)
        for (size_t c = 0; c < D; ++c) X[i][c] += a[i][c];
      h.clear();
      for (const auto& x : X) h.push_back(norm(fx, b + nm.n2, x));
      a = attention(fx, b + "cross_attn.", nm.o, h, mem, false);
      for (size_t i = 0; i < X.size(); ++i)
        for (size_t c = 0; c < D; ++c) X[i][c] += a[i][c];
      for (auto& x : X) {
        Vec u = linear(fx, b + nm.up + ".weight", b + nm.up + ".bias", norm(fx, b + nm.n3, x), G);
        for (double& v : u) v = fx.spec.activation == "relu" ? std::max(v, 0.0) : v / (1.0 + std::exp(-v));
        const Vec d = linear(fx, b + nm.down + ".weight", b + nm.down + ".bias", u, D);
        for (size_t c = 0; c < D; ++c) x[c] += d[c];
      }
    }
    const Vec y = norm(fx, nm.final_norm, X.back());
    int32_t best = 0;
    double best_v = -std::numeric_limits<double>::infinity();
    for (size_t v = 0; v < V; ++v) {
      double s = HB[v];
      for (size_t c = 0; c < D; ++c) s += H[v * D + c] * y[c];
      if (s > best_v) best_v = s, best = static_cast<int32_t>(v);
    }
    if (best == fx.eos()) break;
    out.push_back(best);
    ids.push_back(best);
  }
  return out;
}

}  // namespace bf::reference::aed
