// The fallback network's loader and greedy decoder. Working buffers are local to each call, so
// concurrent calls need no lock.
#include "read/engine/g2p/bart.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "read/engine/g2p/npy.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

constexpr std::size_t D = 128;
constexpr const char* T = "brook_fen_read::g2p";

using Arrays = std::map<std::string, NpyArray, std::less<>>;

std::expected<NpyArray, std::string> take(Arrays& a, const std::string& name) {
  auto it = a.find(name);
  if (it == a.end()) return std::unexpected(fmt::format("g2p fallback: no {}", name));
  return it->second;
}

std::expected<BartG2p::Norm, std::string> norm(Arrays& a, const std::string& n) {
  auto w = take(a, n + ".weight");
  if (!w) return std::unexpected(w.error());
  auto b = take(a, n + ".bias");
  if (!b) return std::unexpected(b.error());
  return BartG2p::Norm{std::move(w->data), std::move(b->data)};
}

std::expected<BartG2p::Linear, std::string> linear(Arrays& a, const std::string& n) {
  auto w = take(a, n + ".weight");
  if (!w) return std::unexpected(w.error());
  auto b = take(a, n + ".bias");
  if (!b) return std::unexpected(b.error());
  if (w->shape.size() < 2) return std::unexpected(fmt::format("g2p fallback: {} is not a matrix", n));
  BartG2p::Linear l;
  l.in = static_cast<std::size_t>(w->shape[1]);
  l.out = static_cast<std::size_t>(w->shape[0]);
  l.w = std::move(w->data);
  l.b = std::move(b->data);
  return l;
}

std::expected<BartG2p::Attention, std::string> attention(Arrays& a, const std::string& n) {
  BartG2p::Attention at;
  for (auto [field, suffix] : {std::pair{&at.q, ".q_proj"}, {&at.k, ".k_proj"}, {&at.v, ".v_proj"}, {&at.o, ".out_proj"}}) {
    auto l = linear(a, n + suffix);
    if (!l) return std::unexpected(l.error());
    *field = std::move(*l);
  }
  return at;
}

std::expected<BartG2p::FeedForward, std::string> feed_forward(Arrays& a, const std::string& n) {
  auto f1 = linear(a, n + ".fc1");
  if (!f1) return std::unexpected(f1.error());
  auto f2 = linear(a, n + ".fc2");
  if (!f2) return std::unexpected(f2.error());
  return BartG2p::FeedForward{std::move(*f1), std::move(*f2)};
}

using Vec = std::vector<float>;

Vec layer_norm(const BartG2p::Norm& p, const Vec& x) {
  const std::size_t n = x.size();
  float m = 0;
  for (float v : x) m += v;
  m /= static_cast<float>(n);
  float var = 0;
  for (float v : x) var += (v - m) * (v - m);
  var /= static_cast<float>(n);
  const std::size_t out = std::min({n, p.w.size(), p.b.size()});
  Vec y(out);
  const float inv = 1.0f / std::sqrt(var + 0.00001f);
  for (std::size_t i = 0; i < out; ++i) y[i] = p.b[i] + p.w[i] * (x[i] - m) * inv;
  return y;
}

Vec run_linear(const BartG2p::Linear& l, const Vec& x) {
  const std::size_t rows = std::min(l.out, l.b.size());
  Vec y(rows);
  const std::size_t k = std::min(l.in, x.size());
  for (std::size_t i = 0; i < rows; ++i) {
    float s = l.b[i];
    const float* w = l.w.data() + i * l.in;
    for (std::size_t d = 0; d < k; ++d) s += w[d] * x[d];
    y[i] = s;
  }
  return y;
}

double erfc_approx(double z) {
  const double t = 1.0 / (1.0 + 0.5 * std::fabs(z));
  return t * std::exp(-z * z - 1.26551223 +
                      t * (1.00002368 +
                           t * (0.37409196 +
                                t * (0.09678418 +
                                     t * (-0.18628806 +
                                          t * (0.27886807 +
                                               t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277)))))))));
}

