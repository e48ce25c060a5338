// Straightforward loops in double precision; clarity over speed. Shapes follow the model's
// definition: a weight stored as ggml [in, out] is out rows of in values.
#include "engine/native/transducer/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bf::reference {
namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;  // [rows][cols]

const fixtures::FixtureTensor& T_(const fixtures::ParakeetFixture& fx, const std::string& n) {
  const auto* t = fx.find(n);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + n);
  return *t;
}

bool has(const fixtures::ParakeetFixture& fx, const std::string& n) { return fx.find(n) != nullptr; }

Vec vec_of(const fixtures::ParakeetFixture& fx, const std::string& n) {
  const auto& t = T_(fx, n);
  return Vec(t.values.begin(), t.values.end());
}

Vec vec_or_zero(const fixtures::ParakeetFixture& fx, const std::string& n, size_t len) {
  return has(fx, n) ? vec_of(fx, n) : Vec(len, 0.0);
}

// ggml [in, out] -> out rows of in.
Mat mat_of(const fixtures::ParakeetFixture& fx, const std::string& n) {
  const auto& t = T_(fx, n);
  // A [1, in, out] weight (the CTC head's 1-wide convolution) is the same matrix.
  const size_t in = static_cast<size_t>(t.ne[0] == 1 && t.ne.size() == 3 ? t.ne[1] : t.ne[0]);
  const size_t out = t.values.size() / in;
  Mat m(out, Vec(in));
  for (size_t r = 0; r < out; ++r)
    for (size_t c = 0; c < in; ++c) m[r][c] = t.values[r * in + c];
  return m;
}

Vec affine(const Mat& W, const Vec& x, const Vec& b) {
  Vec y(W.size());
  for (size_t r = 0; r < W.size(); ++r) {
    double s = b.empty() ? 0.0 : b[r];
    for (size_t c = 0; c < x.size(); ++c) s += W[r][c] * x[c];
    y[r] = s;
  }
  return y;
}

Vec layer_norm(const Vec& x, const Vec& w, const Vec& b) {
  double mean = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double var = 0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A [C][H][W] image (H = time, W = frequency).
using Image = std::vector<Mat>;

Image conv2d_s2(const Image& in, const fixtures::FixtureTensor& k, const Vec& bias, bool depthwise, bool causal) {
  const int C_in = static_cast<int>(in.size());
  const int H = static_cast<int>(in[0].size()), W = static_cast<int>(in[0][0].size());
  const int C_out = static_cast<int>(k.ne[3]);
  // Non-causal: pad 1 on each side; causal: 2 before, 1 after.
  const int pb = causal ? 2 : 1, pa = 1;
  const int OH = (H + pb + pa - 3) / 2 + 1, OW = (W + pb + pa - 3) / 2 + 1;
  Image out(static_cast<size_t>(C_out), Mat(static_cast<size_t>(OH), Vec(static_cast<size_t>(OW), 0.0)));
  for (int co = 0; co < C_out; ++co)
    for (int oy = 0; oy < OH; ++oy)
      for (int ox = 0; ox < OW; ++ox) {
        double s = bias[static_cast<size_t>(co)];
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            int y = oy * 2 + ky - pb, x = ox * 2 + kx - pb;
            if (y < 0 || y >= H || x < 0 || x >= W) continue;
            double wv = k.values[static_cast<size_t>((co * 3 + ky) * 3 + kx)];
            int ci = depthwise ? co : 0;
            (void)C_in;
            s += wv * in[static_cast<size_t>(ci)][static_cast<size_t>(y)][static_cast<size_t>(x)];
          }
        out[static_cast<size_t>(co)][static_cast<size_t>(oy)][static_cast<size_t>(ox)] = s;
      }
  return out;
}

