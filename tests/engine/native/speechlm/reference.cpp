#include "engine/native/speechlm/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bf::reference::speechlm {

namespace {

const std::vector<float>& W(const fixtures::TensorSet& ts, const std::string& name) {
  const fixtures::FixtureTensor* t = ts.find(name);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + name);
  return t->values;
}
const std::vector<float>* Wopt(const fixtures::TensorSet& ts, const std::string& name) {
  const fixtures::FixtureTensor* t = ts.find(name);
  return t != nullptr ? &t->values : nullptr;
}

void softmax(Vec& row) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : row) m = std::max(m, v);
  double s = 0;
  for (double& v : row) s += (v = std::exp(v - m));
  for (double& v : row) v /= s;
}

// NEOX rotation of one head: pairs (i, i + hd/2).
void rope(double* x, int hd, int pos, double base) {
  const int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    const double theta = pos * std::pow(base, -2.0 * i / hd);
    const double a = x[i], b = x[i + half];
    x[i] = a * std::cos(theta) - b * std::sin(theta);
    x[i + half] = a * std::sin(theta) + b * std::cos(theta);
  }
}

}  // namespace

Vec linear(const std::vector<float>& w, const Vec& x, int in, int out, const std::vector<float>* b) {
  Vec y(static_cast<size_t>(out));
  for (int o = 0; o < out; ++o) {
    double s = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
    for (int i = 0; i < in; ++i) s += double(w[static_cast<size_t>(o) * in + i]) * x[static_cast<size_t>(i)];
    y[static_cast<size_t>(o)] = s;
  }
  return y;
}

Vec layer_norm(const Vec& x, const std::vector<float>& w, const std::vector<float>* b, double eps) {
  const double n = static_cast<double>(x.size());
  double mean = 0, var = 0;
  for (double v : x) mean += v / n;
  for (double v : x) var += (v - mean) * (v - mean) / n;
  Vec y(x.size());
  for (size_t c = 0; c < x.size(); ++c)
    y[c] = (x[c] - mean) / std::sqrt(var + eps) * w[c] + (b != nullptr ? (*b)[c] : 0.0);
  return y;
}

Vec rms_norm(const Vec& x, const std::vector<float>* w, double eps) {
  double ms = 0;
  for (double v : x) ms += v * v / static_cast<double>(x.size());
  Vec y(x.size());
  for (size_t c = 0; c < x.size(); ++c) y[c] = x[c] / std::sqrt(ms + eps) * (w != nullptr ? (*w)[c] : 1.0);
  return y;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

int argmax(const Vec& v) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(v.size()); ++i)
    if (v[static_cast<size_t>(i)] > v[static_cast<size_t>(best)]) best = i;
  return best;
}

Frames encoder_block(const fixtures::TensorSet& ts, int layer, const Frames& x, int n_heads, bool k_bias) {
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  const int D = static_cast<int>(x[0].size()), T = static_cast<int>(x.size()), hd = D / n_heads;
  Frames q(T), k(T), v(T), out = x;
  for (int t = 0; t < T; ++t) {
    const Vec y = layer_norm(x[t], W(ts, p + "norm_attn.weight"), &W(ts, p + "norm_attn.bias"), 1e-5);
    q[t] = linear(W(ts, p + "attn.q.weight"), y, D, D, &W(ts, p + "attn.q.bias"));
    k[t] = linear(W(ts, p + "attn.k.weight"), y, D, D, k_bias ? &W(ts, p + "attn.k.bias") : nullptr);
    v[t] = linear(W(ts, p + "attn.v.weight"), y, D, D, &W(ts, p + "attn.v.bias"));
  }
  for (int t = 0; t < T; ++t) {
    Vec a(static_cast<size_t>(D), 0.0);
    for (int h = 0; h < n_heads; ++h) {
      Vec s(static_cast<size_t>(T));
      for (int j = 0; j < T; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) dot += q[t][h * hd + c] * k[j][h * hd + c];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
      }
      softmax(s);
      for (int j = 0; j < T; ++j)
        for (int c = 0; c < hd; ++c) a[h * hd + c] += s[j] * v[j][h * hd + c];
    }
    const Vec o = linear(W(ts, p + "attn.out.weight"), a, D, D, &W(ts, p + "attn.out.bias"));
    for (int c = 0; c < D; ++c) out[t][c] += o[c];
    const Vec y = layer_norm(out[t], W(ts, p + "norm_ffn.weight"), &W(ts, p + "norm_ffn.bias"), 1e-5);
    const int F = static_cast<int>(W(ts, p + "ffn.fc1.bias").size());
    Vec h = linear(W(ts, p + "ffn.fc1.weight"), y, D, F, &W(ts, p + "ffn.fc1.bias"));
    for (double& e : h) e = gelu(e);
    const Vec f = linear(W(ts, p + "ffn.fc2.weight"), h, F, D, &W(ts, p + "ffn.fc2.bias"));
    for (int c = 0; c < D; ++c) out[t][c] += f[c];
  }
  return out;
}