float gelu(float xf) {
  const double x = xf;
  const double z = x / std::sqrt(2.0);
  const double erf = z >= 0 ? 1.0 - erfc_approx(std::fabs(z)) : erfc_approx(std::fabs(z)) - 1.0;
  return static_cast<float>(x * 0.5 * (1.0 + erf));
}

Vec ff(const BartG2p::FeedForward& f, const Vec& x) {
  Vec h = run_linear(f.fc1, x);
  for (auto& v : h) v = gelu(v);
  return run_linear(f.fc2, h);
}

Vec attend(const BartG2p::Attention& a, const Vec& x, const std::vector<Vec>& K, const std::vector<Vec>& V) {
  Vec q = run_linear(a.q, x);
  for (auto& v : q) v *= 0.088388346f;
  Vec c(D, 0.0f);
  if (!K.empty()) {
    std::vector<float> s(K.size());
    float M = -INFINITY;
    for (std::size_t j = 0; j < K.size(); ++j) {
      float dot = 0;
      for (std::size_t d = 0; d < std::min(q.size(), K[j].size()); ++d) dot += q[d] * K[j][d];
      s[j] = dot;
      M = std::max(M, dot);
    }
    float Z = 0;
    for (auto& v : s) {
      v = std::exp(v - M);
      Z += v;
    }
    for (std::size_t j = 0; j < K.size(); ++j)
      for (std::size_t d = 0; d < std::min(D, V[j].size()); ++d) c[d] += s[j] / Z * V[j][d];
  }
  return run_linear(a.o, c);
}

Vec add(const Vec& a, const Vec& b) {
  Vec r(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] + b[i];
  return r;
}

char32_t to_char(float f) {
  if (!(f >= 0) || f > 1114111.0f) return U'_';
  const auto c = static_cast<char32_t>(f);
  if (c >= 0xD800 && c <= 0xDFFF) return U'_';
  return c;
}

}  // namespace

std::string fold_accents(std::string_view text) {
  static const std::pair<std::u32string_view, char32_t> table[] = {
      {U"ÀÁÂÃÄÅĀ", U'A'}, {U"Ç", U'C'}, {U"ÈÉÊËĒ", U'E'}, {U"ÌÍÎÏĪ", U'I'}, {U"Ñ", U'N'}, {U"ÒÓÔÕÖØŌ", U'O'},
      {U"ÙÚÛÜŪ", U'U'},   {U"Ý", U'Y'}, {U"àáâãäåā", U'a'}, {U"ç", U'c'}, {U"èéêëē", U'e'}, {U"ìíîïī", U'i'},
      {U"ñ", U'n'},       {U"òóôõöøō", U'o'}, {U"ùúûüū", U'u'}, {U"ýÿ", U'y'}, {U"\u2018\u2019", U'\''}};
  std::string out;
  for (char32_t c : uni::decode(text)) {
    for (const auto& [set, to] : table)
      if (set.find(c) != std::u32string_view::npos) {
        c = to;
        break;
      }
    uni::append(out, c);
  }
  return out;
}

