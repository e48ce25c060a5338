#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"

#include <algorithm>
#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::vector<std::string> sensevoice_pieces() {
  return {"<blank>",          "<|en|>",           "<|zh|>",        "<|NEUTRAL|>",      "<|Speech|>",
          "<|woitn|>",        "\xE2\x96\x81the",  "\xE2\x96\x81quick", "\xE2\x96\x81" "brown", "\xE2\x96\x81" "fox",
          "\xE2\x96\x81jump", "s",                "\xE2\x96\x81over",  "\xE2\x96\x81lazy",     "\xE2\x96\x81" "dog"};
}

void write_sensevoice_keys(gguf_context* g, const SenseVoiceSpec& s, const std::vector<std::string>& pieces) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<std::uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "sensevoice");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  u32("stt.sensevoice.encoder.n_blocks", s.n_blocks);
  u32("stt.sensevoice.encoder.tp_blocks", s.tp_blocks);
  u32("stt.sensevoice.encoder.d_model", s.d_model);
  u32("stt.sensevoice.encoder.d_input", s.num_mels * s.lfr_m);
  u32("stt.sensevoice.encoder.n_heads", s.n_heads);
  u32("stt.sensevoice.encoder.d_ff", s.d_ff);
  u32("stt.sensevoice.encoder.kernel_size", s.kernel_size);
  u32("stt.sensevoice.encoder.sanm_shift", 0);
  gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "sanm");
  gguf_set_val_bool(g, "stt.sensevoice.encoder.normalize_before", true);
  const char* names[] = {"lang_auto", "lang_zh", "lang_en", "lang_yue", "lang_ja",
                         "lang_ko",   "lang_nospeech", "withitn", "woitn"};
  for (size_t i = 0; i < 9; ++i)
    u32(("stt.sensevoice.special." + std::string(names[i])).c_str(), s.special[i]);
  gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", s.n_fft);
  u32("stt.frontend.win_length", s.win_length);
  u32("stt.frontend.hop_length", s.hop_length);
  gguf_set_val_str(g, "stt.frontend.window", "hamming");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_bool(g, "stt.frontend.upscale_samples", true);
  gguf_set_val_bool(g, "stt.frontend.snip_edges", true);
  u32("stt.frontend.lfr_m", s.lfr_m);
  u32("stt.frontend.lfr_n", s.lfr_n);
  write_unigram_vocab(g, pieces, s.control_ids);
}

SenseVoiceFixture make_sensevoice_fixture(const SenseVoiceSpec& s) {
  SenseVoiceFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? sensevoice_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t d = s.d_model, f = s.d_ff, din = s.num_mels * s.lfr_m, K = s.kernel_size;
  const std::int64_t V = static_cast<std::int64_t>(fx.pieces.size());
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = 1.0f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  // Log filter-bank values of speech lie around 5..15: the shift and scale centre them.
  vec("frontend.cmvn.shift", din, -12.0f, -8.0f);
  vec("frontend.cmvn.scale", din, 0.2f, 0.3f);
  fx.add(rng, "enc.embed.weight", {din, 16}, GGML_TYPE_F32, -0.5f, 0.5f);
  auto layer = [&](const std::string& p, std::int64_t in) {
    vec(p + ".norm_attn.weight", in, 0.8f, 1.2f);
    vec(p + ".norm_attn.bias", in, -0.1f, 0.1f);
    matrix(p + ".attn.qkv.weight", in, 3 * d);
    vec(p + ".attn.qkv.bias", 3 * d, -0.1f, 0.1f);
    matrix(p + ".attn.out.weight", d, d);
    vec(p + ".attn.out.bias", d, -0.1f, 0.1f);
    fx.add(rng, p + ".attn.fsmn.weight", {K, 1, d}, conv_type_for(s.matrix_type), -0.3f, 0.3f);
    vec(p + ".norm_ffn.weight", d, 0.8f, 1.2f);
    vec(p + ".norm_ffn.bias", d, -0.1f, 0.1f);
    matrix(p + ".ffn.fc1.weight", d, f);
    vec(p + ".ffn.fc1.bias", f, -0.1f, 0.1f);
    matrix(p + ".ffn.fc2.weight", f, d);
    vec(p + ".ffn.fc2.bias", d, -0.1f, 0.1f);
  };
  layer("enc.encoders0.0", din);
  for (int i = 0; i + 1 < s.n_blocks; ++i) layer("enc.encoders." + std::to_string(i), d);
  vec("enc.after_norm.weight", d, 0.8f, 1.2f);
  vec("enc.after_norm.bias", d, -0.1f, 0.1f);
  for (int i = 0; i < s.tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), d);
  vec("enc.tp_norm.weight", d, 0.8f, 1.2f);
  vec("enc.tp_norm.bias", d, -0.1f, 0.1f);
  const float a = 2.0f / std::sqrt(static_cast<float>(d));
  fx.add(rng, "ctc.head.weight", {d, V}, s.matrix_type, -a, a);
  vec("ctc.head.bias", V, -0.1f, 0.1f);
  return fx;
}

