#include "tools/parakeet_fixture/parakeet_fixture.hpp"

#include <cmath>
#include <cstring>

#include <ggml-cpu.h>
#include <gguf.h>

namespace bf::fixtures {
namespace {

int subsample(int n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

void set_i32_array(gguf_context* g, const char* key, const std::vector<int>& v) {
  std::vector<std::int32_t> a(v.begin(), v.end());
  gguf_set_arr_data(g, key, GGUF_TYPE_INT32, a.data(), a.size());
}

}  // namespace

std::vector<std::string> default_pieces() { return word_pieces(); }

void write_parakeet_keys(gguf_context* g, const ParakeetSpec& s, const std::vector<std::string>& pieces) {
  gguf_set_val_str(g, "general.architecture", "parakeet");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  gguf_set_val_u32(g, "stt.parakeet.encoder.n_layers", static_cast<std::uint32_t>(s.n_layers));
  gguf_set_val_u32(g, "stt.parakeet.encoder.d_model", static_cast<std::uint32_t>(s.d_model));
  gguf_set_val_u32(g, "stt.parakeet.encoder.n_heads", static_cast<std::uint32_t>(s.n_heads));
  gguf_set_val_u32(g, "stt.parakeet.encoder.d_ff", static_cast<std::uint32_t>(s.d_ff));
  gguf_set_val_u32(g, "stt.parakeet.encoder.conv_kernel", static_cast<std::uint32_t>(s.conv_kernel));
  gguf_set_val_u32(g, "stt.parakeet.encoder.subsampling_factor", 8);
  gguf_set_val_u32(g, "stt.parakeet.encoder.subsampling_channels", static_cast<std::uint32_t>(s.sub_channels));
  gguf_set_val_u32(g, "stt.parakeet.encoder.pos_emb_max_len", 5000);
  gguf_set_val_bool(g, "stt.parakeet.encoder.use_bias", s.use_bias);
  gguf_set_val_bool(g, "stt.parakeet.encoder.xscaling", s.xscaling);
  gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", s.att_left);
  gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", s.att_right);
  if (!s.att_choices.empty()) set_i32_array(g, "stt.parakeet.encoder.att_context_size_choices", s.att_choices);
  if (!s.chunk_left.empty()) set_i32_array(g, "stt.parakeet.encoder.att_chunk_left_choices", s.chunk_left);
  if (!s.chunk_chunk.empty()) set_i32_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", s.chunk_chunk);
  if (!s.chunk_right.empty()) set_i32_array(g, "stt.parakeet.encoder.att_chunk_right_choices", s.chunk_right);
  gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", s.style.c_str());
  gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", s.conv_context_left);
  gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", s.conv_context_right);
  gguf_set_val_str(g, "stt.parakeet.encoder.conv_norm_type", s.conv_norm.c_str());
  gguf_set_val_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", s.pre_encode_cache_size);
  gguf_set_val_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", s.drop_extra_pre_encoded);
  gguf_set_val_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", s.sampling_frames_first);
  gguf_set_val_str(g, "stt.parakeet.head_kind", s.head.c_str());
  const std::uint32_t V = static_cast<std::uint32_t>(pieces.size() + 1);
  if (s.head != "ctc") {
    gguf_set_val_u32(g, "stt.parakeet.predictor.hidden", static_cast<std::uint32_t>(s.pred_hidden));
    gguf_set_val_u32(g, "stt.parakeet.predictor.n_layers", static_cast<std::uint32_t>(s.pred_layers));
    gguf_set_val_u32(g, "stt.parakeet.predictor.vocab", V);
    gguf_set_val_u32(g, "stt.parakeet.joint.hidden", static_cast<std::uint32_t>(s.joint_hidden));
    gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs",
                     s.head == "tdt" ? static_cast<std::uint32_t>(s.durations.size()) : 0u);
    gguf_set_val_str(g, "stt.parakeet.joint.activation", s.joint_activation.c_str());
    if (s.head == "tdt") set_i32_array(g, "stt.parakeet.tdt.durations", s.durations);
    if (s.max_symbols >= 0) gguf_set_val_u32(g, "stt.parakeet.tdt.max_symbols", static_cast<std::uint32_t>(s.max_symbols));
  }
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  gguf_set_val_u32(g, "stt.frontend.num_mels", static_cast<std::uint32_t>(s.num_mels));
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(g, "stt.frontend.n_fft", static_cast<std::uint32_t>(s.n_fft));
  gguf_set_val_u32(g, "stt.frontend.win_length", 400);
  gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", s.normalize.c_str());
  gguf_set_val_f32(g, "stt.frontend.dither", 1e-5f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  if (s.num_prompts > 0) {
    gguf_set_val_u32(g, "stt.parakeet.prompt.num_prompts", static_cast<std::uint32_t>(s.num_prompts));
    gguf_set_val_u32(g, "stt.parakeet.prompt.hidden", static_cast<std::uint32_t>(s.prompt_hidden));
    gguf_set_val_str(g, "stt.parakeet.prompt.field", "target_lang");
    gguf_set_val_str(g, "stt.parakeet.prompt.activation", "relu");
    std::vector<const char*> locs;
    for (const auto& l : s.prompt_locales) locs.push_back(l.c_str());
    gguf_set_arr_str(g, "stt.parakeet.prompt.dictionary.locales", locs.data(), locs.size());
    set_i32_array(g, "stt.parakeet.prompt.dictionary.indices", s.prompt_indices);
  }
  if (!s.spk_layers.empty()) {
    set_i32_array(g, "stt.parakeet.encoder.spk_kernel_layers", s.spk_layers);
    gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_type", "ff");
    gguf_set_val_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", s.add_bg_spk);
  }
  write_unigram_vocab(g, pieces, s.control_ids);
}

ParakeetFixture make_parakeet_fixture(const ParakeetSpec& s) {
  ParakeetFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? default_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t d = s.d_model, f = s.d_ff, H = s.n_heads, K = s.conv_kernel, C = s.sub_channels;
  const bool causal = s.style == "chunked_limited";
  int f3 = s.num_mels;
  for (int i = 0; i < 3; ++i) f3 = subsample(f3, causal);

  auto add = [&](const std::string& name, std::vector<std::int64_t> ne, ggml_type type, float lo, float hi) {
    fx.add(rng, name, std::move(ne), type, lo, hi);
  };
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    add(name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) { add(name, {n}, GGML_TYPE_F32, lo, hi); };
  const ggml_type conv_type = s.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;

  add("enc.pre_encode.conv.0.weight", {3, 3, 1, C}, conv_type, -0.4f, 0.4f);
  add("enc.pre_encode.conv.2.weight", {3, 3, 1, C}, conv_type, -0.4f, 0.4f);
  add("enc.pre_encode.conv.5.weight", {3, 3, 1, C}, conv_type, -0.4f, 0.4f);
  const float pa = 1.0f / std::sqrt(static_cast<float>(C));
  add("enc.pre_encode.conv.3.weight", {1, 1, C, C}, conv_type, -pa, pa);
  add("enc.pre_encode.conv.6.weight", {1, 1, C, C}, conv_type, -pa, pa);
  for (const char* n : {"0", "2", "3", "5", "6"}) vec(std::string("enc.pre_encode.conv.") + n + ".bias", C, -0.1f, 0.1f);
  matrix("enc.pre_encode.out.weight", C * f3, d);
  vec("enc.pre_encode.out.bias", d, -0.1f, 0.1f);

  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      vec(p + n + ".weight", d, 0.8f, 1.2f);
      vec(p + n + ".bias", d, -0.1f, 0.1f);
    }
    matrix(p + "ff1.linear1.weight", d, f);
    matrix(p + "ff1.linear2.weight", f, d);
    matrix(p + "ff2.linear1.weight", d, f);
    matrix(p + "ff2.linear2.weight", f, d);
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      matrix(p + "attn." + n + ".weight", d, d);
    add(p + "attn.pos_bias_u", {d / H, H}, GGML_TYPE_F32, -0.2f, 0.2f);
    add(p + "attn.pos_bias_v", {d / H, H}, GGML_TYPE_F32, -0.2f, 0.2f);
    const float da = 1.0f / std::sqrt(static_cast<float>(d));
    add(p + "conv.pointwise1.weight", {1, d, 2 * d}, conv_type, -da, da);
    add(p + "conv.depthwise.weight", {K, 1, d}, conv_type, -0.4f, 0.4f);
    add(p + "conv.pointwise2.weight", {1, d, d}, conv_type, -da, da);
    vec(p + "conv.bn.weight", d, 0.8f, 1.2f);
    vec(p + "conv.bn.bias", d, -0.1f, 0.1f);
    if (s.conv_norm == "batch_norm") {
      vec(p + "conv.bn.running_mean", d, -0.2f, 0.2f);
      vec(p + "conv.bn.running_var", d, 0.5f, 1.5f);
    }
    if (s.use_bias) {
      vec(p + "ff1.linear1.bias", f, -0.1f, 0.1f);
      vec(p + "ff2.linear1.bias", f, -0.1f, 0.1f);
      for (const char* n : {"ff1.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias", "attn.linear_v.bias",
                            "attn.linear_out.bias", "conv.depthwise.bias", "conv.pointwise2.bias", "ff2.linear2.bias"})
        vec(p + n, d, -0.1f, 0.1f);
      vec(p + "conv.pointwise1.bias", 2 * d, -0.1f, 0.1f);
    }
  }
  const std::int64_t V = static_cast<std::int64_t>(fx.pieces.size()) + 1;
  if (s.head == "ctc") {
    float a = s.weight_scale / std::sqrt(static_cast<float>(d));
    add("head.ctc.weight", {1, d, V}, s.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, -a, a);
    vec("head.ctc.bias", V, -0.1f, 0.1f);
  } else {
    const std::int64_t P = s.pred_hidden, J = s.joint_hidden;
    const std::int64_t E = s.head == "tdt" ? static_cast<std::int64_t>(s.durations.size()) : 0;
    add("pred.embed.weight", {P, V}, s.matrix_type, -1.0f, 1.0f);
    for (int l = 0; l < s.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      matrix(p + "Wx", P, 4 * P);
      matrix(p + "Wh", P, 4 * P);
      vec(p + "bias", 4 * P, -0.1f, 0.1f);
    }
    matrix("joint.enc.weight", d, J);
    vec("joint.enc.bias", J, -0.1f, 0.1f);
    matrix("joint.pred.weight", P, J);
    vec("joint.pred.bias", J, -0.1f, 0.1f);
    matrix("joint.out.weight", J, V + E);
    vec("joint.out.bias", V + E, -0.1f, 0.1f);
  }
  if (s.num_prompts > 0) {
    matrix("prompt.mlp.0.weight", d + s.num_prompts, s.prompt_hidden);
    vec("prompt.mlp.0.bias", s.prompt_hidden, -0.1f, 0.1f);
    matrix("prompt.mlp.2.weight", s.prompt_hidden, d);
    vec("prompt.mlp.2.bias", d, -0.1f, 0.1f);
  }
  for (int layer : s.spk_layers) {
    for (const char* kind : {"spk_kernel", "bg_spk_kernel"}) {
      if (std::strcmp(kind, "bg_spk_kernel") == 0 && !s.add_bg_spk) continue;
      const std::string p = std::string("enc.") + kind + "." + std::to_string(layer) + ".";
      matrix(p + "0.weight", d, d);
      vec(p + "0.bias", d, -0.3f, 0.3f);
      matrix(p + "3.weight", d, d);
      vec(p + "3.bias", d, -0.1f, 0.1f);
    }
  }
  return fx;
}

bool write_parakeet_gguf(const ParakeetFixture& fx, const std::string& path,
                         const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_parakeet_keys(g, fx.spec, fx.pieces);
    if (edit) edit(g);
  });
}

ParakeetSpec parakeet_0_6b_spec(ggml_type type, int n_layers) {
  ParakeetSpec s;
  s.head = "tdt";
  s.n_layers = n_layers;
  s.d_model = 1024;
  s.n_heads = 8;
  s.d_ff = 4096;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.num_mels = 128;
  s.pred_hidden = 640;
  s.pred_layers = 2;
  s.joint_hidden = 640;
  s.matrix_type = type;
  s.xscaling = false;
  for (int i = 0; i < 1024; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  s.control_ids = {};
  return s;
}

}  // namespace bf::fixtures
