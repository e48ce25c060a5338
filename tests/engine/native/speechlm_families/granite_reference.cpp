#include "engine/native/speechlm_families/granite_reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace bf::reference::granite {
namespace {

using chat_lm::Seq;
using chat_lm::Vec;
using Fx = bf::fixtures::GraniteFixture;
using Set = bf::fixtures::TensorSet;

Seq lin(const Set& fx, const std::string& n, const Seq& x, bool bias = true) {
  return chat_lm::linear(fx, n + ".weight", bias ? n + ".bias" : "", x);
}
Seq ln(const Set& fx, const std::string& n, const Seq& x, double eps) {
  return chat_lm::layer_norm(x, chat_lm::values(fx, n + ".weight"), chat_lm::values(fx, n + ".bias"), eps);
}
Seq add(Seq a, const Seq& b, double s = 1.0) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += s * b[t][c];
  return a;
}
// A pointwise convolution [1, in, out] as a linear layer.
Seq pointwise(const Set& fx, const std::string& n, const Seq& x) {
  const auto& W = chat_lm::tensor(fx, n + ".weight");
  const Vec bias = chat_lm::values(fx, n + ".bias");
  const size_t in = static_cast<size_t>(W.ne[0] * W.ne[1]), out = static_cast<size_t>(W.ne[2]);
  Seq y(x.size(), Vec(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t r = 0; r < out; ++r) {
      double s = bias[r];
      for (size_t c = 0; c < in; ++c) s += W.values[r * in + c] * x[t][c];
      y[t][r] = s;
    }
  return y;
}
double silu(double v) { return v / (1.0 + std::exp(-v)); }
}  // namespace

void softmax(Vec& r) {
  const double mx = *std::max_element(r.begin(), r.end());
  double z = 0;
  for (auto& v : r) z += (v = std::isinf(v) ? 0.0 : std::exp(v - mx));
  for (auto& v : r) v /= z;
}