Decoder::Decoder(const fixtures::TensorSet& ts, const fixtures::LmSpec& lm, int vocab)
    : ts_(ts), lm_(lm), vocab_(vocab), keys_(static_cast<size_t>(lm.n_layers)), values_(static_cast<size_t>(lm.n_layers)) {}

Vec Decoder::embed(int token) const {
  const auto& e = W(ts_, "dec.token_embd.weight");
  return Vec(e.begin() + static_cast<long>(token) * lm_.hidden, e.begin() + static_cast<long>(token + 1) * lm_.hidden);
}

Vec Decoder::feed(const Vec& input) {
  const int H = lm_.hidden, hd = lm_.head_dim, nh = lm_.n_heads, nkv = lm_.n_kv_heads, I = lm_.intermediate;
  Vec x = input;
  for (int l = 0; l < lm_.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    const Vec y = rms_norm(x, &W(ts_, p + "norm_attn.weight"), lm_.rms_eps);
    Vec q = linear(W(ts_, p + "attn.q.weight"), y, H, hd * nh);
    Vec k = linear(W(ts_, p + "attn.k.weight"), y, H, hd * nkv);
    Vec v = linear(W(ts_, p + "attn.v.weight"), y, H, hd * nkv);
    auto heads = [&](Vec& t, int n, const std::vector<float>* norm) {
      for (int h = 0; h < n; ++h) {
        if (norm != nullptr) {
          Vec one(t.begin() + h * hd, t.begin() + (h + 1) * hd);
          one = rms_norm(one, norm, lm_.rms_eps);
          std::copy(one.begin(), one.end(), t.begin() + h * hd);
        }
        rope(t.data() + h * hd, hd, pos_, lm_.rope_theta);
      }
    };
    heads(q, nh, lm_.qk_norm ? &W(ts_, p + "attn.q_norm.weight") : nullptr);
    heads(k, nkv, lm_.qk_norm ? &W(ts_, p + "attn.k_norm.weight") : nullptr);
    keys_[l].push_back(k);
    values_[l].push_back(v);
    const int n = static_cast<int>(keys_[l].size());
    Vec a(static_cast<size_t>(hd * nh), 0.0);
    for (int h = 0; h < nh; ++h) {
      const int g = h / (nh / nkv);
      Vec s(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) {
        double dot = 0;
        for (int c = 0; c < hd; ++c) dot += q[h * hd + c] * keys_[l][j][g * hd + c];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
      }
      softmax(s);
      for (int j = 0; j < n; ++j)
        for (int c = 0; c < hd; ++c) a[h * hd + c] += s[j] * values_[l][j][g * hd + c];
    }
    const Vec o = linear(W(ts_, p + "attn.o.weight"), a, hd * nh, H);
    for (int c = 0; c < H; ++c) x[c] += o[c];
    const std::vector<float>& fn = ffn_norms_.empty() ? W(ts_, p + "norm_ffn.weight") : ffn_norms_[static_cast<size_t>(l)];
    const Vec z = rms_norm(x, &fn, lm_.rms_eps);
    const Vec gt = linear(W(ts_, p + "ffn.gate.weight"), z, H, I);
    const Vec up = linear(W(ts_, p + "ffn.up.weight"), z, H, I);
    Vec m(static_cast<size_t>(I));
    for (int i = 0; i < I; ++i) m[i] = silu(gt[i]) * up[i];
    const Vec d = linear(W(ts_, p + "ffn.down.weight"), m, I, H);
    for (int c = 0; c < H; ++c) x[c] += d[c];
  }
  ++pos_;
  const Vec y = rms_norm(x, Wopt(ts_, "dec.output_norm.weight"), lm_.rms_eps);
  const std::vector<float>* head = Wopt(ts_, "dec.output.weight");
  return linear(head != nullptr ? *head : W(ts_, "dec.token_embd.weight"), y, H, vocab_);
}

