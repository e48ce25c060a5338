// Straightforward loops in double precision; clarity over speed.
#include "engine/native/speechlm_families/granite_nar_reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/native/speechlm_families/granite_reference.hpp"

namespace bf::reference::granite_nar {
namespace {

using chat_lm::Seq;
using chat_lm::Vec;
using Fx = bf::fixtures::GraniteNarFixture;

Seq lin(const Fx& fx, const std::string& n, const Seq& x) { return chat_lm::linear(fx, n + ".weight", n + ".bias", x); }
Seq ln(const Fx& fx, const std::string& n, const Seq& x, double eps) {
  return chat_lm::layer_norm(x, chat_lm::values(fx, n + ".weight"), chat_lm::values(fx, n + ".bias"), eps);
}
void add_to(Seq& a, const Seq& b, double s = 1.0) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += s * b[t][c];
}
double silu(double v) { return v / (1.0 + std::exp(-v)); }
double gelu_tanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

// Index of the largest value (the first of equal ones) and its lead over the runner-up.
int pick(const Vec& v, double& gap) {
  int best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[static_cast<size_t>(best)]) best = static_cast<int>(i);
  double second = -1e300;
  for (size_t i = 0; i < v.size(); ++i)
    if (static_cast<int>(i) != best) second = std::max(second, v[i]);
  gap = std::min(gap, v[static_cast<size_t>(best)] - second);
  return best;
}

void rms(Vec& x, const Vec& w, double eps) {
  double ms = 0;
  for (double v : x) ms += v * v / static_cast<double>(x.size());
  const double r = 1.0 / std::sqrt(ms + eps);
  for (size_t i = 0; i < x.size(); ++i) x[i] *= r * w[i];
}

// Rotary embedding of one head, halves paired (NeoX).
void rope(double* h, int hd, int pos, double theta) {
  for (int i = 0; i < hd / 2; ++i) {
    const double a = pos * std::pow(theta, -2.0 * i / hd), c = std::cos(a), s = std::sin(a);
    const double x0 = h[i], x1 = h[i + hd / 2];
    h[i] = x0 * c - x1 * s;
    h[i + hd / 2] = x0 * s + x1 * c;
  }
}

Seq text_model(const Fx& fx, Seq x, int n_text) {
  const auto& s = fx.spec;
  const int L = s.lm.layers, hd = s.lm.head_dim, nh = s.lm.heads, nkv = s.lm.kv_heads, N = static_cast<int>(x.size());
  const std::string pre = "dec.blocks.";
  for (int l = 0; l < L; ++l) {
    const std::string p = pre + std::to_string(l) + ".";
    Seq h = x;
    for (auto& r : h) rms(r, chat_lm::values(fx, p + "norm_attn.weight"), 1e-6);
    Seq q = chat_lm::linear(fx, p + "attn.q.weight", "", h), k = chat_lm::linear(fx, p + "attn.k.weight", "", h);
    const Seq v = chat_lm::linear(fx, p + "attn.v.weight", "", h);
    for (int t = 0; t < N; ++t) {
      for (int hh = 0; hh < nh; ++hh) rope(&q[static_cast<size_t>(t)][static_cast<size_t>(hh * hd)], hd, t, 10000.0);
      for (int hh = 0; hh < nkv; ++hh) rope(&k[static_cast<size_t>(t)][static_cast<size_t>(hh * hd)], hd, t, 10000.0);
    }
    Seq att(static_cast<size_t>(N), Vec(static_cast<size_t>(nh * hd), 0.0));
    for (int hh = 0; hh < nh; ++hh) {
      const int g = hh / (nh / nkv);
      for (int i = 0; i < N; ++i) {
        Vec sc(static_cast<size_t>(N));
        for (int j = 0; j < N; ++j) {
          double d = 0;
          for (int c = 0; c < hd; ++c)
            d += q[static_cast<size_t>(i)][static_cast<size_t>(hh * hd + c)] * k[static_cast<size_t>(j)][static_cast<size_t>(g * hd + c)];
          sc[static_cast<size_t>(j)] = d * s.attention_multiplier;
        }
        granite::softmax(sc);
        for (int j = 0; j < N; ++j)
          for (int c = 0; c < hd; ++c)
            att[static_cast<size_t>(i)][static_cast<size_t>(hh * hd + c)] +=
                sc[static_cast<size_t>(j)] * v[static_cast<size_t>(j)][static_cast<size_t>(g * hd + c)];
      }
    }
    add_to(x, chat_lm::linear(fx, p + "attn.o.weight", "", att), s.residual_multiplier);
    h = x;
    for (auto& r : h) rms(r, chat_lm::values(fx, p + "norm_ffn.weight"), 1e-6);
    Seq gate = chat_lm::linear(fx, p + "ffn.gate.weight", "", h);
    const Seq up = chat_lm::linear(fx, p + "ffn.up.weight", "", h);
    for (size_t t = 0; t < gate.size(); ++t)
      for (size_t c = 0; c < gate[t].size(); ++c) gate[t][c] = silu(gate[t][c]) * up[t][c];
    add_to(x, chat_lm::linear(fx, p + "ffn.down.weight", "", gate), s.residual_multiplier);
  }
  Seq tail(x.end() - n_text, x.end());
  for (auto& r : tail) rms(r, chat_lm::values(fx, "dec.output_norm.weight"), 1e-6);
  Seq logits = chat_lm::linear(fx, "dec.token_embd.weight", "", tail);
  if (s.logits_scaling > 0 && s.logits_scaling != 1)
    for (auto& r : logits)
      for (auto& v : r) v /= s.logits_scaling;
  return logits;
}

}  // namespace