std::expected<BartG2p, std::string> BartG2p::from_archive(std::string_view zip_bytes) {
  auto zip = ZipArchive::open_memory(zip_bytes);
  if (!zip) return std::unexpected(zip.error());
  Arrays arrays;
  for (const auto& [name, data] : zip->entries()) {
    auto a = read_npy_f32(data);
    if (!a) return std::unexpected(fmt::format("{}: {}", name, a.error()));
    std::string key = name;
    if (key.ends_with(".npy")) key.resize(key.size() - 4);
    arrays.emplace(std::move(key), std::move(*a));
  }
  BartG2p g;
  auto gc = take(arrays, "grapheme_chars");
  if (!gc) return std::unexpected(gc.error());
  auto pc = take(arrays, "phoneme_chars");
  if (!pc) return std::unexpected(pc.error());
  auto shared = take(arrays, "model.shared.weight");
  if (!shared) return std::unexpected(shared.error());
  auto flb = take(arrays, "final_logits_bias");
  if (!flb) return std::unexpected(flb.error());
  auto ep = take(arrays, "model.encoder.embed_positions.weight");
  if (!ep) return std::unexpected(ep.error());
  auto dp = take(arrays, "model.decoder.embed_positions.weight");
  if (!dp) return std::unexpected(dp.error());
  // The width is fixed by the code; a table of another width is refused, never read past.
  if (shared->data.size() % D || ep->data.size() % D || dp->data.size() % D)
    return std::unexpected(std::string("g2p fallback: embeddings are not 128 wide"));
#define BF_TAKE(field, expr)                      \
  {                                               \
    auto r = (expr);                              \
    if (!r) return std::unexpected(r.error());    \
    g.field = std::move(*r);                      \
  }
  BF_TAKE(enc_ln_emb_, norm(arrays, "model.encoder.layernorm_embedding"));
  BF_TAKE(dec_ln_emb_, norm(arrays, "model.decoder.layernorm_embedding"));
  BF_TAKE(enc_self_, attention(arrays, "model.encoder.layers.0.self_attn"));
  BF_TAKE(enc_self_ln_, norm(arrays, "model.encoder.layers.0.self_attn_layer_norm"));
  BF_TAKE(enc_ff_, feed_forward(arrays, "model.encoder.layers.0"));
  BF_TAKE(enc_final_ln_, norm(arrays, "model.encoder.layers.0.final_layer_norm"));
  BF_TAKE(dec_self_, attention(arrays, "model.decoder.layers.0.self_attn"));
  BF_TAKE(dec_self_ln_, norm(arrays, "model.decoder.layers.0.self_attn_layer_norm"));
  BF_TAKE(dec_cross_, attention(arrays, "model.decoder.layers.0.encoder_attn"));
  BF_TAKE(dec_cross_ln_, norm(arrays, "model.decoder.layers.0.encoder_attn_layer_norm"));
  BF_TAKE(dec_ff_, feed_forward(arrays, "model.decoder.layers.0"));
  BF_TAKE(dec_final_ln_, norm(arrays, "model.decoder.layers.0.final_layer_norm"));
#undef BF_TAKE
  // Every linear layer's weight must hold rows × inputs values.
  for (const Linear* l : {&g.enc_self_.q, &g.enc_self_.k, &g.enc_self_.v, &g.enc_self_.o, &g.enc_ff_.fc1, &g.enc_ff_.fc2,
                          &g.dec_self_.q, &g.dec_self_.k, &g.dec_self_.v, &g.dec_self_.o, &g.dec_cross_.q, &g.dec_cross_.k,
                          &g.dec_cross_.v, &g.dec_cross_.o, &g.dec_ff_.fc1, &g.dec_ff_.fc2})
    if (l->w.size() != l->in * l->out) return std::unexpected(std::string("g2p fallback: a weight has the wrong size"));
  for (float f : gc->data) g.grapheme_chars_.push_back(to_char(f));
  for (float f : pc->data) g.phoneme_chars_.push_back(to_char(f));
  for (std::size_t i = 4; i < g.grapheme_chars_.size(); ++i) g.grapheme_index_.emplace(g.grapheme_chars_[i], static_cast<std::int64_t>(i));
  g.vocab_ = shared->data.size() / D;
  g.shared_ = std::move(shared->data);
  g.final_logits_bias_ = std::move(flb->data);
  g.enc_pos_rows_ = ep->data.size() / D;
  g.dec_pos_rows_ = dp->data.size() / D;
  g.enc_pos_ = std::move(ep->data);
  g.dec_pos_ = std::move(dp->data);
  return g;
}

