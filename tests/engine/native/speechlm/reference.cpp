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