bool write_sensevoice_gguf(const SenseVoiceFixture& fx, const std::string& path,
                           const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_sensevoice_keys(g, fx.spec, fx.pieces);
    if (edit) edit(g);
  });
}

namespace {

// Kaldi's HTK mel bands between 20 Hz and 8 kHz: the centre of band j.
double band_centre_hz(int band, int n_mels) {
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double lo = mel(20.0), step = (mel(8000.0) - lo) / (n_mels + 1);
  return 700.0 * (std::exp((lo + (band + 1) * step) / 1127.0) - 1.0);
}

}  // namespace

// A rigged model: the first layer's values are the differences between one high mel band and
// the mean of bands 70..79 (a band per word piece), plus a constant blank channel; every other
// branch is zero, so the layer norms and the head pass the winner through. The automatic
// language row carries the band of "<|en|>". A tone at band 70 + k spells word piece 6 + k.
SenseVoiceFixture rigged_sensevoice() {
  SenseVoiceSpec spec;
  spec.num_mels = 80;
  spec.lfr_m = 1;
  spec.lfr_n = 1;
  spec.n_blocks = 2;
  spec.tp_blocks = 1;
  auto fx = make_sensevoice_fixture(spec);
  const int d = spec.d_model, din = 80;
  const int V = static_cast<int>(fx.pieces.size());
  fx.fill("frontend.cmvn.shift", 15.9424f);  // the log floor of digital silence becomes 0
  fx.fill("frontend.cmvn.scale", 1.0f);
  std::vector<float> emb(static_cast<size_t>(din * 16), 0.0f);
  emb[79] = 10.0f;  // row 0, lang_auto
  fx.set("enc.embed.weight", emb);
  auto band_of = [](int id) { return id == 1 ? 79 : 70 + (id - 6); };
  for (const std::string p : {"enc.encoders0.0", "enc.encoders.0", "enc.tp_encoders.0"}) {
    const int in = p == "enc.encoders0.0" ? din : d;
    std::vector<float> qkv(static_cast<size_t>(in * 3 * d), 0.0f), qkv_b(static_cast<size_t>(3 * d), 0.0f);
    if (p == "enc.encoders0.0") {
      qkv_b[static_cast<size_t>(2 * d)] = 1.0f;  // blank channel
      for (int id : {1, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
        float* row = qkv.data() + static_cast<size_t>((2 * d + id) * in);
        for (int b = 70; b < 80; ++b) row[b] = -0.2f;
        row[band_of(id)] += 2.0f;
      }
      fx.fill(p + ".norm_attn.weight", 1.0f);
      fx.fill(p + ".norm_attn.bias", 0.0f);
    }
    fx.set(p + ".attn.qkv.weight", qkv);
    fx.set(p + ".attn.qkv.bias", qkv_b);
    for (const char* z : {".attn.out.weight", ".attn.out.bias", ".attn.fsmn.weight", ".ffn.fc2.weight", ".ffn.fc2.bias"})
      fx.fill(p + z, 0.0f);
  }
  for (const char* n : {"enc.after_norm", "enc.tp_norm"}) {
    fx.fill(std::string(n) + ".weight", 1.0f);
    fx.fill(std::string(n) + ".bias", 0.0f);
  }
  std::vector<float> head(static_cast<size_t>(d * V), 0.0f);
  for (int v = 0; v < V; ++v) head[static_cast<size_t>(v * d + v)] = 1.0f;
  fx.set("ctc.head.weight", head);
  fx.fill("ctc.head.bias", 0.0f);
  return fx;
}

std::vector<float> rigged_sensevoice_clip(const std::vector<int>& ids) {
  std::vector<float> pcm(1600, 0.0f);
  for (int id : ids) {
    const double f = band_centre_hz(70 + (id - 6), 80);
    const int n = 4800, ramp = 160;
    for (int i = 0; i < n; ++i) {
      const double env = std::min({1.0, i / static_cast<double>(ramp), (n - 1 - i) / static_cast<double>(ramp)});
      pcm.push_back(static_cast<float>(0.3 * env * std::sin(2 * M_PI * f * i / 16000.0)));
    }
    pcm.insert(pcm.end(), 3200, 0.0f);
  }
  return pcm;
}

SenseVoiceSpec sensevoice_small_spec(ggml_type type) {
  SenseVoiceSpec s;
  s.n_blocks = 50;
  s.tp_blocks = 20;
  s.d_model = 512;
  s.n_heads = 4;
  s.d_ff = 2048;
  s.kernel_size = 11;
  s.num_mels = 80;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.matrix_type = type;
  s.pieces = sensevoice_pieces();
  for (int i = static_cast<int>(s.pieces.size()); i < 25055; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  return s;
}

}  // namespace bf::fixtures