Image pointwise(const Image& in, const fixtures::FixtureTensor& k, const Vec& bias) {
  const size_t C = in.size();
  Image out(C, Mat(in[0].size(), Vec(in[0][0].size(), 0.0)));
  for (size_t co = 0; co < C; ++co)
    for (size_t y = 0; y < in[0].size(); ++y)
      for (size_t x = 0; x < in[0][0].size(); ++x) {
        double s = bias[co];
        for (size_t ci = 0; ci < C; ++ci) s += k.values[co * C + ci] * in[ci][y][x];
        out[co][y][x] = s;
      }
  return out;
}

void relu(Image& im) {
  for (auto& m : im)
    for (auto& r : m)
      for (auto& v : r) v = std::max(v, 0.0);
}

// Sinusoidal relative positions from +(L-1)/2... : row i holds position c - i.
Vec position(double p, int d) {
  Vec e(static_cast<size_t>(d));
  for (int j = 0; j < d / 2; ++j) {
    double freq = std::exp(-std::log(10000.0) * 2.0 * j / d);
    e[static_cast<size_t>(2 * j)] = std::sin(p * freq);
    e[static_cast<size_t>(2 * j + 1)] = std::cos(p * freq);
  }
  return e;
}

struct Ctx {
  int left = -1, right = -1;
  bool chunked = false;
};

bool allowed(int i, int j, const Ctx& c) {
  if (c.chunked) {
    // Without a right context there is no chunk size: the utterance is one chunk.
    if (c.right < 0) return true;
    int S = c.right + 1;
    int chunk = i / S;
    // A negative left context leaves the chunks before unlimited.
    if (c.left < 0) return j < (chunk + 1) * S;
    int B = c.left / S;
    return j >= std::max(chunk - B, 0) * S && j < (chunk + 1) * S;
  }
  // A window applies only when both sides are limited.
  if (c.left < 0 || c.right < 0) return true;
  return j >= i - c.left && j <= i + c.right;
}

Mat attention(const fixtures::ParakeetFixture& fx, const std::string& p, const Mat& x, const Ctx& ctx) {
  const auto& s = fx.spec;
  const int T = static_cast<int>(x.size()), d = s.d_model, H = s.n_heads, dk = d / H;
  Mat Wq = mat_of(fx, p + "attn.linear_q.weight"), Wk = mat_of(fx, p + "attn.linear_k.weight"),
      Wv = mat_of(fx, p + "attn.linear_v.weight"), Wo = mat_of(fx, p + "attn.linear_out.weight"),
      Wp = mat_of(fx, p + "attn.linear_pos.weight");
  Vec bq = vec_or_zero(fx, p + "attn.linear_q.bias", d), bk = vec_or_zero(fx, p + "attn.linear_k.bias", d),
      bv = vec_or_zero(fx, p + "attn.linear_v.bias", d), bo = vec_or_zero(fx, p + "attn.linear_out.bias", d);
  Vec u = vec_of(fx, p + "attn.pos_bias_u"), v = vec_of(fx, p + "attn.pos_bias_v");
  Mat q(T), k(T), val(T);
  for (int t = 0; t < T; ++t) {
    q[static_cast<size_t>(t)] = affine(Wq, x[static_cast<size_t>(t)], bq);
    k[static_cast<size_t>(t)] = affine(Wk, x[static_cast<size_t>(t)], bk);
    val[static_cast<size_t>(t)] = affine(Wv, x[static_cast<size_t>(t)], bv);
  }
  // Projected relative position for offset i - j, computed on demand.
  std::vector<Vec> pos(static_cast<size_t>(2 * T - 1));
  for (int r = 0; r < 2 * T - 1; ++r) pos[static_cast<size_t>(r)] = affine(Wp, position(T - 1 - r, d), {});
  Mat out(T, Vec(static_cast<size_t>(d), 0.0));
  const double scale = 1.0 / std::sqrt(static_cast<double>(dk));
  for (int h = 0; h < H; ++h) {
    for (int i = 0; i < T; ++i) {
      Vec sc(static_cast<size_t>(T), -std::numeric_limits<double>::infinity());
      double mx = -std::numeric_limits<double>::infinity();
      for (int j = 0; j < T; ++j) {
        if (!allowed(i, j, ctx)) continue;
        const Vec& pr = pos[static_cast<size_t>(T - 1 - (i - j))];
        double ac = 0, bd = 0;
        for (int c = 0; c < dk; ++c) {
          size_t ch = static_cast<size_t>(h * dk + c);
          ac += (q[static_cast<size_t>(i)][ch] + u[ch]) * k[static_cast<size_t>(j)][ch];
          bd += (q[static_cast<size_t>(i)][ch] + v[ch]) * pr[ch];
        }
        sc[static_cast<size_t>(j)] = (ac + bd) * scale;
        mx = std::max(mx, sc[static_cast<size_t>(j)]);
      }
      double sum = 0;
      for (int j = 0; j < T; ++j)
        if (std::isfinite(sc[static_cast<size_t>(j)])) sum += std::exp(sc[static_cast<size_t>(j)] - mx);
      for (int j = 0; j < T; ++j) {
        if (!std::isfinite(sc[static_cast<size_t>(j)])) continue;
        double pj = std::exp(sc[static_cast<size_t>(j)] - mx) / sum;
        for (int c = 0; c < dk; ++c) {
          size_t ch = static_cast<size_t>(h * dk + c);
          out[static_cast<size_t>(i)][ch] += pj * val[static_cast<size_t>(j)][ch];
        }
      }
    }
  }
  for (int t = 0; t < T; ++t) out[static_cast<size_t>(t)] = affine(Wo, out[static_cast<size_t>(t)], bo);
  return out;
}

