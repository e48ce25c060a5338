// Straightforward loops in double precision; clarity over speed. A weight stored as ggml
// [in, out] is out rows of in values; a kernel [K, Cin, Cout] is element k + K (ci + Cin co).
#include "engine/native/moonshine/reference.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace bf::reference::moonshine {

using bf::fixtures::TensorSet;
using Vec = std::vector<double>;

const std::vector<float>& values(const TensorSet& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return t->values;
}

Frames linear(const TensorSet& fx, const std::string& w, const std::string& b, const Frames& x) {
  const auto& W = values(fx, w);
  const size_t in = x[0].size(), out = W.size() / in;
  Frames y(x.size(), Vec(out, 0.0));
  const std::vector<float>* bias = b.empty() ? nullptr : &values(fx, b);
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = bias ? (*bias)[r] : 0.0;
      for (size_t c = 0; c < in; ++c) s += W[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}

Frames layer_norm(const TensorSet& fx, const std::string& w, const Frames& x) {
  const auto& g = values(fx, w);
  Frames y = x;
  for (auto& r : y) {
    double mean = 0, var = 0;
    for (double v : r) mean += v;
    mean /= static_cast<double>(r.size());
    for (double v : r) var += (v - mean) * (v - mean);
    var /= static_cast<double>(r.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * g[i];
  }
  return y;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

void rotate(Frames& x, int heads, int rot, double theta, int first) {
  if (x.empty()) return;
  const int hd = static_cast<int>(x[0].size()) / heads;
  for (size_t t = 0; t < x.size(); ++t)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < rot / 2; ++i) {
        const double a = (first + static_cast<double>(t)) * std::pow(theta, -2.0 * i / rot);
        double& x0 = x[t][static_cast<size_t>(h * hd + 2 * i)];
        double& x1 = x[t][static_cast<size_t>(h * hd + 2 * i + 1)];
        const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
        x0 = r0;
        x1 = r1;
      }
}

Frames attend(const Frames& q, const Frames& k, const Frames& v, int heads,
              const std::function<bool(int, int)>& allowed) {
  const int hd = static_cast<int>(q[0].size()) / heads;
  Frames out(q.size(), Vec(q[0].size(), 0.0));
  for (size_t i = 0; i < q.size(); ++i)
    for (int h = 0; h < heads; ++h) {
      Vec s(k.size(), -INFINITY);
      double mx = -INFINITY;
      for (size_t j = 0; j < k.size(); ++j) {
        if (!allowed(static_cast<int>(i), static_cast<int>(j))) continue;
        double d = 0;
        for (int c = 0; c < hd; ++c) d += q[i][static_cast<size_t>(h * hd + c)] * k[j][static_cast<size_t>(h * hd + c)];
        s[j] = d / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (auto& e : s) z += (e = std::isinf(e) ? 0.0 : std::exp(e - mx));
      for (size_t j = 0; j < k.size(); ++j)
        for (int c = 0; c < hd; ++c) out[i][static_cast<size_t>(h * hd + c)] += s[j] / z * v[j][static_cast<size_t>(h * hd + c)];
    }
  return out;
}

namespace {

Frames add(Frames a, const Frames& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

// [C][T] layout for the stem.
using Planes = std::vector<Vec>;

Planes conv(const TensorSet& fx, const std::string& w, const std::string& b, const Planes& x, int K, int stride) {
  const auto& W = values(fx, w);
  const size_t cin = x.size(), T = x[0].size(), cout = W.size() / (static_cast<size_t>(K) * cin);
  const size_t To = (T - static_cast<size_t>(K)) / static_cast<size_t>(stride) + 1;
  Planes y(cout, Vec(To, 0.0));
  const std::vector<float>* bias = b.empty() ? nullptr : &values(fx, b);
  for (size_t co = 0; co < cout; ++co)
    for (size_t t = 0; t < To; ++t) {
      double s = bias ? (*bias)[co] : 0.0;
      for (size_t ci = 0; ci < cin; ++ci)
        for (int k = 0; k < K; ++k) s += W[static_cast<size_t>(k) + K * (ci + cin * co)] * x[ci][t * stride + k];
      y[co][t] = s;
    }
  return y;
}

}  // namespace

Frames encode(const bf::fixtures::MoonshineFixture& fx, const std::vector<float>& pcm) {
  const auto& s = fx.spec;
  Planes x{Vec(pcm.begin(), pcm.end())};
  x = conv(fx, "enc.conv.0.weight", "", x, s.kernels[0], s.strides[0]);
  double mean = 0, var = 0, n = 0;
  for (auto& r : x)
    for (double& v : r) {
      v = std::tanh(v);
      mean += v;
      n += 1;
    }
  mean /= n;
  for (auto& r : x)
    for (double v : r) var += (v - mean) * (v - mean);
  var /= n;
  const auto& gw = values(fx, "enc.conv.norm.weight");
  const auto& gb = values(fx, "enc.conv.norm.bias");
  for (size_t c = 0; c < x.size(); ++c)
    for (double& v : x[c]) v = (v - mean) / std::sqrt(var + 1e-5) * gw[c] + gb[c];
  x = conv(fx, "enc.conv.1.weight", "enc.conv.1.bias", x, s.kernels[1], s.strides[1]);
  for (auto& r : x)
    for (double& v : r) v = gelu(v);
  x = conv(fx, "enc.conv.2.weight", "enc.conv.2.bias", x, s.kernels[2], s.strides[2]);
  Frames h(x[0].size(), Vec(x.size()));
  for (size_t c = 0; c < x.size(); ++c)
    for (size_t t = 0; t < x[c].size(); ++t) h[t][c] = gelu(x[c][t]);
  const int hd = s.d_model / s.n_heads;
  int rot = static_cast<int>(std::floor(hd * static_cast<double>(s.rotary_factor)));
  rot -= rot % 2;
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    Frames n1 = layer_norm(fx, p + "norm_attn.weight", h);
    Frames q = linear(fx, p + "attn.q.weight", "", n1), k = linear(fx, p + "attn.k.weight", "", n1);
    const Frames v = linear(fx, p + "attn.v.weight", "", n1);
    rotate(q, s.n_heads, rot, s.rope_theta, 0);
    rotate(k, s.n_heads, rot, s.rope_theta, 0);
    h = add(h, linear(fx, p + "attn.out.weight", "", attend(q, k, v, s.n_heads, [](int, int) { return true; })));
    Frames f = linear(fx, p + "ffn.fc1.weight", p + "ffn.fc1.bias", layer_norm(fx, p + "norm_ffn.weight", h));
    for (auto& r : f)
      for (double& e : r) e = gelu(e);
    h = add(h, linear(fx, p + "ffn.fc2.weight", p + "ffn.fc2.bias", f));
  }
  return layer_norm(fx, "enc.final_norm.weight", h);
}

DecoderRef decoder_of(const bf::fixtures::MoonshineFixture& fx) {
  DecoderRef d;
  d.fx = &fx;
  d.layers = fx.spec.dec_layers;
  d.d_model = fx.spec.d_model;
  d.n_heads = fx.spec.n_heads;
  const int hd = d.d_model / d.n_heads;
  d.rot_dims = static_cast<int>(std::floor(hd * static_cast<double>(fx.spec.rotary_factor)));
  d.rot_dims -= d.rot_dims % 2;
  d.theta = fx.spec.rope_theta;
  d.start = bf::fixtures::kMoonshineStart;
  d.end = bf::fixtures::kMoonshineEnd;
  return d;
}

std::vector<double> last_logits(const DecoderRef& d, const Frames& enc, const std::vector<int>& tokens) {
  const TensorSet& fx = *d.fx;
  const auto& emb = values(fx, "dec.token_embd.weight");
  const size_t D = static_cast<size_t>(d.d_model);
  Frames x;
  for (int t : tokens) x.emplace_back(emb.begin() + static_cast<std::ptrdiff_t>(t * D),
                                       emb.begin() + static_cast<std::ptrdiff_t>((t + 1) * D));
  for (int i = 0; i < d.layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    Frames n1 = layer_norm(fx, p + "norm_self.weight", x);
    Frames q = linear(fx, p + "self_attn.q.weight", "", n1), k = linear(fx, p + "self_attn.k.weight", "", n1);
    const Frames v = linear(fx, p + "self_attn.v.weight", "", n1);
    rotate(q, d.n_heads, d.rot_dims, d.theta, 0);
    rotate(k, d.n_heads, d.rot_dims, d.theta, 0);
    x = add(x, linear(fx, p + "self_attn.out.weight", "",
                      attend(q, k, v, d.n_heads, [](int a, int b) { return b <= a; })));
    const Frames cq = linear(fx, p + "cross_attn.q.weight", "", layer_norm(fx, p + "norm_cross.weight", x));
    const Frames ck = linear(fx, p + "cross_attn.k.weight", "", enc), cv = linear(fx, p + "cross_attn.v.weight", "", enc);
    x = add(x, linear(fx, p + "cross_attn.out.weight", "", attend(cq, ck, cv, d.n_heads, [](int, int) { return true; })));
    Frames u = linear(fx, p + "ffn.fc1.weight", p + "ffn.fc1.bias", layer_norm(fx, p + "norm_ffn.weight", x));
    const size_t G = u[0].size() / 2;
    Frames g(u.size(), Vec(G));
    for (size_t t = 0; t < u.size(); ++t)
      for (size_t c = 0; c < G; ++c) {
        const double z = u[t][G + c];
        g[t][c] = u[t][c] * z / (1.0 + std::exp(-z));
      }
    x = add(x, linear(fx, p + "ffn.fc2.weight", p + "ffn.fc2.bias", g));
  }
  const Frames last{layer_norm(fx, "dec.final_norm.weight", x).back()};
  return linear(fx, d.head, "", last)[0];
}

std::vector<int> greedy(const DecoderRef& d, const Frames& enc, int budget) {
  std::vector<int> seq{d.start}, out;
  while (static_cast<int>(out.size()) < budget) {
    const auto lg = last_logits(d, enc, seq);
    const int next = static_cast<int>(std::max_element(lg.begin(), lg.end()) - lg.begin());
    if (next == d.end) break;
    out.push_back(next);
    seq.push_back(next);
  }
  return out;
}

}  // namespace bf::reference::moonshine

#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"

namespace bf::reference::moonshine_streaming {

using bf::reference::moonshine::attend;
using bf::reference::moonshine::layer_norm;
using bf::reference::moonshine::linear;
using bf::reference::moonshine::values;
using Vec = std::vector<double>;

bool window_allows(int i, int j, int left, int right) { return j <= i ? i - j < left : j - i < right; }

namespace {

// [T][Cin] -> [ceil(T/2)][Cout]: four zero frames before the start, kernel 5, stride 2.
Frames causal_conv(const bf::fixtures::TensorSet& fx, const std::string& w, const std::string& b, const Frames& x) {
  const auto& W = values(fx, w);
  const auto& bias = values(fx, b);
  const size_t cin = x[0].size(), cout = W.size() / (5 * cin), T = x.size(), To = (T + 1) / 2;
  Frames y(To, Vec(cout, 0.0));
  for (size_t t = 0; t < To; ++t)
    for (size_t co = 0; co < cout; ++co) {
      double s = bias[co];
      for (size_t ci = 0; ci < cin; ++ci)
        for (int k = 0; k < 5; ++k) {
          const long src = static_cast<long>(2 * t) - 4 + k;
          if (src >= 0) s += W[static_cast<size_t>(k) + 5 * (ci + cin * co)] * x[static_cast<size_t>(src)][ci];
        }
      y[t][co] = s;
    }
  return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

}  // namespace

Frames encode(const bf::fixtures::MoonshineStreamingFixture& fx, const std::vector<float>& pcm) {
  const auto& s = fx.spec;
  const size_t L = static_cast<size_t>(s.frame_len), c = pcm.size() / L;
  const double k = std::exp(static_cast<double>(values(fx, "enc.embedder.comp.log_k")[0]));
  Frames x(c, Vec(L));
  for (size_t f = 0; f < c; ++f) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < L; ++i) mean += pcm[f * L + i];
    mean /= static_cast<double>(L);
    for (size_t i = 0; i < L; ++i) var += (pcm[f * L + i] - mean) * (pcm[f * L + i] - mean);
    var /= static_cast<double>(L);
    for (size_t i = 0; i < L; ++i) x[f][i] = std::asinh((pcm[f * L + i] - mean) / std::sqrt(var + 1e-6) * k);
  }
  x = linear(fx, "enc.embedder.linear.weight", "", x);
  for (auto& r : x)
    for (double& v : r) v = silu(v);
  x = causal_conv(fx, "enc.embedder.conv1.weight", "enc.embedder.conv1.bias", x);
  for (auto& r : x)
    for (double& v : r) v = silu(v);
  x = causal_conv(fx, "enc.embedder.conv2.weight", "enc.embedder.conv2.bias", x);
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    const int left = s.windows[static_cast<size_t>(2 * i)], right = s.windows[static_cast<size_t>(2 * i + 1)];
    const Frames n1 = layer_norm(fx, p + "norm_attn.weight", x);
    const Frames a = attend(linear(fx, p + "attn.q.weight", "", n1), linear(fx, p + "attn.k.weight", "", n1),
                            linear(fx, p + "attn.v.weight", "", n1), s.enc_heads,
                            [&](int q, int kk) { return window_allows(q, kk, left, right); });
    const Frames o = linear(fx, p + "attn.out.weight", "", a);
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t ch = 0; ch < x[t].size(); ++ch) x[t][ch] += o[t][ch];
    Frames f = linear(fx, p + "ffn.fc1.weight", p + "ffn.fc1.bias", layer_norm(fx, p + "norm_ffn.weight", x));
    for (auto& r : f)
      for (double& v : r) v = bf::reference::moonshine::gelu(v);
    const Frames f2 = linear(fx, p + "ffn.fc2.weight", p + "ffn.fc2.bias", f);
    for (size_t t = 0; t < x.size(); ++t)
      for (size_t ch = 0; ch < x[t].size(); ++ch) x[t][ch] += f2[t][ch];
  }
  return layer_norm(fx, "enc.final_norm.weight", x);
}