std::vector<int> greedy(Decoder& d, const Frames& prompt_rows, int eos, int budget) {
  Vec logits;
  for (const Vec& r : prompt_rows) logits = d.feed(r);
  std::vector<int> out = {argmax(logits)};
  while (out.back() != eos && static_cast<int>(out.size()) < budget) out.push_back(argmax(d.feed(d.embed(out.back()))));
  return out;
}

Frames qwen3_asr_encode(const fixtures::Qwen3AsrFixture& fx, const Frames& mel) {
  const auto& s = fx.spec;
  const int W2 = 2 * s.n_window, M = s.num_mels, C = s.downsample_hidden, D = s.d_model;
  const int nf = static_cast<int>(mel.size()), n_chunks = (nf + W2 - 1) / W2;
  auto halve = [](int x) { return (x + 1) / 2; };
  // image[c][f][t]
  using Image = std::vector<std::vector<Vec>>;
  auto conv = [&](const Image& in, const std::string& name) {
    const int Cin = static_cast<int>(in.size()), Fi = static_cast<int>(in[0].size()), Ti = static_cast<int>(in[0][0].size());
    const int Fo = halve(Fi), To = halve(Ti);
    const auto& w = W(fx, name + ".weight");
    const auto& b = W(fx, name + ".bias");
    Image out(static_cast<size_t>(C), std::vector<Vec>(static_cast<size_t>(Fo), Vec(static_cast<size_t>(To))));
    for (int co = 0; co < C; ++co)
      for (int fo = 0; fo < Fo; ++fo)
        for (int to = 0; to < To; ++to) {
          double acc = b[co];
          for (int ci = 0; ci < Cin; ++ci)
            for (int kh = 0; kh < 3; ++kh)
              for (int kw = 0; kw < 3; ++kw) {
                const int f = 2 * fo - 1 + kh, t = 2 * to - 1 + kw;
                if (f < 0 || f >= Fi || t < 0 || t >= Ti) continue;
                acc += w[static_cast<size_t>(((co * Cin + ci) * 3 + kh) * 3 + kw)] * in[ci][f][t];
              }
          out[co][fo][to] = gelu(acc);
        }
    return out;
  };
  const int tpc = halve(halve(s.n_window));
  Frames tokens;
  for (int k = 0; k < n_chunks; ++k) {
    Image img(1, std::vector<Vec>(static_cast<size_t>(M), Vec(static_cast<size_t>(W2), 0.0)));
    for (int f = 0; f < M; ++f)
      for (int t = 0; t < W2 && k * W2 + t < nf; ++t) img[0][f][t] = mel[k * W2 + t][f];
    Image y = conv(conv(conv(img, "enc.conv.0"), "enc.conv.1"), "enc.conv.2");
    const int M3 = static_cast<int>(y[0].size());
    for (int t = 0; t < tpc; ++t) {
      Vec feat(static_cast<size_t>(C * M3));
      for (int c = 0; c < C; ++c)
        for (int f = 0; f < M3; ++f) feat[c * M3 + f] = y[c][f][t];
      Vec e = linear(W(fx, "enc.conv_out.weight"), feat, C * M3, D);
      const int half = D / 2;
      for (int j = 0; j < half; ++j) {
        const double a = t * std::exp(-j * std::log(10000.0) / (half - 1));
        e[j] += std::sin(a);
        e[half + j] += std::cos(a);
      }
      tokens.push_back(e);
    }
  }
  const int last = nf - (n_chunks - 1) * W2;
  tokens.resize(static_cast<size_t>((n_chunks - 1) * tpc + halve(halve(halve(last)))));
  for (int l = 0; l < s.enc_layers; ++l) tokens = encoder_block(fx, l, tokens, s.enc_heads, true);
  Frames out;
  for (const Vec& t : tokens) {
    Vec y = layer_norm(t, W(fx, "enc.ln_post.weight"), &W(fx, "enc.ln_post.bias"), 1e-5);
    y = linear(W(fx, "enc.proj1.weight"), y, D, D, &W(fx, "enc.proj1.bias"));
    for (double& e : y) e = gelu(e);
    out.push_back(linear(W(fx, "enc.proj2.weight"), y, D, s.lm.hidden, &W(fx, "enc.proj2.bias")));
  }
  return out;
}