std::optional<std::string> BartG2p::predict(const BartG2p* net, std::string_view word) {
  if (!net) return std::nullopt;
  const std::u32string w = uni::decode(fold_accents(word));
  if (w.empty()) return std::nullopt;
  bool letter = false;
  for (char32_t c : w) {
    const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    letter |= ascii_letter;
    if (!(ascii_letter || c == U'\'' || c == U'-' || c == U'.')) return std::nullopt;
  }
  if (!letter) return std::nullopt;
  std::vector<std::int64_t> ids{1};
  for (char32_t c : w) {
    const char32_t l = (c >= U'A' && c <= U'Z') ? c + 32 : c;
    auto it = net->grapheme_index_.find(l);
    ids.push_back(it == net->grapheme_index_.end() ? 3 : it->second);
  }
  if (ids.size() > 63) return std::nullopt;  // 62 characters at most
  ids.push_back(2);
  const auto& g = *net;
  auto embed = [&](std::int64_t t, const std::vector<float>& pos, std::size_t rows, std::size_t p) {
    Vec e(D, 0.0f);
    const auto tt = static_cast<std::size_t>(t);
    for (std::size_t d = 0; d < D; ++d) {
      const float a = tt < g.vocab_ ? g.shared_[tt * D + d] : 0.0f;
      const float b = p + 2 < rows ? pos[(p + 2) * D + d] : 0.0f;
      e[d] = a + b;
    }
    return e;
  };
  // Encoder.
  std::vector<Vec> e, K, V;
  for (std::size_t p = 0; p < ids.size(); ++p) e.push_back(layer_norm(g.enc_ln_emb_, embed(ids[p], g.enc_pos_, g.enc_pos_rows_, p)));
  for (const auto& x : e) {
    K.push_back(run_linear(g.enc_self_.k, x));
    V.push_back(run_linear(g.enc_self_.v, x));
  }
  std::vector<Vec> enc;
  for (const auto& x : e) {
    Vec h = layer_norm(g.enc_self_ln_, add(x, attend(g.enc_self_, x, K, V)));
    enc.push_back(layer_norm(g.enc_final_ln_, add(h, ff(g.enc_ff_, h))));
  }
  std::vector<Vec> CK, CV;
  for (const auto& x : enc) {
    CK.push_back(run_linear(g.dec_cross_.k, x));
    CV.push_back(run_linear(g.dec_cross_.v, x));
  }
  // Decoder, greedy with a self-attention cache.
  std::vector<std::int64_t> out{1};
  std::vector<Vec> SK, SV;
  const std::size_t scored = std::min(g.vocab_, g.final_logits_bias_.size());
  while (out.size() < 64) {
    const std::size_t p = out.size() - 1;
    Vec d = layer_norm(g.dec_ln_emb_, embed(out.back(), g.dec_pos_, g.dec_pos_rows_, p));
    SK.push_back(run_linear(g.dec_self_.k, d));
    SV.push_back(run_linear(g.dec_self_.v, d));
    Vec h1 = layer_norm(g.dec_self_ln_, add(d, attend(g.dec_self_, d, SK, SV)));
    Vec h2 = layer_norm(g.dec_cross_ln_, add(h1, attend(g.dec_cross_, h1, CK, CV)));
    Vec h3 = layer_norm(g.dec_final_ln_, add(h2, ff(g.dec_ff_, h2)));
    std::int64_t best = 0;
    float best_s = -INFINITY;
    for (std::size_t v = 0; v < scored; ++v) {
      float s = g.final_logits_bias_[v];
      for (std::size_t k = 0; k < std::min(D, h3.size()); ++k) s += h3[k] * g.shared_[v * D + k];
      if (s > best_s) {
        best_s = s;
        best = static_cast<std::int64_t>(v);
      }
    }
    if (best == 2) break;
    out.push_back(best);
  }
  std::string r;
  for (auto id : out) {
    if (id <= 3 || static_cast<std::size_t>(id) >= g.phoneme_chars_.size()) continue;
    uni::append(r, g.phoneme_chars_[static_cast<std::size_t>(id)]);
  }
  if (r.empty()) return std::nullopt;
  return r;
}

}  // namespace bf::read
