// Loading a canary_qwen model: capability defaults, the tokenizer and its chat pieces, the keys
// and their relations, the fixed prompt, the front end, the weights by name with type and shape
// checks (16-bit convolution kernels held as 32-bit floats on the CPU), the folded batch norms
// and the packed gate/up weights. A failed step leaves nothing behind.
#include <cmath>
#include <cstring>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/promote.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"

namespace transcribe::canary_qwen {
namespace {

using namespace family;

constexpr const char* kTag = "canary_qwen";

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t C = hp.subsampling_channels, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_conv_kernel;
  const int64_t H = hp.enc_n_heads, P = hp.perception_dim, E = hp.dec_hidden, V = hp.vocab_size;
  PreEncodeWeights& p = w.pre;
  p.conv0_w = b.get("enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
  p.conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32, {C});
  p.conv2_w = b.get("enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, C});
  p.conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32, {C});
  p.conv3_w = b.get("enc.pre_encode.conv.3.weight", kConv, {1, 1, C, C});
  p.conv3_b = b.get("enc.pre_encode.conv.3.bias", kF32, {C});
  p.conv5_w = b.get("enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, C});
  p.conv5_b = b.get("enc.pre_encode.conv.5.bias", kF32, {C});
  p.conv6_w = b.get("enc.pre_encode.conv.6.weight", kConv, {1, 1, C, C});
  p.conv6_b = b.get("enc.pre_encode.conv.6.bias", kF32, {C});
  p.out_w = b.get("enc.pre_encode.out.weight", kMatrix, {C * (hp.num_mels / hp.subsampling_factor), D});
  p.out_b = b.get("enc.pre_encode.out.bias", kF32, {D});
  w.enc.assign(static_cast<size_t>(layers_within(ctx, hp.enc_n_layers)), {});
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const std::string s = "enc.blocks." + std::to_string(i) + ".";
    ConformerLayerWeights& c = w.enc[i].c;
    c.ff1_norm_w = b.get(s + "norm_ff1.weight", kF32, {D});
    c.ff1_norm_b = b.get(s + "norm_ff1.bias", kF32, {D});
    c.ff1_w1 = b.get(s + "ff1.linear1.weight", kMatrix, {D, F});
    c.ff1_b1 = b.get(s + "ff1.linear1.bias", kF32, {F});
    c.ff1_w2 = b.get(s + "ff1.linear2.weight", kMatrix, {F, D});
    c.ff1_b2 = b.get(s + "ff1.linear2.bias", kF32, {D});
    c.attn_norm_w = b.get(s + "norm_attn.weight", kF32, {D});
    c.attn_norm_b = b.get(s + "norm_attn.bias", kF32, {D});
    c.q_w = b.get(s + "attn.linear_q.weight", kMatrix, {D, D});
    c.k_w = b.get(s + "attn.linear_k.weight", kMatrix, {D, D});
    c.v_w = b.get(s + "attn.linear_v.weight", kMatrix, {D, D});
    c.out_w = b.get(s + "attn.linear_out.weight", kMatrix, {D, D});
    c.q_b = b.get(s + "attn.linear_q.bias", kF32, {D});
    c.k_b = b.get(s + "attn.linear_k.bias", kF32, {D});
    c.v_b = b.get(s + "attn.linear_v.bias", kF32, {D});
    c.out_b = b.get(s + "attn.linear_out.bias", kF32, {D});
    c.pos_w = b.get(s + "attn.linear_pos.weight", kMatrix, {D, D});
    c.pos_bias_u = b.get(s + "attn.pos_bias_u", kF32, {D / H, H});
    c.pos_bias_v = b.get(s + "attn.pos_bias_v", kF32, {D / H, H});
    c.conv_norm_w = b.get(s + "norm_conv.weight", kF32, {D});
    c.conv_norm_b = b.get(s + "norm_conv.bias", kF32, {D});
    c.conv_pw1_w = b.get(s + "conv.pointwise1.weight", kConv, {1, D, 2 * D});
    c.conv_pw1_b = b.get(s + "conv.pointwise1.bias", kF32, {2 * D});
    c.conv_dw_w = b.get(s + "conv.depthwise.weight", kConv, {K, 1, D});
    c.conv_dw_b = b.get(s + "conv.depthwise.bias", kF32, {D});
    c.conv_pw2_w = b.get(s + "conv.pointwise2.weight", kConv, {1, D, D});
    c.conv_pw2_b = b.get(s + "conv.pointwise2.bias", kF32, {D});
    w.enc[i].bn_w = b.get(s + "conv.bn.weight", kF32, {D});
    w.enc[i].bn_b = b.get(s + "conv.bn.bias", kF32, {D});
    w.enc[i].bn_mean = b.get(s + "conv.bn.running_mean", kF32, {D});
    w.enc[i].bn_var = b.get(s + "conv.bn.running_var", kF32, {D});
    c.ff2_norm_w = b.get(s + "norm_ff2.weight", kF32, {D});
    c.ff2_norm_b = b.get(s + "norm_ff2.bias", kF32, {D});
    c.ff2_w1 = b.get(s + "ff2.linear1.weight", kMatrix, {D, F});
    c.ff2_b1 = b.get(s + "ff2.linear1.bias", kF32, {F});
    c.ff2_w2 = b.get(s + "ff2.linear2.weight", kMatrix, {F, D});
    c.ff2_b2 = b.get(s + "ff2.linear2.bias", kF32, {D});
    c.final_norm_w = b.get(s + "norm_out.weight", kF32, {D});
    c.final_norm_b = b.get(s + "norm_out.bias", kF32, {D});
  }
  w.proj_w = b.get("enc.proj.weight", kMatrix, {D, P});
  w.proj_b = b.get("enc.proj.bias", kF32, {P});
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {E, V});
  w.output_norm = b.get("dec.output_norm.weight", kF32, {E});
  w.dec.assign(static_cast<size_t>(layers_within(ctx, hp.dec_n_layers)), {});
  // The keys' checks made n_heads x head_dim the hidden width.
  const int64_t bad = speechlm::bind_decoder_layers(b, "dec.blocks.", speechlm::dec_keys_shape(hp), true, w.dec);
  if (bad >= 0) return fail("canary_qwen: ffn gate/up dtype mismatch at layer %zu", static_cast<size_t>(bad));
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r{g, kTag};
  r.u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model);
  r.u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel);
  r.u32("stt.canary_qwen.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.canary_qwen.encoder.subsampling_channels", hp.subsampling_channels);
  r.u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  if (r.st) return r.st;
  uint32_t pdim = 0;
  if (gguf_get_opt_u32(g, "stt.canary_qwen.perception.output_dim", &pdim) == 2)
    return fail("%s: optional KV \"%s\" has wrong type", kTag, "stt.canary_qwen.perception.output_dim");
  hp.perception_dim = static_cast<int32_t>(pdim);
  if (gguf_get_opt_int(g, "stt.canary_qwen.perception.audio_locator_id", &hp.audio_locator_id) != 1)
    return fail("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kTag);
  r.u32("stt.canary_qwen.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.canary_qwen.decoder.hidden_size", hp.dec_hidden);
  r.u32("stt.canary_qwen.decoder.intermediate_size", hp.dec_intermediate);
  r.u32("stt.canary_qwen.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.canary_qwen.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.canary_qwen.decoder.head_dim", hp.dec_head_dim);
  r.u32("stt.canary_qwen.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.u32("stt.canary_qwen.decoder.vocab_size", hp.vocab_size);
  r.f32("stt.canary_qwen.decoder.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.canary_qwen.decoder.rope_theta", hp.rope_theta);
  r.flag("stt.canary_qwen.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  r.f32("stt.frontend.f_min", hp.f_min);
  r.f32("stt.frontend.f_max", hp.f_max);
  r.str("stt.frontend.pad_mode", hp.pad_mode);
  r.str("stt.frontend.normalize", hp.normalize);
  if (r.st) return r.st;
  if (hp.perception_dim == 0) hp.perception_dim = hp.dec_hidden;

  if (hp.dec_n_kv_heads == 0 ? hp.dec_n_heads != 0 : hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kTag, hp.dec_n_heads,
                hp.dec_n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
    return fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kTag, hp.dec_n_heads, hp.dec_head_dim,
                hp.dec_hidden);
  if (static_cast<int64_t>(hp.perception_dim) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
    return fail("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                kTag, hp.perception_dim, hp.dec_hidden);
  if (hp.audio_locator_id < 0) return fail("%s: audio_locator_id must be >= 0", kTag);
  if (hp.subsampling_factor != 8 || hp.num_mels != 128)
    return fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kTag, hp.subsampling_factor,
                hp.num_mels);
  // Damaged sizes must be refused before they size a graph or a front end.
  const std::pair<const char*, int32_t> dims[] = {
      {"encoder.d_model", hp.enc_d_model},       {"encoder.n_heads", hp.enc_n_heads},
      {"encoder.d_ff", hp.enc_d_ff},             {"encoder.conv_kernel", hp.enc_conv_kernel},
      {"encoder.subsampling_channels", hp.subsampling_channels},
      {"decoder.n_layers", hp.dec_n_layers},     {"decoder.hidden_size", hp.dec_hidden},
      {"decoder.intermediate_size", hp.dec_intermediate}, {"decoder.n_kv_heads", hp.dec_n_kv_heads},
      {"decoder.head_dim", hp.dec_head_dim},     {"decoder.max_position_embeddings", hp.max_position_embeddings},
      {"sample_rate", hp.sample_rate},           {"n_fft", hp.n_fft},
      {"win_length", hp.win_length},             {"hop_length", hp.hop_length}};
  for (const auto& [key, v] : dims)
    if (v < 1) return fail("%s: %s must be positive (got %d)", kTag, key, v);
  if (hp.enc_n_layers < 0) return fail("%s: encoder.n_layers must not be negative", kTag);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", kTag, hp.enc_d_model, hp.enc_n_heads);
  if (hp.n_fft > 16384 || hp.win_length > hp.n_fft)
    return fail("%s: stt.frontend.win_length=%d and n_fft=%d must satisfy win_length <= n_fft <= 16384", kTag,
                hp.win_length, hp.n_fft);
  const std::pair<const char*, float> reals[] = {{"decoder.rms_norm_eps", hp.rms_norm_eps},
                                                 {"frontend.f_min", hp.f_min}, {"frontend.pre_emphasis", hp.pre_emphasis}};
  for (const auto& [key, v] : reals)
    if (!std::isfinite(v) || v < 0.0f) return fail("%s: %s must be finite and >= 0 (got %g)", kTag, key, double(v));
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f || !std::isfinite(hp.f_max) || hp.f_max <= hp.f_min)
    return fail("%s: rope_theta (%g) must be > 0 and f_max (%g) above f_min", kTag, double(hp.rope_theta),
                double(hp.f_max));
  return TRANSCRIBE_OK;
}

transcribe_status fold_conv_batch_norm(CanaryQwenModel& m) {
  const size_t L = m.w.enc.size();
  if (L == 0) return TRANSCRIBE_OK;
  const int D = m.hp.enc_d_model;
  ggml_init_params ip{ggml_tensor_overhead() * 2 * L + 256, nullptr, true};
  m.bn_ctx = ggml_init(ip);
  if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (EncoderLayer& l : m.w.enc) {
    l.c.conv_bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
    l.c.conv_bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
  }
  m.bn_buffer = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.backends.cpu());
  if (m.bn_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> g(D), b(D), mean(D), var(D), scale(D), shift(D);
  const size_t bytes = sizeof(float) * static_cast<size_t>(D);
  for (EncoderLayer& l : m.w.enc) {
    ggml_backend_tensor_get(l.bn_w, g.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_var, var.data(), 0, bytes);
    for (int c = 0; c < D; ++c) {
      scale[static_cast<size_t>(c)] = g[static_cast<size_t>(c)] / std::sqrt(var[static_cast<size_t>(c)] + 1e-5f);
      shift[static_cast<size_t>(c)] = b[static_cast<size_t>(c)] - mean[static_cast<size_t>(c)] * scale[static_cast<size_t>(c)];
    }
    ggml_backend_tensor_set(l.c.conv_bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(l.c.conv_bn_shift, shift.data(), 0, bytes);
  }
  return TRANSCRIBE_OK;
}

// The convolution module's kernels stored as 16-bit floats are widened while they upload.
bool conv_module_weight(const ggml_tensor* t) {
  return std::strncmp(t->name, "enc.blocks.", 11) == 0 &&
         (std::strstr(t->name, ".conv.pointwise1.weight") != nullptr ||
          std::strstr(t->name, ".conv.depthwise.weight") != nullptr ||
          std::strstr(t->name, ".conv.pointwise2.weight") != nullptr);
}

// On the CPU the BF16 products would round their activations to 16 bits; F32 copies of the
// linear weights keep them. Before the gate and up weights are packed, so that the packing
// takes the copies.
transcribe_status promote_linear_weights_bf16(CanaryQwenModel& m) {
  Weights& w = m.w;
  std::vector<ggml_tensor**> slots{&w.pre.out_w};
  for (EncoderLayer& l : w.enc)
    for (ggml_tensor** t : {&l.c.ff1_w1, &l.c.ff1_w2, &l.c.q_w, &l.c.k_w, &l.c.v_w, &l.c.out_w, &l.c.pos_w, &l.c.ff2_w1,
                            &l.c.ff2_w2})
      slots.push_back(t);
  slots.push_back(&w.proj_w);
  slots.push_back(&w.token_embd);
  for (DecoderLayer& l : w.dec)
    for (ggml_tensor** t : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) slots.push_back(t);
  static constexpr PromotionTexts kTexts{"%s: BF16\xE2\x86\x92" "F32 linear promotion buffer alloc failed",
                                         "%s: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion",
                                         "%s: promoted %zu BF16 linear weights to F32 for CPU backend"};
  return promote_weights_f32(m.backends, slots, GGML_TYPE_BF16, true, kTag, kTexts, m.promoted_ctx, m.promoted_buffer);
}

transcribe_status load_into(CanaryQwenModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "canary-qwen-2.5b" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x8;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  HParams& hp = m.hp;
  if (transcribe_status st = read_hparams(g, hp)) return st;
  m.caps.max_audio_ms = max_audio_ms_from_context(hp);
  if (hp.max_position_embeddings > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0)
    m.context_budget = {true, hp.max_position_embeddings, 32, 256,
                        static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
                        int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2};
  hp.n_vocab = m.tok.n_tokens();
  hp.bos_id = m.tok.bos_id();
  hp.eos_id = m.tok.eos_id();
  if (hp.n_vocab != hp.vocab_size)
    return fail("canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return fail("canary_qwen: GGUF tokenizer has no eos_token_id");
  // Ids the file gives become rows of the embedding: each must name a piece.
  if (hp.eos_id >= hp.n_vocab || hp.audio_locator_id >= hp.n_vocab)
    return fail("canary_qwen: eos_token_id %d or audio_locator_id %d is outside the vocabulary (%d pieces)", hp.eos_id,
                hp.audio_locator_id, hp.n_vocab);
  const std::pair<const char*, int32_t*> pieces[] = {{"<|im_start|>", &m.chat.im_start},
                                                     {"<|im_end|>", &m.chat.im_end},
                                                     {"user", &m.chat.user},
                                                     {"assistant", &m.chat.assistant}};
  for (const auto& [piece, slot] : pieces) {
    *slot = m.tok.find_token(piece);
    if (*slot < 0) return fail("canary_qwen: chat-template piece \"%s\" not in tokenizer", piece);
  }
  if (int32_t st = build_prompt_ids(m)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);

  FrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.num_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  fc.normalize = hp.normalize;
  fc.window = "hann_symmetric";
  const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  const int fb = read_tensor_f32(g, info->path.c_str(), "frontend.mel_filterbank", static_cast<size_t>(hp.num_mels) * n_bins,
                                 kTag, &fc.mel_filterbank);
  const int fw = read_tensor_f32(g, info->path.c_str(), "frontend.window", static_cast<size_t>(hp.win_length), kTag,
                                 &fc.window_samples);
  if (fb > 1 || fw > 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.frontend.emplace(std::move(fc));

  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, hp, m.w); },
      [](const ggml_tensor* t) {
        return conv_module_weight(t) ? GGML_TYPE_F32 : t->type;
      }))
    return st;
  if (transcribe_status st = fold_conv_batch_norm(m)) return st;
  if (transcribe_status st = promote_linear_weights_bf16(m)) return st;
  if (transcribe_status st = speechlm::adopt_decoder(m.backends.primary, speechlm::dec_keys_shape(hp), m.w.dec,
                                                      m.packed_ffn, kTag, m.lm))
    return st;
  m.lm.w.token_embd = m.w.token_embd;
  m.lm.w.output_norm = m.w.output_norm;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "canary_qwen", &load,   &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,       nullptr, nullptr,       nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* canary_qwen_ops() { return &kOps; }
bool register_canary_qwen_arch() { return register_arch(&kOps); }

uint64_t max_audio_ms_from_context(const HParams& hp) {
  if (hp.max_position_embeddings <= 288 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0)
    return 0;
  return static_cast<uint64_t>(hp.subsampling_factor) * static_cast<uint64_t>(hp.max_position_embeddings - 288) *
         static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

int32_t build_prompt_ids(CanaryQwenModel& m) {
  if (!m.tok.can_encode() || m.tok.kind() != Tokenizer::byte_level) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<int32_t> part;
  m.prompt_prefix_ids = {m.chat.im_start};
  if (int32_t st = m.tok.encode("user\nTranscribe the following: ", part)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
    return st;
  }
  m.prompt_prefix_ids.insert(m.prompt_prefix_ids.end(), part.begin(), part.end());
  m.prompt_suffix_ids = {m.chat.im_end};
  if (int32_t st = m.tok.encode("\n", part)) return st;
  m.prompt_suffix_ids.insert(m.prompt_suffix_ids.end(), part.begin(), part.end());
  m.prompt_suffix_ids.push_back(m.chat.im_start);
  if (int32_t st = m.tok.encode("assistant\n", part)) return st;
  m.prompt_suffix_ids.insert(m.prompt_suffix_ids.end(), part.begin(), part.end());
  return 0;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<CanaryQwenModel>(&kOps, out, [&](CanaryQwenModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<CanaryQwenModel*>(model);
  auto s = std::make_unique<CanaryQwenSession>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = false;
  s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  if (transcribe_status st = speechlm::init_cache(s->kv, m.backends.primary, m.lm.s, s->kv_precision, kTag)) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

CanaryQwenModel::~CanaryQwenModel() {
  packed_ffn.reset();
  guarded_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  guarded_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  weights.release();
  backends.release();
}

CanaryQwenSession::~CanaryQwenSession() {
  kv.reset();
  kv_batched.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::canary_qwen