Frames adapt(const bf::fixtures::MoonshineStreamingFixture& fx, const Frames& enc, int first) {
  const auto& pe = values(fx, "adapter.pos_emb.weight");
  const size_t E = enc[0].size();
  Frames s = enc;
  for (size_t t = 0; t < s.size(); ++t)
    for (size_t c = 0; c < E; ++c) s[t][c] += pe[(first + t) * E + c];
  return fx.spec.adapter_proj ? linear(fx, "adapter.proj.weight", "", s) : s;
}

bf::reference::moonshine::DecoderRef decoder_of(const bf::fixtures::MoonshineStreamingFixture& fx) {
  bf::reference::moonshine::DecoderRef d;
  d.fx = &fx;
  d.layers = fx.spec.dec_layers;
  d.d_model = fx.spec.dec_d_model;
  d.n_heads = fx.spec.dec_heads;
  const int hd = d.d_model / d.n_heads;
  d.rot_dims = static_cast<int>(std::floor(hd * static_cast<double>(fx.spec.rotary_factor)));
  d.rot_dims -= d.rot_dims % 2;
  d.theta = fx.spec.rope_theta;
  d.head = "dec.lm_head.weight";
  d.start = bf::fixtures::kMoonshineStart;
  d.end = bf::fixtures::kMoonshineEnd;
  return d;
}

}  // namespace bf::reference::moonshine_streaming
