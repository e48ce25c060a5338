// Loading a voxtral_realtime model: capability defaults, keys and their relations, the
// tokenizer's begin, end and padding ids checked against the vocabulary, the front end, the
// weights by name with type and shape checks, the fused gate/up matrices, and the delay
// conditioning of the decoder's feed-forward norms.
#include <cmath>
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"

namespace transcribe::voxtral_realtime {
namespace {

using namespace family;
constexpr const char* kTag = "voxtral_realtime";

transcribe_status load_into(Model& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "voxtral-mini-4b-realtime-2602" : info->variant;
  set_capability_defaults(m);
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 1;
  m.caps.max_audio_ms = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  m.hp.n_pieces = m.tok.n_tokens();
  m.hp.bos_id = m.bos = m.tok.bos_id();
  m.hp.eos_id = m.eos = m.tok.eos_id();
  m.pad = m.hp.streaming_pad_token_id;
  if (m.hp.n_pieces != m.hp.dec.vocab)
    return fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", m.hp.n_pieces, m.hp.dec.vocab);
  if (m.bos < 0 || m.eos < 0) return fail("voxtral_realtime: tokenizer missing bos/eos id");
  if (m.pad < 0) return fail("voxtral_realtime: invalid streaming_pad token id");
  for (const auto& [what, id] : {std::pair{"bos_token_id", m.bos}, std::pair{"eos_token_id", m.eos},
                                 std::pair{"streaming_pad_token_id", m.pad}})
    if (transcribe_status st = speechlm::check_token_id(kTag, what, id, m.hp.n_pieces)) return st;
  if (transcribe_status st = speechlm::make_frontend(*info, m.hp.fe, kTag, m.frontend)) return st;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  return speechlm::pack_decoder(m.backends.primary, m.hp.dec, m.w.dec, m.packed, kTag);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != voxtral_realtime_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<Model*>(model);
  auto s = std::make_unique<Session>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  const auto& d = m.hp.dec;
  if (!causal_lm::kv_init(s->kv, m.backends.primary, 2048, d.n_kv_heads, d.head_dim, d.n_layers,
                          s->kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);

const transcribe_arch_ops kOps = {
    "voxtral_realtime", &load,          &session_init,   &run,         &run_batch,
    &stream_prepare,    &stream_begin,  &stream_feed,    &stream_finalize, &stream_reset,
    &ext_supported,     nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<Model>(&kOps, out, [&](Model& m) { return load_into(m, info, params); });
}

}  // namespace

const transcribe_arch_ops* voxtral_realtime_ops() { return &kOps; }
bool register_voxtral_realtime_arch() { return register_arch(&kOps); }

void set_capability_defaults(transcribe_model& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.streaming = 1;
  m.caps.realtime = 1;
  m.caps.lang_detect = 0;
  m.features |= 0x08;
  set_languages(&m, {});
}

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r{g, kTag};
  r.u32("stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.voxtral_realtime.encoder.d_model", hp.enc_d_model);
  r.u32("stt.voxtral_realtime.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.voxtral_realtime.encoder.n_kv_heads", hp.enc_n_kv_heads);
  r.u32("stt.voxtral_realtime.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.voxtral_realtime.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.voxtral_realtime.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.voxtral_realtime.encoder.max_position_embeddings", hp.enc_max_pos);
  r.u32("stt.voxtral_realtime.encoder.sliding_window", hp.enc_sliding_window);
  r.f32("stt.voxtral_realtime.encoder.rope_theta", hp.enc_rope_theta);
  r.f32("stt.voxtral_realtime.encoder.rms_norm_eps", hp.enc_rms_eps);
  r.str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_hidden_act);
  r.u32("stt.voxtral_realtime.projector.downsample_factor", hp.downsample_factor);
  r.u32("stt.voxtral_realtime.projector.input_dim", hp.proj_input_dim);
  r.str("stt.voxtral_realtime.projector.hidden_act", hp.proj_hidden_act);
  r.u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.audio_length_per_tok);
  speechlm::DecoderShape& d = hp.dec;
  r.u32("stt.voxtral_realtime.decoder.n_layers", d.n_layers);
  r.u32("stt.voxtral_realtime.decoder.hidden_size", d.hidden);
  r.u32("stt.voxtral_realtime.decoder.intermediate_size", d.intermediate);
  r.u32("stt.voxtral_realtime.decoder.n_heads", d.n_heads);
  r.u32("stt.voxtral_realtime.decoder.n_kv_heads", d.n_kv_heads);
  r.u32("stt.voxtral_realtime.decoder.head_dim", d.head_dim);
  r.str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.voxtral_realtime.decoder.rms_norm_eps", d.rms_eps);
  r.f32("stt.voxtral_realtime.decoder.rope_theta", d.rope_theta);
  r.u32("stt.voxtral_realtime.decoder.sliding_window", hp.dec_sliding_window);
  r.u32("stt.voxtral_realtime.decoder.max_position_embeddings", d.max_pos);
  r.flag("stt.voxtral_realtime.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.voxtral_realtime.decoder.vocab_size", d.vocab);
  r.u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_num_delay_tokens);
  r.f32("stt.voxtral_realtime.time.embed_theta", hp.time_embed_theta);
  r.u32("stt.voxtral_realtime.time.embed_dim", hp.time_embed_dim);
  r.u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden);
  if (r.st) return r.st;
  uint32_t pad = 32;
  const int pr = gguf_get_opt_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", &pad);
  if (pr == 2) return fail("voxtral_realtime: streaming_pad_token_id wrong type");
  hp.streaming_pad_token_id = static_cast<int32_t>(std::min<uint32_t>(pad, INT32_MAX));
  if (transcribe_status st = speechlm::read_frontend_keys(g, kTag, hp.fe, true)) return st;
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1 ||
      hp.num_mel_bins < 1 || hp.enc_sliding_window < 1)
    return fail("voxtral_realtime: encoder hparams must be positive");
  if (hp.enc_n_heads != hp.enc_n_kv_heads) return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.downsample_factor) * hp.enc_d_model)
    return fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                static_cast<long long>(hp.downsample_factor) * hp.enc_d_model);
  if (d.n_layers < 1 || d.hidden < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 || d.intermediate < 1)
    return fail("voxtral_realtime: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return fail("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (!hp.tie_word_embeddings) return fail("voxtral_realtime: decoder expects tied lm_head");
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish")
    return fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  if (hp.proj_hidden_act != "gelu")
    return fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  if (hp.time_embed_dim != d.hidden)
    return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, d.hidden);
  if (hp.fe.type != "mel") return fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // What the graphs divide by and size from must be sane, so a damaged file is refused here.
  if (hp.downsample_factor < 1 || hp.downsample_factor > 64 || hp.audio_length_per_tok < 1 ||
      hp.audio_length_per_tok > 64 || hp.ada_hidden < 1 || hp.enc_head_dim % 2 != 0 ||
      hp.default_num_delay_tokens > 30 || hp.dec_sliding_window < 1 || hp.enc_max_pos < 1 ||
      !std::isfinite(hp.enc_rms_eps) || hp.enc_rms_eps < 0 || !std::isfinite(hp.enc_rope_theta) || hp.enc_rope_theta <= 0)
    return fail("voxtral_realtime: encoder, projector or delay sizes out of range");
  if (transcribe_status st = speechlm::check_decoder_shape(d, kTag)) return st;
  return speechlm::check_frontend(hp.fe, kTag, hp.num_mel_bins);
}

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t d = hp.enc_d_model, M = hp.num_mel_bins, Q = int64_t{hp.enc_n_heads} * hp.enc_head_dim,
                F = hp.enc_ffn_dim, h = hp.dec.hidden, A = hp.ada_hidden;
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {3, M, d});
  w.conv0_b = b.get("enc.conv.0.bias", kF32, {d});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {3, d, d});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {d});
  w.final_norm = b.get("enc.final_norm.weight", kF32, {d});
  const int32_t L = layers_within(ctx, hp.enc_n_layers);
  w.enc.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    EncoderLayer& e = w.enc[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    e.norm_attn = b.get(p + "norm_attn.weight", kF32, {d});
    e.q_w = b.get(p + "attn.q.weight", kMatrix, {d, Q});
    e.q_b = b.get(p + "attn.q.bias", kF32, {Q});
    e.k_w = b.get(p + "attn.k.weight", kMatrix, {d, Q});
    e.v_w = b.get(p + "attn.v.weight", kMatrix, {d, Q});
    e.v_b = b.get(p + "attn.v.bias", kF32, {Q});
    e.out_w = b.get(p + "attn.out.weight", kMatrix, {Q, d});
    e.out_b = b.get(p + "attn.out.bias", kF32, {d});
    e.norm_ffn = b.get(p + "norm_ffn.weight", kF32, {d});
    e.gate = b.get(p + "ffn.gate.weight", kMatrix, {d, F});
    e.up = b.get(p + "ffn.up.weight", kMatrix, {d, F});
    e.down = b.get(p + "ffn.down.weight", kMatrix, {F, d});
    e.down_b = b.get(p + "ffn.down.bias", kF32, {d});
    if (b.ok && e.gate->type != e.up->type) return fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
  }
  if (b.ok && L != hp.enc_n_layers) return fail("voxtral_realtime: the file holds too few tensors for its encoder");
  w.proj_linear_1 = b.get("proj.linear_1.weight", kMatrix, {hp.proj_input_dim, h});
  w.proj_linear_2 = b.get("proj.linear_2.weight", kMatrix, {h, h});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  speechlm::DecoderBinding opt;
  opt.qk_norm = false;
  opt.output_norm = false;  // bound after the ada weights, as the file orders them
  if (transcribe_status st = speechlm::bind_decoder(ctx, hp.dec, opt, kTag, w.dec)) return st;
  w.ada1.assign(w.dec.layers.size(), nullptr);
  w.ada2.assign(w.dec.layers.size(), nullptr);
  for (size_t i = 0; i < w.dec.layers.size() && b.ok; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    w.ada1[i] = b.get(p + "ada.linear_1.weight", kMatrix, {h, A});
    w.ada2[i] = b.get(p + "ada.linear_2.weight", kMatrix, {A, h});
  }
  w.dec.output_norm = b.get("dec.output_norm.weight", kF32, {h});
  w.time_inv_freq = b.get("dec.time_embed.inv_freq", kF32, {hp.time_embed_dim / 2});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status ensure_ada_scale(Session& s, const Model& m, int32_t t) {
  if (s.ada != nullptr && s.ada_delay == t) return TRANSCRIBE_OK;
  const int64_t h = m.hp.dec.hidden, E = m.hp.time_embed_dim, L = m.hp.dec.n_layers;
  std::vector<float> omega(static_cast<size_t>(E / 2));
  ggml_backend_tensor_get(m.w.time_inv_freq, omega.data(), 0, omega.size() * sizeof(float));
  std::vector<float> e(static_cast<size_t>(E));
  for (int64_t i = 0; i < E / 2; ++i) {
    e[static_cast<size_t>(i)] = static_cast<float>(std::cos(static_cast<double>(t) * omega[static_cast<size_t>(i)]));
    e[static_cast<size_t>(E / 2 + i)] = static_cast<float>(std::sin(static_cast<double>(t) * omega[static_cast<size_t>(i)]));
  }
  guarded_buffer_free(s.ada_buf);
  if (s.ada_ctx) ggml_free(s.ada_ctx);
  s.ada_buf = nullptr;
  s.ada = nullptr;
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  s.ada_ctx = ggml_init(ip);
  if (s.ada_ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_tensor* ada = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, h, L);
  ggml_set_name(ada, "ada.scale_all");
  s.ada_buf = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
  if (s.ada_buf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!speechlm::new_context(s.compute_ctx, 16u << 20,
                             "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* ctx = s.compute_ctx;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 2048, false);
  ggml_tensor* ein = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
  ggml_set_input(ein);
  ggml_tensor* all = nullptr;
  for (int64_t l = 0; l < L; ++l) {
    ggml_tensor* a = ggml_gelu_erf(ctx, ggml_mul_mat(ctx, m.w.ada1[static_cast<size_t>(l)], ein));
    a = ggml_mul_mat(ctx, m.w.ada2[static_cast<size_t>(l)], a);  // [h, 1]
    all = all == nullptr ? a : ggml_concat(ctx, all, a, 1);
  }
  ggml_set_output(all);
  ggml_build_forward_expand(graph, all);
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral_realtime: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(ein, e.data(), 0, e.size() * sizeof(float));
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> scale = speechlm::read_f32(all), norm(static_cast<size_t>(h));
  for (int64_t l = 0; l < L; ++l) {
    ggml_backend_tensor_get(m.w.dec.layers[static_cast<size_t>(l)].ffn_norm, norm.data(), 0, norm.size() * sizeof(float));
    for (int64_t c = 0; c < h; ++c) {
      float& v = scale[static_cast<size_t>(l * h + c)];
      v = (1.0f + v) * norm[static_cast<size_t>(c)];
    }
  }
  ggml_backend_tensor_set(ada, scale.data(), 0, scale.size() * sizeof(float));
  s.ada = ada;
  s.ada_delay = t;
  ++s.ada_builds;
  return TRANSCRIBE_OK;
}

std::vector<causal_lm::LayerWeights> ada_layers(ggml_context* ctx, const Session& s, const Model& m) {
  std::vector<causal_lm::LayerWeights> layers = m.w.dec.layers;
  const int64_t h = m.hp.dec.hidden;
  for (size_t l = 0; l < layers.size(); ++l)
    layers[l].ffn_norm = ggml_view_1d(ctx, s.ada, h, l * static_cast<size_t>(h) * sizeof(float));
  return layers;
}

Model::~Model() {
  packed.reset();
  weights.release();
  backends.release();
}

Session::~Session() {
  kv.reset();
  kv_batched.reset();
  st.enc_cache.reset();
  guarded_buffer_free(ada_buf);
  if (ada_ctx) ggml_free(ada_ctx);
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::voxtral_realtime