Frames conv1d3(const std::vector<float>& w, const std::vector<float>& b, const Frames& x, int cout, int stride) {
  const int T = static_cast<int>(x.size()), cin = static_cast<int>(x[0].size());
  const int To = (T + 2 - 3) / stride + 1;
  Frames y(static_cast<size_t>(To), Vec(static_cast<size_t>(cout)));
  for (int t = 0; t < To; ++t)
    for (int co = 0; co < cout; ++co) {
      double acc = b[static_cast<size_t>(co)];
      for (int kk = 0; kk < 3; ++kk) {
        const int ti = t * stride - 1 + kk;
        if (ti < 0 || ti >= T) continue;
        for (int ci = 0; ci < cin; ++ci) acc += w[static_cast<size_t>((co * cin + ci) * 3 + kk)] * x[ti][ci];
      }
      y[t][co] = acc;
    }
  return y;
}

Frames voxtral_encode(const fixtures::VoxtralFixture& fx, const Frames& window) {
  const auto& s = fx.spec;
  const int D = s.d_model, k = s.downsample, h = s.lm.hidden;
  Frames x = conv1d3(W(fx, "enc.conv.0.weight"), W(fx, "enc.conv.0.bias"), window, D, 1);
  for (Vec& r : x)
    for (double& e : r) e = gelu(e);
  x = conv1d3(W(fx, "enc.conv.1.weight"), W(fx, "enc.conv.1.bias"), x, D, 2);
  const auto& pos = W(fx, "enc.pos_emb.weight");
  for (size_t t = 0; t < x.size(); ++t)
    for (int c = 0; c < D; ++c) x[t][c] = gelu(x[t][c]) + pos[t * D + c];
  for (int l = 0; l < s.enc_layers; ++l) x = encoder_block(fx, l, x, s.enc_heads, false);
  for (Vec& r : x) r = layer_norm(r, W(fx, "enc.ln_post.weight"), &W(fx, "enc.ln_post.bias"), 1e-5);
  Frames out;
  for (size_t t = 0; t + k <= x.size(); t += static_cast<size_t>(k)) {
    Vec stacked;
    for (int j = 0; j < k; ++j) stacked.insert(stacked.end(), x[t + j].begin(), x[t + j].end());
    Vec y = linear(W(fx, "proj.linear_1.weight"), stacked, D * k, h);
    for (double& e : y) e = gelu(e);
    out.push_back(linear(W(fx, "proj.linear_2.weight"), y, h, h));
  }
  return out;
}

