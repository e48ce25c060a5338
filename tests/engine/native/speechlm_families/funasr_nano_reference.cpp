#include "engine/native/speechlm_families/funasr_nano_reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace bf::reference::funasr_nano {
namespace {

using chat_lm::Seq;
using chat_lm::Vec;
using Fx = bf::fixtures::FunAsrNanoFixture;

Seq add(Seq a, const Seq& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

Seq relu(Seq x) {
  for (auto& r : x)
    for (auto& v : r) v = std::max(v, 0.0);
  return x;
}

Seq norm(const Fx& fx, const std::string& p, const Seq& x, double eps) {
  return chat_lm::layer_norm(x, chat_lm::values(fx, p + ".weight"), chat_lm::values(fx, p + ".bias"), eps);
}

// Softmax attention of H heads over all frames; q, k, v [T][H * dk].
Seq attention(const Seq& q, const Seq& k, const Seq& v, int H) {
  const size_t T = q.size();
  const int dk = static_cast<int>(q[0].size()) / H;
  Seq out(T, Vec(q[0].size(), 0.0));
  for (int h = 0; h < H; ++h)
    for (size_t i = 0; i < T; ++i) {
      Vec s(T);
      double mx = -1e300;
      for (size_t j = 0; j < T; ++j) {
        double d = 0;
        for (int c = 0; c < dk; ++c) d += q[i][static_cast<size_t>(h * dk + c)] * k[j][static_cast<size_t>(h * dk + c)];
        s[j] = d / std::sqrt(static_cast<double>(dk));
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (auto& e : s) z += (e = std::exp(e - mx));
      for (size_t j = 0; j < T; ++j)
        for (int c = 0; c < dk; ++c) out[i][static_cast<size_t>(h * dk + c)] += s[j] / z * v[j][static_cast<size_t>(h * dk + c)];
    }
  return out;
}

// Self-attention plus the FSMN memory (a centred depthwise filter over the values, plus them).
Seq sanm_layer(const Fx& fx, const std::string& p, const Seq& x, bool first) {
  const int d = fx.spec.d_model, K = fx.spec.kernel_size;
  const Seq y = norm(fx, p + ".norm_attn", x, 1e-12);
  const Seq qkv = chat_lm::linear(fx, p + ".attn.qkv.weight", p + ".attn.qkv.bias", y);
  const size_t T = x.size();
  Seq q(T, Vec(d)), k(T, Vec(d)), v(T, Vec(d));
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      q[t][c] = qkv[t][c];
      k[t][c] = qkv[t][d + c];
      v[t][c] = qkv[t][2 * d + c];
    }
  Seq a = chat_lm::linear(fx, p + ".attn.out.weight", p + ".attn.out.bias", attention(q, k, v, fx.spec.n_heads));
  const auto& fw = chat_lm::tensor(fx, p + ".attn.fsmn.weight");
  const int half = (K - 1) / 2;
  for (size_t t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      double m = v[t][c];
      for (int j = 0; j < K; ++j) {
        const long src = static_cast<long>(t) + j - half;
        if (src >= 0 && src < static_cast<long>(T)) m += fw.values[static_cast<size_t>(c * K + j)] * v[static_cast<size_t>(src)][c];
      }
      a[t][c] += m;
    }
  Seq h = first ? a : add(x, a);
  Seq f = relu(chat_lm::linear(fx, p + ".ffn.fc1.weight", p + ".ffn.fc1.bias", norm(fx, p + ".norm_ffn", h, 1e-12)));
  return add(h, chat_lm::linear(fx, p + ".ffn.fc2.weight", p + ".ffn.fc2.bias", f));
}

}  // namespace

chat_lm::Seq audio_embeddings(const Fx& fx, const std::vector<float>& feats, int T) {
  const int din = fx.spec.num_mels * fx.spec.lfr_m, d = fx.spec.d_model;
  Seq x;
  for (int t = 0; t < T; ++t) x.emplace_back(feats.begin() + t * din, feats.begin() + (t + 1) * din);
  const int half = din / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (int i = 0; i < half; ++i) {
      const double p = static_cast<double>(t + 1), f = std::exp(-std::log(10000.0) * i / (half - 1));
      x[t][i] = x[t][i] * std::sqrt(static_cast<double>(d)) + std::sin(p * f);
      x[t][half + i] = x[t][half + i] * std::sqrt(static_cast<double>(d)) + std::cos(p * f);
    }
  x = sanm_layer(fx, "enc.encoders0.0", x, true);
  for (int i = 0; i + 1 < fx.spec.n_blocks; ++i) x = sanm_layer(fx, "enc.encoders." + std::to_string(i), x, false);
  x = norm(fx, "enc.after_norm", x, 1e-12);
  for (int i = 0; i < fx.spec.tp_blocks; ++i) x = sanm_layer(fx, "enc.tp_encoders." + std::to_string(i), x, false);
  x = norm(fx, "enc.tp_norm", x, 1e-12);
  // Adaptor.
  x = chat_lm::linear(fx, "adaptor.linear1.weight", "adaptor.linear1.bias", x);
  x = chat_lm::linear(fx, "adaptor.linear2.weight", "adaptor.linear2.bias", relu(x));
  for (int i = 0; i < fx.spec.ad_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    const Seq y = norm(fx, p + ".norm_attn", x, 1e-5);
    const Seq q = chat_lm::linear(fx, p + ".attn.q.weight", p + ".attn.q.bias", y);
    const Seq k = chat_lm::linear(fx, p + ".attn.k.weight", p + ".attn.k.bias", y);
    const Seq v = chat_lm::linear(fx, p + ".attn.v.weight", p + ".attn.v.bias", y);
    x = add(x, chat_lm::linear(fx, p + ".attn.out.weight", p + ".attn.out.bias", attention(q, k, v, fx.spec.ad_heads)));
    const Seq f = relu(chat_lm::linear(fx, p + ".ffn.fc1.weight", p + ".ffn.fc1.bias", norm(fx, p + ".norm_ffn", x, 1e-5)));
    x = add(x, chat_lm::linear(fx, p + ".ffn.fc2.weight", p + ".ffn.fc2.bias", f));
  }
  return x;
}

chat_lm::Config decoder_config(const Fx& fx) {
  chat_lm::Config c;
  c.prefix = "dec.layers.";
  c.layers = fx.spec.lm.layers;
  c.hidden = fx.spec.lm.hidden;
  c.intermediate = fx.spec.lm.intermediate;
  c.heads = fx.spec.lm.heads;
  c.kv_heads = fx.spec.lm.kv_heads;
  c.head_dim = fx.spec.lm.head_dim;
  c.vocab = static_cast<int>(fx.vocab.pieces.size());
  return c;
}

}  // namespace bf::reference::funasr_nano