Mat conv_module(const fixtures::ParakeetFixture& fx, const std::string& p, const Mat& x) {
  const auto& s = fx.spec;
  const int T = static_cast<int>(x.size()), d = s.d_model, K = s.conv_kernel;
  const auto& pw1 = T_(fx, p + "conv.pointwise1.weight");
  const auto& dw = T_(fx, p + "conv.depthwise.weight");
  const auto& pw2 = T_(fx, p + "conv.pointwise2.weight");
  Vec b1 = vec_or_zero(fx, p + "conv.pointwise1.bias", 2 * d), bdw = vec_or_zero(fx, p + "conv.depthwise.bias", d),
      b2 = vec_or_zero(fx, p + "conv.pointwise2.bias", d);
  Mat g(T, Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      double a = b1[static_cast<size_t>(c)], gate = b1[static_cast<size_t>(d + c)];
      for (int i = 0; i < d; ++i) {
        a += pw1.values[static_cast<size_t>(c * d + i)] * x[static_cast<size_t>(t)][static_cast<size_t>(i)];
        gate += pw1.values[static_cast<size_t>((d + c) * d + i)] * x[static_cast<size_t>(t)][static_cast<size_t>(i)];
      }
      g[static_cast<size_t>(t)][static_cast<size_t>(c)] = a * sigm(gate);
    }
  int left = s.conv_context_left, right = s.conv_context_right;
  if (left < 0 || right < 0) left = right = (K - 1) / 2;
  Vec gam = vec_of(fx, p + "conv.bn.weight"), bet = vec_of(fx, p + "conv.bn.bias");
  const bool bn = s.conv_norm == "batch_norm";
  Vec mean = bn ? vec_of(fx, p + "conv.bn.running_mean") : Vec{}, var = bn ? vec_of(fx, p + "conv.bn.running_var") : Vec{};
  Mat y(T, Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      double acc = bdw[static_cast<size_t>(c)];
      for (int k = 0; k < K; ++k) {
        int src = t + k - left;
        if (src < 0 || src >= T) continue;
        acc += dw.values[static_cast<size_t>(c * K + k)] * g[static_cast<size_t>(src)][static_cast<size_t>(c)];
      }
      y[static_cast<size_t>(t)][static_cast<size_t>(c)] = acc;
    }
  (void)right;
  for (int t = 0; t < T; ++t) {
    Vec& r = y[static_cast<size_t>(t)];
    if (bn) {
      for (int c = 0; c < d; ++c) {
        size_t cc = static_cast<size_t>(c);
        r[cc] = (r[cc] - mean[cc]) / std::sqrt(var[cc] + 1e-5) * gam[cc] + bet[cc];
      }
    } else {
      r = layer_norm(r, gam, bet);
    }
    for (auto& v : r) v = silu(v);
  }
  Mat out(T, Vec(static_cast<size_t>(d)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c) {
      double acc = b2[static_cast<size_t>(c)];
      for (int i = 0; i < d; ++i) acc += pw2.values[static_cast<size_t>(c * d + i)] * y[static_cast<size_t>(t)][static_cast<size_t>(i)];
      out[static_cast<size_t>(t)][static_cast<size_t>(c)] = acc;
    }
  return out;
}

Vec feed_forward(const fixtures::ParakeetFixture& fx, const std::string& p, const std::string& ff, const Vec& x) {
  const int d = fx.spec.d_model, f = fx.spec.d_ff;
  Vec h = layer_norm(x, vec_of(fx, p + "norm_" + ff + ".weight"), vec_of(fx, p + "norm_" + ff + ".bias"));
  h = affine(mat_of(fx, p + ff + ".linear1.weight"), h, vec_or_zero(fx, p + ff + ".linear1.bias", f));
  for (auto& v : h) v = silu(v);
  h = affine(mat_of(fx, p + ff + ".linear2.weight"), h, vec_or_zero(fx, p + ff + ".linear2.bias", d));
  Vec y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * h[i];
  return y;
}

int argmax(const Vec& v, size_t from, size_t to) {
  size_t best = from;
  for (size_t i = from + 1; i < to; ++i)
    if (v[i] > v[best]) best = i;
  return static_cast<int>(best - from);
}

double confidence(const Vec& logits, int V) {
  double mx = *std::max_element(logits.begin(), logits.begin() + V);
  double sum = 0;
  for (int i = 0; i < V; ++i) sum += std::exp(logits[static_cast<size_t>(i)] - mx);
  double H = 0;
  for (int i = 0; i < V; ++i) {
    double p = std::exp(logits[static_cast<size_t>(i)] - mx) / sum;
    H -= p * std::log(p + 1e-10);
  }
  return 1.0 - H / std::log(static_cast<double>(V));
}

struct Transducer {
  const fixtures::ParakeetFixture& fx;
  int P, V, Nj;
  Mat embed, Wenc, Wpred, Wout;
  Vec benc, bpred, bout;
  std::vector<Mat> Wx, Wh;
  std::vector<Vec> bl;

  explicit Transducer(const fixtures::ParakeetFixture& f) : fx(f) {
    P = fx.spec.pred_hidden;
    V = static_cast<int>(fx.pieces.size()) + 1;
    embed = mat_of(fx, "pred.embed.weight");
    Wenc = mat_of(fx, "joint.enc.weight");
    Wpred = mat_of(fx, "joint.pred.weight");
    Wout = mat_of(fx, "joint.out.weight");
    benc = vec_of(fx, "joint.enc.bias");
    bpred = vec_of(fx, "joint.pred.bias");
    bout = vec_of(fx, "joint.out.bias");
    Nj = static_cast<int>(Wout.size());
    for (int l = 0; l < fx.spec.pred_layers; ++l) {
      std::string p = "pred.lstm." + std::to_string(l) + ".";
      Wx.push_back(mat_of(fx, p + "Wx"));
      Wh.push_back(mat_of(fx, p + "Wh"));
      bl.push_back(vec_of(fx, p + "bias"));
    }
  }

  // One predictor step; returns the top layer's output and the new state.
  Vec predict(int token, const RnntState& in, RnntState& out) const {
    Vec x = token < 0 ? Vec(static_cast<size_t>(P), 0.0) : embed[static_cast<size_t>(token)];
    out = in;
    for (size_t l = 0; l < Wx.size(); ++l) {
      Vec gx = affine(Wx[l], x, bl[l]);
      Vec gh = affine(Wh[l], in.h[l], {});
      for (int j = 0; j < P; ++j) {
        size_t jj = static_cast<size_t>(j);
        double i = sigm(gx[jj] + gh[jj]), f = sigm(gx[P + jj] + gh[P + jj]);
        double g = std::tanh(gx[2 * P + jj] + gh[2 * P + jj]), o = sigm(gx[3 * P + jj] + gh[3 * P + jj]);
        out.c[l][jj] = f * in.c[l][jj] + i * g;
        out.h[l][jj] = o * std::tanh(out.c[l][jj]);
      }
      x = out.h[l];
    }
    return x;
  }

  Vec joint(const Vec& enc, const Vec& pred) const {
    Vec a = affine(Wenc, enc, benc), b = affine(Wpred, pred, bpred);
    Vec z(a.size());
    const std::string& act = fx.spec.joint_activation;
    for (size_t j = 0; j < z.size(); ++j) {
      double s = a[j] + b[j];
      z[j] = act == "relu" ? std::max(s, 0.0) : act == "sigmoid" ? sigm(s) : std::tanh(s);
    }
    return affine(Wout, z, bout);
  }

  RnntState zero() const {
    RnntState s;
    s.h.assign(Wx.size(), Vec(static_cast<size_t>(P), 0.0));
    s.c = s.h;
    return s;
  }
};

Vec row(const Frames& f, int t) {
  return Vec(f.data.begin() + static_cast<ptrdiff_t>(t) * f.width, f.data.begin() + static_cast<ptrdiff_t>(t + 1) * f.width);
}

int max_symbols_of(const fixtures::ParakeetSpec& s) {
  if (s.head == "rnnt") return 10;
  return s.max_symbols >= 0 ? s.max_symbols : 10;
}

std::vector<Emission> rnnt(const Transducer& td, const Frames& enc, RnntState& st, int offset) {
  std::vector<Emission> out;
  const int V = td.V, blank = V - 1, max_sym = 10;
  int t = 0, symbols = 0;
  RnntState cand;
  Vec pred = td.predict(st.last, st, cand);
  while (t < enc.T) {
    Vec logits = td.joint(row(enc, t), pred);
    int k = argmax(logits, 0, static_cast<size_t>(V));
    if (k == blank) {
      ++t;
      symbols = 0;
      continue;
    }
    out.push_back({k, confidence(logits, V), offset + t, 1});
    st = cand;
    st.last = k;
    pred = td.predict(k, st, cand);
    if (++symbols >= max_sym) {
      symbols = 0;
      ++t;
    }
  }
  return out;
}

}  // namespace