Frames moss_encode(const fixtures::MossFixture& fx, const std::vector<Frames>& windows, const std::vector<int>& keep) {
  const auto& s = fx.spec;
  const int D = s.d_model, k = s.merge, H = s.lm.hidden;
  Frames cols;
  for (size_t w = 0; w < windows.size(); ++w) {
    Frames x = conv1d3(W(fx, "enc.conv.0.weight"), W(fx, "enc.conv.0.bias"), windows[w], D, 1);
    for (Vec& r : x)
      for (double& e : r) e = gelu(e);
    x = conv1d3(W(fx, "enc.conv.1.weight"), W(fx, "enc.conv.1.bias"), x, D, 2);
    const auto& pos = W(fx, "enc.pos_emb.weight");
    for (size_t t = 0; t < x.size(); ++t)
      for (int c = 0; c < D; ++c) x[t][c] = gelu(x[t][c]) + pos[t * D + c];
    for (int l = 0; l < s.enc_layers; ++l) x = encoder_block(fx, l, x, s.enc_heads, false);
    for (int t = 0; t < keep[w] * k; ++t)
      cols.push_back(layer_norm(x[t], W(fx, "enc.final_norm.weight"), &W(fx, "enc.final_norm.bias"), 1e-5));
  }
  Frames out;
  for (size_t t = 0; t + k <= cols.size(); t += static_cast<size_t>(k)) {
    Vec stacked;
    for (int j = 0; j < k; ++j) stacked.insert(stacked.end(), cols[t + j].begin(), cols[t + j].end());
    Vec y = linear(W(fx, "adaptor.fc1.weight"), stacked, D * k, H, &W(fx, "adaptor.fc1.bias"));
    for (double& e : y) e = silu(e);
    y = linear(W(fx, "adaptor.fc2.weight"), y, H, H, &W(fx, "adaptor.fc2.bias"));
    out.push_back(layer_norm(y, W(fx, "adaptor.norm_out.weight"), &W(fx, "adaptor.norm_out.bias"), s.lm.rms_eps));
  }
  return out;
}

