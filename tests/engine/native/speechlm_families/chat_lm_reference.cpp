// Straightforward loops in double precision; clarity over speed.
#include "engine/native/speechlm_families/chat_lm_reference.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bf::reference::chat_lm {

const bf::fixtures::FixtureTensor& tensor(const bf::fixtures::TensorSet& fx, const std::string& name) {
  const auto* t = fx.find(name);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + name);
  return *t;
}

Vec values(const bf::fixtures::TensorSet& fx, const std::string& name) {
  const auto& t = tensor(fx, name);
  return Vec(t.values.begin(), t.values.end());
}

Vec embedding(const bf::fixtures::TensorSet& fx, int id) {
  const auto& t = tensor(fx, "dec.token_embd.weight");
  const size_t E = static_cast<size_t>(t.ne[0]);
  return Vec(t.values.begin() + static_cast<long>(id * E), t.values.begin() + static_cast<long>((id + 1) * E));
}

Seq linear(const bf::fixtures::TensorSet& fx, const std::string& w, const std::string& b, const Seq& x) {
  const auto& W = tensor(fx, w);
  const Vec bias = b.empty() ? Vec() : values(fx, b);
  const size_t in = static_cast<size_t>(W.ne[0]), out = static_cast<size_t>(W.ne[1]);
  Seq y(x.size(), Vec(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = bias.empty() ? 0.0 : bias[r];
      for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}

Seq layer_norm(const Seq& x, const Vec& w, const Vec& b, double eps) {
  Seq y = x;
  for (auto& row : y) {
    double mean = 0, var = 0;
    for (double v : row) mean += v / static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean) / static_cast<double>(row.size());
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = (row[i] - mean) / std::sqrt(var + eps) * (w.empty() ? 1.0 : w[i]) + (b.empty() ? 0.0 : b[i]);
  }
  return y;
}

namespace {

void rms(double* x, int n, const Vec& w, double eps) {
  double ms = 0;
  for (int i = 0; i < n; ++i) ms += x[i] * x[i] / n;
  const double r = 1.0 / std::sqrt(ms + eps);
  for (int i = 0; i < n; ++i) x[i] = x[i] * r * w[static_cast<size_t>(i)];
}

void rope(double* x, int hd, int pos, double theta) {
  const int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    const double a = pos * std::pow(theta, -2.0 * i / hd);
    const double x0 = x[i], x1 = x[i + half];
    x[i] = x0 * std::cos(a) - x1 * std::sin(a);
    x[i + half] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

struct Memory {
  std::vector<Seq> k, v;  // [layer][position][kv_heads * hd]
};

// One position through every layer; returns the final normalised state.
Vec forward(const bf::fixtures::TensorSet& fx, const Config& c, Vec x, int pos, Memory& mem) {
  const int hd = c.head_dim, H = c.heads, G = c.kv_heads;
  for (auto& v : x) v *= c.embed_scale;
  const double scale = c.attn_scale > 0 ? c.attn_scale : 1.0 / std::sqrt(static_cast<double>(hd));
  for (int l = 0; l < c.layers; ++l) {
    const std::string p = c.prefix + std::to_string(l) + ".";
    Vec h = x;
    rms(h.data(), c.hidden, values(fx, p + "norm_attn.weight"), c.rms_eps);
    Vec q = linear(fx, p + "attn.q.weight", "", {h})[0];
    Vec k = linear(fx, p + "attn.k.weight", "", {h})[0];
    Vec v = linear(fx, p + "attn.v.weight", "", {h})[0];
    for (int i = 0; i < H; ++i) {
      if (c.qk_norm) rms(q.data() + i * hd, hd, values(fx, p + "attn.q_norm.weight"), c.rms_eps);
      rope(q.data() + i * hd, hd, pos, c.rope_theta);
    }
    for (int i = 0; i < G; ++i) {
      if (c.qk_norm) rms(k.data() + i * hd, hd, values(fx, p + "attn.k_norm.weight"), c.rms_eps);
      rope(k.data() + i * hd, hd, pos, c.rope_theta);
    }
    mem.k[static_cast<size_t>(l)].push_back(k);
    mem.v[static_cast<size_t>(l)].push_back(v);
    const Seq& K = mem.k[static_cast<size_t>(l)];
    const Seq& V = mem.v[static_cast<size_t>(l)];
    Vec att(static_cast<size_t>(H) * hd, 0.0);
    for (int i = 0; i < H; ++i) {
      const int g = i / (H / G);
      Vec s(K.size());
      double mx = -1e300;
      for (size_t j = 0; j < K.size(); ++j) {
        double d = 0;
        for (int e = 0; e < hd; ++e) d += q[static_cast<size_t>(i * hd + e)] * K[j][static_cast<size_t>(g * hd + e)];
        s[j] = d * scale;
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (auto& e : s) z += (e = std::exp(e - mx));
      for (size_t j = 0; j < K.size(); ++j)
        for (int e = 0; e < hd; ++e)
          att[static_cast<size_t>(i * hd + e)] += s[j] / z * V[j][static_cast<size_t>(g * hd + e)];
    }
    Vec o = linear(fx, p + "attn.o.weight", "", {att})[0];
    for (int e = 0; e < c.hidden; ++e) x[static_cast<size_t>(e)] += c.residual_scale * o[static_cast<size_t>(e)];
    h = x;
    rms(h.data(), c.hidden, values(fx, p + "norm_ffn.weight"), c.rms_eps);
    Vec gate = linear(fx, p + "ffn.gate.weight", "", {h})[0];
    Vec up = linear(fx, p + "ffn.up.weight", "", {h})[0];
    for (size_t e = 0; e < gate.size(); ++e) gate[e] = gate[e] / (1.0 + std::exp(-gate[e])) * up[e];
    Vec d = linear(fx, p + "ffn.down.weight", "", {gate})[0];
    for (int e = 0; e < c.hidden; ++e) x[static_cast<size_t>(e)] += c.residual_scale * d[static_cast<size_t>(e)];
  }
  rms(x.data(), c.hidden, values(fx, "dec.output_norm.weight"), c.rms_eps);
  return x;
}

Vec logits(const bf::fixtures::TensorSet& fx, const Config& c, const Vec& x) {
  const auto& W = tensor(fx, c.head);
  Vec out(static_cast<size_t>(c.vocab));
  for (int v = 0; v < c.vocab; ++v) {
    double s = 0;
    for (int i = 0; i < c.hidden; ++i) s += W.values[static_cast<size_t>(v) * c.hidden + i] * x[static_cast<size_t>(i)];
    out[static_cast<size_t>(v)] = s * c.logit_scale;
  }
  return out;
}

// The winner and its lead over the runner-up.
int argmax(const Vec& v, double& gap) {
  const int a = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
  double second = -1e300;
  for (size_t i = 0; i < v.size(); ++i)
    if (static_cast<int>(i) != a) second = std::max(second, v[i]);
  gap = std::min(gap, v[static_cast<size_t>(a)] - second);
  return a;
}

}  // namespace

Decoded greedy(const bf::fixtures::TensorSet& fx, const Config& c, const Seq& prompt, int eos, int max_new) {
  Memory mem;
  mem.k.resize(static_cast<size_t>(c.layers));
  mem.v.resize(static_cast<size_t>(c.layers));
  Vec last;
  for (size_t t = 0; t < prompt.size(); ++t) last = forward(fx, c, prompt[t], static_cast<int>(t), mem);
  Decoded d;
  d.first_logits = logits(fx, c, last);
  d.tokens.push_back(argmax(d.first_logits, d.min_gap));
  int pos = static_cast<int>(prompt.size());
  while (d.tokens.back() != eos && static_cast<int>(d.tokens.size()) < max_new) {
    const Vec x = forward(fx, c, embedding(fx, d.tokens.back()), pos++, mem);
    d.tokens.push_back(argmax(logits(fx, c, x), d.min_gap));
  }
  return d;
}

}  // namespace bf::reference::chat_lm