Frames encode(const fixtures::ParakeetFixture& fx, const std::vector<float>& mel, int n, int prompt,
              const SpeakerInputs* sp) {
  const auto& s = fx.spec;
  const bool causal = s.style == "chunked_limited";
  const int d = s.d_model, M = s.num_mels;
  Image im(1, Mat(static_cast<size_t>(n), Vec(static_cast<size_t>(M))));
  for (int m = 0; m < M; ++m)
    for (int t = 0; t < n; ++t) im[0][static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(m) * n + t];
  const std::string pe = "enc.pre_encode.";
  im = conv2d_s2(im, T_(fx, pe + "conv.0.weight"), vec_of(fx, pe + "conv.0.bias"), false, causal);
  relu(im);
  im = conv2d_s2(im, T_(fx, pe + "conv.2.weight"), vec_of(fx, pe + "conv.2.bias"), true, causal);
  im = pointwise(im, T_(fx, pe + "conv.3.weight"), vec_of(fx, pe + "conv.3.bias"));
  relu(im);
  im = conv2d_s2(im, T_(fx, pe + "conv.5.weight"), vec_of(fx, pe + "conv.5.bias"), true, causal);
  im = pointwise(im, T_(fx, pe + "conv.6.weight"), vec_of(fx, pe + "conv.6.bias"));
  relu(im);
  const int C = static_cast<int>(im.size()), T0 = static_cast<int>(im[0].size()), F = static_cast<int>(im[0][0].size());
  Mat Wout = mat_of(fx, pe + "out.weight");
  Vec bout = vec_of(fx, pe + "out.bias");
  Mat x(T0);
  for (int t = 0; t < T0; ++t) {
    Vec flat(static_cast<size_t>(C * F));
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < F; ++f) flat[static_cast<size_t>(c * F + f)] = im[static_cast<size_t>(c)][static_cast<size_t>(t)][static_cast<size_t>(f)];
    x[static_cast<size_t>(t)] = affine(Wout, flat, bout);
    if (s.xscaling)
      for (auto& v : x[static_cast<size_t>(t)]) v *= std::sqrt(static_cast<double>(d));
  }
  if (sp != nullptr && !sp->kept.empty()) {
    Mat kept;
    for (int k : sp->kept) kept.push_back(x[static_cast<size_t>(k)]);
    x = std::move(kept);
  }
  // Speaker kernels. Without speaker inputs each adds its feed-forward of the frame and the
  // background kernel sees a zero input (one constant vector); with them the speaker kernel
  // reads the frame scaled by the speaker's activity, the background kernel the updated frame
  // scaled by the others'.
  auto ff = [&](const std::string& k, const Vec& in) {
    Vec hdn = affine(mat_of(fx, k + "0.weight"), in, vec_of(fx, k + "0.bias"));
    for (auto& v : hdn) v = std::max(v, 0.0);
    return affine(mat_of(fx, k + "3.weight"), hdn, vec_of(fx, k + "3.bias"));
  };
  for (int layer : s.spk_layers) {
    if (layer != 0) continue;
    const std::string k = "enc.spk_kernel." + std::to_string(layer) + ".";
    const std::string bk = "enc.bg_spk_kernel." + std::to_string(layer) + ".";
    for (size_t t = 0; t < x.size(); ++t) {
      Vec& r = x[t];
      Vec in = r;
      if (sp != nullptr)
        for (auto& v : in) v *= sp->speaker[t];
      Vec add = ff(k, in);
      for (size_t c = 0; c < r.size(); ++c) r[c] += add[c];
      if (!s.add_bg_spk) continue;
      Vec bin(r.size(), 0.0);
      if (sp != nullptr)
        for (size_t c = 0; c < r.size(); ++c) bin[c] = r[c] * sp->background[t];
      Vec bg = ff(bk, bin);
      for (size_t c = 0; c < r.size(); ++c) r[c] += bg[c];
    }
  }
  const int T = static_cast<int>(x.size());
  Ctx ctx{s.att_left, s.att_right, s.style == "chunked_limited"};
  for (int l = 0; l < s.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (auto& r : x) r = feed_forward(fx, p, "ff1", r);
    Mat h(x.size());
    for (size_t t = 0; t < x.size(); ++t)
      h[t] = layer_norm(x[t], vec_of(fx, p + "norm_attn.weight"), vec_of(fx, p + "norm_attn.bias"));
    Mat a = attention(fx, p, h, ctx);
    for (size_t t = 0; t < x.size(); ++t)
      for (int c = 0; c < d; ++c) x[t][static_cast<size_t>(c)] += a[t][static_cast<size_t>(c)];
    for (size_t t = 0; t < x.size(); ++t)
      h[t] = layer_norm(x[t], vec_of(fx, p + "norm_conv.weight"), vec_of(fx, p + "norm_conv.bias"));
    Mat cv = conv_module(fx, p, h);
    for (size_t t = 0; t < x.size(); ++t)
      for (int c = 0; c < d; ++c) x[t][static_cast<size_t>(c)] += cv[t][static_cast<size_t>(c)];
    for (auto& r : x) {
      r = feed_forward(fx, p, "ff2", r);
      r = layer_norm(r, vec_of(fx, p + "norm_out.weight"), vec_of(fx, p + "norm_out.bias"));
    }
  }
  if (prompt >= 0 && has(fx, "prompt.mlp.0.weight")) {
    Mat W0 = mat_of(fx, "prompt.mlp.0.weight"), W2 = mat_of(fx, "prompt.mlp.2.weight");
    Vec b0 = vec_of(fx, "prompt.mlp.0.bias"), b2 = vec_of(fx, "prompt.mlp.2.bias");
    for (auto& r : x) {
      Vec in = r;
      for (int i = 0; i < s.num_prompts; ++i) in.push_back(i == prompt ? 1.0 : 0.0);
      Vec hdn = affine(W0, in, b0);
      for (auto& v : hdn) v = std::max(v, 0.0);
      r = affine(W2, hdn, b2);
    }
  }
  Frames out;
  out.T = T;
  out.width = d;
  for (const auto& r : x) out.data.insert(out.data.end(), r.begin(), r.end());
  return out;
}