Result transcribe(const Fx& fx, const Seq& feats) {
  const auto& s = fx.spec;
  Result res;
  const int T = static_cast<int>(feats.size()), L = s.enc_layers;
  std::vector<int> caps;
  for (int k : s.layer_indices.empty() ? std::vector<int>{-1} : s.layer_indices) caps.push_back(k > 0 ? k - 1 : k < 0 ? k + L : 0);
  // Encoder.
  const granite::ConformerDims dims{s.hidden, s.heads, s.head_dim, s.context_size, s.max_pos_emb, s.conv_kernel,
                                    s.conv_expansion, '_'};
  Seq x = lin(fx, "enc.input_linear", feats);
  Vec blank(static_cast<size_t>(T), 1.0);
  std::vector<Seq> kept(caps.size());
  for (int b = 0; b < L; ++b) {
    x = granite::conformer_block(fx, dims, "enc.blocks." + std::to_string(b) + ".", x);
    if (b + 1 == L / 2) {
      Seq p = lin(fx, "enc.ctc_proj", x);
      for (size_t t = 0; t < p.size(); ++t) {
        granite::softmax(p[t]);
        blank[t] = p[t][0];
      }
      add_to(x, lin(fx, "enc.ctc_bypass", p));
    }
    for (size_t c = 0; c < caps.size(); ++c)
      if (caps[c] == b) kept[c] = x;
  }
  res.captures.assign(static_cast<size_t>(T), Vec());
  for (int t = 0; t < T; ++t)
    for (const Seq& k : kept) res.captures[static_cast<size_t>(t)].insert(res.captures[static_cast<size_t>(t)].end(), k[static_cast<size_t>(t)].begin(), k[static_cast<size_t>(t)].end());
  if (fx.bpe_classes <= 0) return res;

  // First transcript: importance-weighted mean logits per window, greedy collapse.
  const Seq bpe = lin(fx, "enc.ctc_bpe", x);
  const int W = s.bpe_pool_window, blank_id = s.bpe_blank_id;
  int prev = -1;
  for (int w0 = 0; w0 < T; w0 += W) {
    double total = 0;
    for (int f = w0; f < std::min(T, w0 + W); ++f) total += 1.0 - blank[static_cast<size_t>(f)];
    if (total <= 1e-9) {
      prev = blank_id;
      continue;
    }
    Vec pooled(static_cast<size_t>(fx.bpe_classes), 0.0);
    for (int f = w0; f < std::min(T, w0 + W); ++f)
      for (size_t c = 0; c < pooled.size(); ++c)
        pooled[c] += (1.0 - blank[static_cast<size_t>(f)]) / total * bpe[static_cast<size_t>(f)][c];
    const int win = pick(pooled, res.min_gap);
    const int winner = win == 0 ? blank_id : win;
    if (winner != blank_id && winner != prev) res.first.push_back(blank_id == 0 ? winner - 1 : winner);
    prev = winner;
  }
  if (res.first.empty()) return res;

  // Projector over blocks of block_size frames.
  const int Q = s.hidden, P = s.prj_hidden, bs = s.block_size, dr = s.downsample_rate, K = bs / dr;
  const int NB = (T + bs - 1) / bs;
  const double eps = 1e-5;
  Seq normed(static_cast<size_t>(T));
  for (size_t c = 0; c < caps.size(); ++c) {
    Seq part(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t)
      part[static_cast<size_t>(t)] = Vec(res.captures[static_cast<size_t>(t)].begin() + static_cast<long>(c * Q),
                                         res.captures[static_cast<size_t>(t)].begin() + static_cast<long>((c + 1) * Q));
    part = ln(fx, "prj.layer_norms." + std::to_string(c), part, eps);
    for (int t = 0; t < T; ++t) normed[static_cast<size_t>(t)].insert(normed[static_cast<size_t>(t)].end(), part[static_cast<size_t>(t)].begin(), part[static_cast<size_t>(t)].end());
  }
  Seq y = lin(fx, "prj.layer_projector", normed);
  for (auto& r : y)
    for (auto& v : r) v = gelu_tanh(v);
  y.resize(static_cast<size_t>(NB * bs), Vec(static_cast<size_t>(P), 0.0));
  const auto& pos = chat_lm::tensor(fx, "prj.window_positions").values;
  const auto& query = chat_lm::tensor(fx, "prj.query").values;
  for (int nb = 0; nb < NB; ++nb) {
    Seq kv(y.begin() + nb * bs, y.begin() + (nb + 1) * bs);
    Seq q(static_cast<size_t>(K), Vec(static_cast<size_t>(P), 0.0));
    for (int k = 0; k < K; ++k)
      for (int c = 0; c < P; ++c) {
        for (int j = 0; j < dr; ++j) q[static_cast<size_t>(k)][static_cast<size_t>(c)] += kv[static_cast<size_t>(k * dr + j)][static_cast<size_t>(c)] / dr;
        q[static_cast<size_t>(k)][static_cast<size_t>(c)] += query[static_cast<size_t>(k * P + c)];
      }
    for (int j = 0; j < bs; ++j)
      for (int c = 0; c < P; ++c) kv[static_cast<size_t>(j)][static_cast<size_t>(c)] += pos[static_cast<size_t>(j * P + c)];
    for (int l = 0; l < s.prj_layers; ++l) {
      const std::string p = "prj.blocks." + std::to_string(l) + ".";
      Seq h = ln(fx, p + "norm_attn", q, eps);
      add_to(q, lin(fx, p + "cross_attn_o", granite::attention(lin(fx, p + "cross_attn_q", h), lin(fx, p + "cross_attn_k", kv),
                                                               lin(fx, p + "cross_attn_v", kv), s.prj_heads)));
      h = lin(fx, p + "ffn_fc1", ln(fx, p + "norm_ffn", q, eps));
      for (auto& r : h)
        for (auto& v : r) v = silu(v);
      add_to(q, lin(fx, p + "ffn_fc2", h));
    }
    const Seq o = lin(fx, "prj.out_linear", ln(fx, "prj.out_norm", q, eps));
    res.audio.insert(res.audio.end(), o.begin(), o.end());
  }
  res.n_audio = std::min(NB * K, T / dr);

  // Slots, one bidirectional pass, collapse.
  const int n = static_cast<int>(res.first.size());
  res.slots.assign(static_cast<size_t>(std::max(8, 2 * n + 1)), fx.eos);
  for (int k = 0; k < n; ++k) res.slots[static_cast<size_t>(2 * k + 1)] = res.first[static_cast<size_t>(k)];
  Seq in(res.audio.begin(), res.audio.begin() + res.n_audio);
  for (int id : res.slots) {
    Vec e = chat_lm::embedding(fx, id);
    for (auto& v : e) v *= s.embedding_multiplier;
    in.push_back(e);
  }
  const Seq logits = text_model(fx, in, static_cast<int>(res.slots.size()));
  int last = -1;
  for (const Vec& r : logits) {
    const int c = pick(r, res.min_gap);
    if (c == fx.eos) last = fx.eos;
    else if (c != last) {
      res.final_tokens.push_back(c);
      last = c;
    }
  }
  return res;
}

}  // namespace bf::reference::granite_nar
