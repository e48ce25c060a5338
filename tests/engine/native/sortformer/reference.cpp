#include "engine/native/sortformer/reference.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/native/transducer/reference.hpp"

namespace bf::reference::sortformer {
namespace {

using Vec = std::vector<double>;
using Seq = std::vector<Vec>;
using Fx = bf::fixtures::SortformerFixture;

const bf::fixtures::FixtureTensor& get(const Fx& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return *t;
}

Seq linear(const Fx& fx, const std::string& p, const Seq& x) {
  const auto& W = get(fx, p + ".weight");
  const auto& b = get(fx, p + ".bias");
  const size_t in = static_cast<size_t>(W.ne[0]), out = static_cast<size_t>(W.ne[1]);
  Seq y(x.size(), Vec(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = b.values[r];
      for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}

Seq norm(const Fx& fx, const std::string& p, Seq x) {
  const auto& w = get(fx, p + ".weight");
  const auto& b = get(fx, p + ".bias");
  for (auto& r : x) {
    double mean = 0, var = 0;
    for (double v : r) mean += v;
    mean /= static_cast<double>(r.size());
    for (double v : r) var += (v - mean) * (v - mean);
    var /= static_cast<double>(r.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * w.values[i] + b.values[i];
  }
  return x;
}

void relu(Seq& x) {
  for (auto& r : x)
    for (auto& v : r) v = std::max(v, 0.0);
}

Seq add(Seq a, const Seq& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

// Post-LN block: attention with queries and keys each scaled by h^(-1/4), then ReLU FF.
Seq block(const Fx& fx, const std::string& p, const Seq& x) {
  const int D = fx.spec.tf_d_model, H = fx.spec.tf_heads, h = D / H, T = static_cast<int>(x.size());
  const Seq q = linear(fx, p + "attn.q", x), k = linear(fx, p + "attn.k", x), v = linear(fx, p + "attn.v", x);
  const double s = std::pow(static_cast<double>(h), -0.25);
  Seq ctx(static_cast<size_t>(T), Vec(static_cast<size_t>(D), 0.0));
  for (int hh = 0; hh < H; ++hh)
    for (int i = 0; i < T; ++i) {
      Vec sc(static_cast<size_t>(T));
      double mx = -1e300, z = 0;
      for (int j = 0; j < T; ++j) {
        double dot = 0;
        for (int c = 0; c < h; ++c) dot += q[i][hh * h + c] * s * k[j][hh * h + c] * s;
        sc[j] = dot;
        mx = std::max(mx, dot);
      }
      for (auto& e : sc) z += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int c = 0; c < h; ++c) ctx[i][hh * h + c] += sc[j] / z * v[j][hh * h + c];
    }
  const Seq a = norm(fx, p + "norm_1", add(linear(fx, p + "attn.out", ctx), x));
  Seq f = linear(fx, p + "ff.in", a);
  relu(f);
  return norm(fx, p + "norm_2", add(linear(fx, p + "ff.out", f), a));
}

}  // namespace

std::vector<std::vector<double>> probabilities(const Fx& fx, const std::vector<float>& mel, int frames) {
  const auto enc = bf::reference::encode(fx.encoder(), mel, frames);
  Seq x(static_cast<size_t>(enc.T), Vec(static_cast<size_t>(enc.width)));
  for (int t = 0; t < enc.T; ++t)
    for (int c = 0; c < enc.width; ++c) x[t][c] = enc.at(t, c);
  x = linear(fx, "diar.encoder_proj", x);
  for (int i = 0; i < fx.spec.tf_layers; ++i) x = block(fx, "tf.blocks." + std::to_string(i) + ".", x);
  relu(x);
  x = linear(fx, "diar.fc1", x);
  relu(x);
  x = linear(fx, "diar.single_spk_head", x);
  for (auto& r : x)
    for (auto& v : r) v = 1.0 / (1.0 + std::exp(-v));
  return x;
}

std::vector<Turn> turns(const std::vector<std::vector<double>>& p) {
  std::vector<Turn> out;
  if (p.empty()) return out;
  const int N = static_cast<int>(p.size()), S = static_cast<int>(p[0].size());
  for (int s = 0; s < S; ++s)
    for (int t = 0; t < N;) {
      if (!(p[t][s] > 0.5)) {
        ++t;
        continue;
      }
      const int a = t;
      while (t < N && p[t][s] > 0.5) ++t;
      out.push_back({std::llround(80.0 * a), std::llround(80.0 * t), s + 1});
    }
  return out;
}

}  // namespace bf::reference::sortformer