namespace {

// Macaron half-step feed-forward.
Seq half_ffn(const Set& fx, const ConformerDims& d, const std::string& blk, const std::string& n, const Seq& x) {
  Seq h = lin(fx, blk + n + d.sep + "up", ln(fx, blk + "norm_" + n, x, 1e-5));
  for (auto& r : h)
    for (auto& v : r) v = silu(v);
  return add(x, lin(fx, blk + n + d.sep + "down", h), 0.5);
}

// Attention within blocks of cs frames, with the distance embedding added to the content.
Seq shaw(const Set& fx, const ConformerDims& s, const std::string& blk, const Seq& x) {
  const std::string at = std::string("attn") + s.sep;
  const int T = static_cast<int>(x.size()), cs = s.context_size, hd = s.head_dim, H = s.heads, A = H * hd;
  const int NB = (T + cs - 1) / cs;
  Seq h = ln(fx, blk + "norm_attn", x, 1e-5);
  h.resize(static_cast<size_t>(NB * cs), Vec(static_cast<size_t>(s.hidden), 0.0));
  const Seq q = chat_lm::linear(fx, blk + at + "q.weight", "", h);
  const Seq kv = chat_lm::linear(fx, blk + at + "kv.weight", "", h);
  const auto& R = chat_lm::tensor(fx, blk + at + "rel_pos_emb.weight");
  Seq out(static_cast<size_t>(T), Vec(static_cast<size_t>(A), 0.0));
  for (int b = 0; b < NB; ++b) {
    const int valid = std::min(cs, T - b * cs);
    for (int hh = 0; hh < H; ++hh)
      for (int i = 0; i < valid; ++i) {
        const int ti = b * cs + i;
        Vec sc(static_cast<size_t>(cs));
        for (int j = 0; j < cs; ++j) {
          const int tj = b * cs + j;
          if (b == NB - 1 && j >= valid && valid < cs) {
            sc[static_cast<size_t>(j)] = -INFINITY;
            continue;
          }
          const int dist = i - j + s.max_pos_emb;
          double d = 0;
          for (int c = 0; c < hd; ++c) {
            const double qc = q[static_cast<size_t>(ti)][static_cast<size_t>(hh * hd + c)];
            d += qc * kv[static_cast<size_t>(tj)][static_cast<size_t>(hh * hd + c)];
            d += qc * R.values[static_cast<size_t>(dist) * hd + c];
          }
          sc[static_cast<size_t>(j)] = d / std::sqrt(static_cast<double>(hd));
        }
        softmax(sc);
        for (int j = 0; j < cs; ++j)
          for (int c = 0; c < hd; ++c)
            out[static_cast<size_t>(ti)][static_cast<size_t>(hh * hd + c)] +=
                sc[static_cast<size_t>(j)] * kv[static_cast<size_t>(b * cs + j)][static_cast<size_t>(A + hh * hd + c)];
      }
  }
  return lin(fx, blk + at + "out", out);
}

Seq conv_module(const Set& fx, const ConformerDims& s, const std::string& blk, const Seq& x) {
  const std::string cv = std::string("conv") + s.sep;
  const int T = static_cast<int>(x.size()), E = s.hidden * s.conv_expansion, K = s.conv_kernel;
  Seq y = ln(fx, blk + "norm_conv", x, 1e-5);
  y = pointwise(fx, blk + cv + "pointwise1", y);
  Seq g(static_cast<size_t>(T), Vec(static_cast<size_t>(E)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < E; ++c)
      g[static_cast<size_t>(t)][static_cast<size_t>(c)] =
          y[static_cast<size_t>(t)][static_cast<size_t>(c)] / (1.0 + std::exp(-y[static_cast<size_t>(t)][static_cast<size_t>(E + c)]));
  const auto& dw = chat_lm::tensor(fx, blk + cv + "depthwise.weight");
  const Vec gam = chat_lm::values(fx, blk + cv + "bn.weight"), bet = chat_lm::values(fx, blk + cv + "bn.bias");
  const Vec mu = chat_lm::values(fx, blk + cv + "bn.running_mean"), var = chat_lm::values(fx, blk + cv + "bn.running_var");
  const int pad = (K - 1) / 2;
  Seq z(static_cast<size_t>(T), Vec(static_cast<size_t>(E)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < E; ++c) {
      double v = 0;
      for (int k = 0; k < K; ++k) {
        const int src = t + k - pad;
        if (src >= 0 && src < T) v += dw.values[static_cast<size_t>(c * K + k)] * g[static_cast<size_t>(src)][static_cast<size_t>(c)];
      }
      const size_t cc = static_cast<size_t>(c);
      v = (v - mu[cc]) / std::sqrt(var[cc] + 1e-5) * gam[cc] + bet[cc];
      z[static_cast<size_t>(t)][cc] = silu(v);
    }
  return pointwise(fx, blk + cv + "pointwise2", z);
}

}  // namespace

Seq conformer_block(const Set& fx, const ConformerDims& d, const std::string& blk, Seq x) {
  x = half_ffn(fx, d, blk, "ff1", x);
  x = add(x, shaw(fx, d, blk, x));
  x = add(x, conv_module(fx, d, blk, x));
  x = half_ffn(fx, d, blk, "ff2", x);
  return ln(fx, blk + "norm_post", x, 1e-5);
}

Seq attention(const Seq& q, const Seq& k, const Seq& v, int H) {
  const int P = static_cast<int>(q[0].size()), hd = P / H;
  Seq out(q.size(), Vec(static_cast<size_t>(P), 0.0));
  for (int h = 0; h < H; ++h)
    for (size_t i = 0; i < q.size(); ++i) {
      Vec sc(k.size());
      for (size_t j = 0; j < k.size(); ++j) {
        double d = 0;
        for (int c = 0; c < hd; ++c) d += q[i][static_cast<size_t>(h * hd + c)] * k[j][static_cast<size_t>(h * hd + c)];
        sc[j] = d / std::sqrt(static_cast<double>(hd));
      }
      softmax(sc);
      for (size_t j = 0; j < k.size(); ++j)
        for (int c = 0; c < hd; ++c) out[i][static_cast<size_t>(h * hd + c)] += sc[j] * v[j][static_cast<size_t>(h * hd + c)];
    }
  return out;
}


chat_lm::Seq audio_embeddings(const Fx& fx, const chat_lm::Seq& feats) {
  const auto& s = fx.spec;
  Seq x = lin(fx, "enc.input_linear", feats);
  std::vector<Seq> kept;
  const ConformerDims dims{s.hidden, s.heads, s.head_dim, s.context_size, s.max_pos_emb, s.conv_kernel, s.conv_expansion};
  for (int b = 0; b < s.enc_layers; ++b) {
    x = conformer_block(fx, dims, "enc.blocks." + std::to_string(b) + ".", x);
    for (int k : s.cat_hidden_layers)
      if (k == b + 1) kept.push_back(x);
    if (b + 1 == s.enc_layers / 2) {
      Seq p = lin(fx, "enc.ctc_proj", x);
      for (auto& r : p) softmax(r);
      x = add(x, lin(fx, "enc.ctc_bypass", p));
    }
  }
  kept.push_back(x);
  Seq enc(x.size());
  for (size_t t = 0; t < x.size(); ++t)
    for (const Seq& k : kept) enc[t].insert(enc[t].end(), k[t].begin(), k[t].end());
  // Projector: learned queries attend to their window's frames.
  const int T = static_cast<int>(enc.size()), ws = s.window_size, K = ws / s.downsample_rate;
  const int NW = (T + ws - 1) / ws, P = s.prj_hidden;
  const double eps = 1e-12;
  const auto& qt = chat_lm::tensor(fx, "proj.query");
  Seq q0;
  for (int r = 0; r < 3; ++r) q0.emplace_back(qt.values.begin() + r * P, qt.values.begin() + (r + 1) * P);
  q0 = ln(fx, "proj.qformer.final_norm", q0, eps);
  Seq out;
  for (int wdx = 0; wdx < NW; ++wdx) {
    Seq frames;
    for (int t = wdx * ws; t < (wdx + 1) * ws; ++t) frames.push_back(t < T ? enc[static_cast<size_t>(t)] : Vec(enc[0].size(), 0.0));
    Seq h;
    for (int k = 0; k < K; ++k) h.push_back(q0[static_cast<size_t>(k % 3)]);
    for (int l = 0; l < s.prj_layers; ++l) {
      const std::string p = "proj.qformer.blocks." + std::to_string(l) + ".";
      Seq a = attention(lin(fx, p + "self_attn.q", h), lin(fx, p + "self_attn.k", h), lin(fx, p + "self_attn.v", h),
                        s.prj_heads);
      h = ln(fx, p + "norm_self_attn", add(h, lin(fx, p + "self_attn.out", a)), eps);
      a = attention(lin(fx, p + "cross_attn.q", h), lin(fx, p + "cross_attn.k", frames),
                    lin(fx, p + "cross_attn.v", frames), s.prj_heads);
      h = ln(fx, p + "norm_cross_attn", add(h, lin(fx, p + "cross_attn.out", a)), eps);
      Seq f = lin(fx, p + "ffn.up", h);
      for (auto& r : f)
        for (auto& v : r) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
      h = ln(fx, p + "norm_ffn", add(h, lin(fx, p + "ffn.down", f)), eps);
    }
    const Seq o = lin(fx, "proj.linear", h);
    out.insert(out.end(), o.begin(), o.end());
  }
  return out;
}

chat_lm::Config decoder_config(const Fx& fx) {
  const auto& s = fx.spec;
  chat_lm::Config c;
  c.prefix = "dec.blocks.";
  c.layers = s.lm.layers;
  c.hidden = s.lm.hidden;
  c.intermediate = s.lm.intermediate;
  c.heads = s.lm.heads;
  c.kv_heads = s.lm.kv_heads;
  c.head_dim = s.lm.head_dim;
  c.vocab = static_cast<int>(fx.vocab.pieces.size());
  c.qk_norm = false;
  c.embed_scale = s.embedding_multiplier;
  c.attn_scale = s.attention_multiplier;
  c.residual_scale = s.residual_multiplier;
  c.logit_scale = 1.0 / s.logits_scaling;
  c.head = s.tie_word_embeddings ? "dec.token_embd.weight" : "dec.output.weight";
  return c;
}

}  // namespace bf::reference::granite