std::vector<Emission> decode(const fixtures::ParakeetFixture& fx, const Frames& enc) {
  const auto& s = fx.spec;
  std::vector<Emission> out;
  if (s.head == "ctc") {
    Mat W = mat_of(fx, "head.ctc.weight");
    Vec b = vec_of(fx, "head.ctc.bias");
    const int N = static_cast<int>(W.size()), blank = N - 1;
    int prev = -1;
    for (int t = 0; t < enc.T; ++t) {
      Vec lg = affine(W, row(enc, t), b);
      double mx = *std::max_element(lg.begin(), lg.end()), sum = 0;
      for (double v : lg) sum += std::exp(v - mx);
      int k = argmax(lg, 0, lg.size());
      if (k != prev && k != blank) out.push_back({k, std::exp(lg[static_cast<size_t>(k)] - mx) / sum, t, 1});
      prev = k;
    }
    return out;
  }
  Transducer td(fx);
  if (s.head == "rnnt") {
    RnntState st = td.zero();
    return rnnt(td, enc, st, 0);
  }
  const int V = td.V, blank = V - 1, max_sym = max_symbols_of(s);
  const int n_dur = static_cast<int>(s.durations.size());
  RnntState st = td.zero(), cand;
  int t = 0, symbols = 0, last = -1;
  Vec pred = td.predict(last, st, cand);
  int guard = 0;
  while (t < enc.T && guard++ < 100000) {
    Vec logits = td.joint(row(enc, t), pred);
    int k = argmax(logits, 0, static_cast<size_t>(V));
    int dur = n_dur >= 2 ? s.durations[static_cast<size_t>(argmax(logits, static_cast<size_t>(V), logits.size()))] : s.durations[0];
    if (k != blank) {
      out.push_back({k, confidence(logits, V), t, dur});
      st = cand;
      last = k;
      pred = td.predict(last, st, cand);
    }
    t += dur;
    if (dur > 0) {
      symbols = 0;
    } else if (++symbols >= max_sym) {
      symbols = 0;
      ++t;
    }
  }
  return out;
}

std::vector<Emission> decode_rnnt_chunk(const fixtures::ParakeetFixture& fx, const Frames& enc, RnntState& st,
                                        int frame_offset) {
  Transducer td(fx);
  if (st.h.empty()) {
    int last = st.last;
    st = td.zero();
    st.last = last;
  }
  return rnnt(td, enc, st, frame_offset);
}

}  // namespace bf::reference