Frames voxtral_realtime_encode(const fixtures::VoxtralRealtimeFixture& fx, const Frames& mel) {
  const auto& s = fx.spec;
  const int d = s.d_model, M = s.num_mels, H = s.enc_heads, hd = s.enc_head_dim, Q = H * hd, F = s.ffn_dim;
  const int n = static_cast<int>(mel.size()), T = (n - 2) / 2 + 1, k = s.downsample, h = s.lm.hidden;
  auto causal = [&](const std::string& name, const Frames& x, int cin, int stride, int left, int count) {
    const auto& w = W(fx, name + ".weight");
    const auto& b = W(fx, name + ".bias");
    Frames y(static_cast<size_t>(count), Vec(static_cast<size_t>(d)));
    for (int t = 0; t < count; ++t)
      for (int co = 0; co < d; ++co) {
        double acc = b[co];
        for (int kk = 0; kk < 3; ++kk) {
          const int ti = t * stride + kk - left;
          if (ti < 0 || ti >= static_cast<int>(x.size())) continue;
          for (int ci = 0; ci < cin; ++ci) acc += w[static_cast<size_t>((co * cin + ci) * 3 + kk)] * x[ti][ci];
        }
        y[t][co] = gelu(acc);
      }
    return y;
  };
  Frames x = causal("enc.conv.1", causal("enc.conv.0", mel, M, 1, 2, n), d, 2, 1, T);
  for (int l = 0; l < s.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    Frames q(T), kk(T), v(T);
    for (int t = 0; t < T; ++t) {
      const Vec y = rms_norm(x[t], &W(fx, p + "norm_attn.weight"), 1e-5);
      q[t] = linear(W(fx, p + "attn.q.weight"), y, d, Q, &W(fx, p + "attn.q.bias"));
      kk[t] = linear(W(fx, p + "attn.k.weight"), y, d, Q);
      v[t] = linear(W(fx, p + "attn.v.weight"), y, d, Q, &W(fx, p + "attn.v.bias"));
      for (int hh = 0; hh < H; ++hh) {
        rope(q[t].data() + hh * hd, hd, t, 1e6);
        rope(kk[t].data() + hh * hd, hd, t, 1e6);
      }
    }
    for (int t = 0; t < T; ++t) {
      Vec a(static_cast<size_t>(Q), 0.0);
      for (int hh = 0; hh < H; ++hh) {
        const int j0 = std::max(0, t - s.enc_sliding_window + 1);
        Vec sc;
        for (int j = j0; j <= t; ++j) {
          double dot = 0;
          for (int c = 0; c < hd; ++c) dot += q[t][hh * hd + c] * kk[j][hh * hd + c];
          sc.push_back(dot / std::sqrt(static_cast<double>(hd)));
        }
        softmax(sc);
        for (int j = j0; j <= t; ++j)
          for (int c = 0; c < hd; ++c) a[hh * hd + c] += sc[j - j0] * v[j][hh * hd + c];
      }
      const Vec o = linear(W(fx, p + "attn.out.weight"), a, Q, d, &W(fx, p + "attn.out.bias"));
      for (int c = 0; c < d; ++c) x[t][c] += o[c];
      const Vec y = rms_norm(x[t], &W(fx, p + "norm_ffn.weight"), 1e-5);
      const Vec g = linear(W(fx, p + "ffn.gate.weight"), y, d, F), u = linear(W(fx, p + "ffn.up.weight"), y, d, F);
      Vec m(static_cast<size_t>(F));
      for (int i = 0; i < F; ++i) m[i] = silu(g[i]) * u[i];
      const Vec dn = linear(W(fx, p + "ffn.down.weight"), m, F, d, &W(fx, p + "ffn.down.bias"));
      for (int c = 0; c < d; ++c) x[t][c] += dn[c];
    }
  }
  Frames out;
  for (int t = 0; t + k <= T; t += k) {
    Vec stacked;
    for (int j = 0; j < k; ++j) {
      const Vec y = rms_norm(x[t + j], &W(fx, "enc.final_norm.weight"), 1e-5);
      stacked.insert(stacked.end(), y.begin(), y.end());
    }
    Vec y = linear(W(fx, "proj.linear_1.weight"), stacked, d * k, h);
    for (double& e : y) e = gelu(e);
    out.push_back(linear(W(fx, "proj.linear_2.weight"), y, h, h));
  }
  return out;
}

std::vector<std::vector<float>> voxtral_realtime_ffn_norms(const fixtures::VoxtralRealtimeFixture& fx, int delay) {
  const int h = fx.spec.lm.hidden, A = fx.spec.ada_hidden;
  const auto& inv = W(fx, "dec.time_embed.inv_freq");
  Vec e(static_cast<size_t>(h));
  for (int i = 0; i < h / 2; ++i) {
    e[i] = std::cos(delay * double(inv[i]));
    e[h / 2 + i] = std::sin(delay * double(inv[i]));
  }
  std::vector<std::vector<float>> out;
  for (int l = 0; l < fx.spec.lm.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    Vec a = linear(W(fx, p + "ada.linear_1.weight"), e, h, A);
    for (double& v : a) v = gelu(v);
    a = linear(W(fx, p + "ada.linear_2.weight"), a, A, h);
    const auto& norm = W(fx, p + "norm_ffn.weight");
    std::vector<float> scale(static_cast<size_t>(h));
    for (int c = 0; c < h; ++c) scale[c] = static_cast<float>((1.0 + a[c]) * norm[c]);
    out.push_back(scale);
  }
  return out;
}

std::string byte_level_text(const std::vector<std::string>& pieces, const std::vector<int>& ids) {
  std::string out;
  for (int id : ids) {
    std::string p = pieces[static_cast<size_t>(id)];
    for (size_t at; (at = p.find("\xC4\xA0")) != std::string::npos;) p.replace(at, 2, " ");
    for (size_t at; (at = p.find("\xC4\x8A")) != std::string::npos;) p.replace(at, 2, "\n");
    out += p;
  }
  return out;
}

}  // namespace bf::reference::speechlm
