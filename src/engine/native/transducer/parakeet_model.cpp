// Loading a parakeet model: keys, vocabulary, front end, weights on the chosen backends,
// folded batch norms, pointwise weights in a faster type and the host decoder heads. A failed step
// leaves nothing behind: the partly built model is deleted.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include <ggml-alloc.h>
#include <gguf.h>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/arch.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "engine/native/transducer/parakeet_stream.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::parakeet {
namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_capability_defaults(ParakeetModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.translate = 0;
  m.features |= 1ull << 3;
}

// Only an RNN-T head has a streaming decoder, and only the chunked styles have a streaming
// geometry; a model that cannot stream must not say it can.
bool can_stream(const ParakeetHparams& hp) {
  if (hp.head_kind != HeadKind::rnnt) return false;
  if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc)
    return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
           !hp.att_chunk_right_choices.empty();
  return hp.att_context_style == AttContextStyle::chunked_limited && hp.att_context_left >= 0 &&
         hp.att_context_right >= 0;
}

// Encoder products go to the fast (possibly repacked) buffers; the heads read their weights
// back to the host and must stay in the plain buffer.
bool layer_product_weight(const ggml_tensor* t);
bool reads_silu(const ggml_tensor* t);

bool encoder_matmul_weight(const ggml_tensor* t) {
  if (!ggml_is_quantized(t->type) || ggml_n_dims(t) < 2) return false;
  // Our own K-quant product reads the file's blocks in the plain buffer, faster than ggml's
  // repacked ones; the layers' products all reach it.
  if (layer_product_weight(t) && kquant_product_available() && kquant_weight_fits(t)) return false;
  return std::strncmp(t->name, "enc.", 4) == 0 || std::strncmp(t->name, "prompt.", 7) == 0;
}

// The heads' weights are copied to host floats at load; nothing reads them on the backend.
bool decoder_head_weight(const ggml_tensor* t) {
  return std::strncmp(t->name, "pred.", 5) == 0 || std::strncmp(t->name, "joint.", 6) == 0 ||
         std::strncmp(t->name, "head.ctc.", 9) == 0;
}

bool conv_module_weight(const ggml_tensor* t, const char* kind) {
  return std::strncmp(t->name, "enc.blocks.", 11) == 0 && std::strstr(t->name, kind) != nullptr &&
         std::strstr(t->name, ".weight") != nullptr;
}

// The convolution module's pointwise weights, stored F16, are held in a type the CPU
// multiplies faster: Q8_0 (beside the other products in the fast buffers) when the encoder's
// matrices are quantised anyway, else F32 for ggml's product. Our own float product widens
// F16 exactly as the load would, so where it runs they stay F16, at half the memory.
ggml_type pointwise_held_type(const gguf_context* g) {
  const int64_t id = gguf_find_tensor(g, "enc.blocks.0.ff1.linear1.weight");
  const bool quantised = id >= 0 && ggml_is_quantized(gguf_get_tensor_type(g, id));
  if (quantised) return GGML_TYPE_Q8_0;
  return float_product_available() ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

transcribe_status fold_batch_norms(ParakeetModel& m) {
  const int L = m.hp.n_layers, d = m.hp.d_model;
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(2 * L + 1), nullptr, true};
  m.bn_ctx = ggml_init(ip);
  if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<std::vector<float>> scales(static_cast<size_t>(L)), shifts(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i) {
    ParakeetLayerWeights& lw = m.w.layers[static_cast<size_t>(i)];
    std::vector<float> g, b, mean, var;
    if (!read_tensor_to_f32(lw.conv_bn_w, g) || !read_tensor_to_f32(lw.conv_bn_b, b) ||
        !read_tensor_to_f32(lw.bn_mean, mean) || !read_tensor_to_f32(lw.bn_var, var))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    auto& sc = scales[static_cast<size_t>(i)];
    auto& sh = shifts[static_cast<size_t>(i)];
    sc.resize(static_cast<size_t>(d));
    sh.resize(static_cast<size_t>(d));
    for (int c = 0; c < d; ++c) {
      size_t k = static_cast<size_t>(c);
      sc[k] = g[k] / std::sqrt(var[k] + 1e-5f);
      sh[k] = b[k] - mean[k] * sc[k];
    }
    lw.bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, d);
    lw.bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, d);
    if (lw.bn_scale == nullptr || lw.bn_shift == nullptr) return TRANSCRIBE_ERR_BACKEND;
  }
  m.bn_buf = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.backends.cpu());
  if (m.bn_buf == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (int i = 0; i < L; ++i) {
    ParakeetLayerWeights& lw = m.w.layers[static_cast<size_t>(i)];
    ggml_backend_tensor_set(lw.bn_scale, scales[static_cast<size_t>(i)].data(), 0, sizeof(float) * d);
    ggml_backend_tensor_set(lw.bn_shift, shifts[static_cast<size_t>(i)].data(), 0, sizeof(float) * d);
  }
  return TRANSCRIBE_OK;
}

// The encoder layers' Q8_0 product weights, held from here on in the product kernel's own
// layout so that no streamed chunk pays for regrouping them (see q8_0_regroup_weight). Each of
// these reaches the graphs only through weight_product/residual_product; the positional
// projection, which ggml's own product reads, stays plain, and so does every weight while
// tensors are dumped for debugging. Most are regrouped as they are read (layer_product_weight);
// this catches the rest. One tensor a task, on the load's threads.
void regroup_layer_weights(ParakeetModel& m) {
  std::vector<HeldProductWeight> ws;
  for (const ParakeetLayerWeights& L : m.w.layers)
    for (ggml_tensor* t : {L.ff1_w1, L.ff1_w2, L.q_w, L.k_w, L.v_w, L.out_w, L.pw1_w, L.pw2_w, L.ff2_w1, L.ff2_w2})
      if (t != nullptr) ws.push_back({t, reads_silu(t)});
  hold_product_weights(ws);
}

// By name, the weights regroup_layer_weights takes from each layer: "enc.blocks.<i>." and one
// of these.
// Of those, the feed-forward modules' second products, which read the first's SiLU.
bool reads_silu(const ggml_tensor* t) {
  const size_t n = std::strlen(t->name), tail = std::strlen(".linear2.weight");
  return n > tail && std::strcmp(t->name + n - tail, ".linear2.weight") == 0;
}

bool layer_product_weight(const ggml_tensor* t) {
  static constexpr const char* kProducts[] = {
      "ff1.linear1.weight", "ff1.linear2.weight", "attn.linear_q.weight",    "attn.linear_k.weight",
      "attn.linear_v.weight", "attn.linear_out.weight", "conv.pointwise1.weight", "conv.pointwise2.weight",
      "ff2.linear1.weight", "ff2.linear2.weight"};
  if (std::strncmp(t->name, "enc.blocks.", 11) != 0) return false;
  const char* p = t->name + 11;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p++ != '.') return false;
  for (const char* name : kProducts)
    if (std::strcmp(p, name) == 0) return true;
  return false;
}

transcribe_status load_into(ParakeetModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "tdt-0.6b-v2" : info->variant;
  set_capability_defaults(m);
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = m.vocab.load(g)) return st;
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  if (can_stream(m.hp)) {
    m.caps.streaming = 1;
  } else if (m.caps.streaming) {
    log_printf(log_warn, "parakeet: the file claims streaming, but this model cannot stream (needs an RNN-T head and a "
                    "chunked attention context); streaming is off");
    m.caps.streaming = 0;
  }
  FrontendConfig fc;
  fc.sample_rate = m.hp.frontend.sample_rate;
  fc.num_mels = m.hp.frontend.num_mels;
  fc.n_fft = m.hp.frontend.n_fft;
  fc.win_length = m.hp.frontend.win_length;
  fc.hop_length = m.hp.frontend.hop_length;
  fc.pre_emphasis = m.hp.frontend.pre_emphasis;
  fc.f_min = m.hp.frontend.f_min;
  fc.f_max = m.hp.frontend.f_max;
  fc.normalize = m.hp.frontend.normalize;
  fc.pad_mode = "constant";
  fc.ceil_frame_count = false;
  m.mel.emplace(fc);

  if (transcribe_status st = select_model_backend(params->backend, static_cast<ggml_backend_dev_t>(params->device),
                                                  "parakeet", &m.backends))
    return st;
  m.primary_backend = m.backends.primary;
  m.backend_name = backend_kind_name(m.backends.primary_kind);
  if (transcribe_status st = load_weights(info->path.c_str(), m.backends, "parakeet", &m.weights, &encoder_matmul_weight,
                                              [pw = pointwise_held_type(g)](const ggml_tensor* t) {
                                                if (conv_module_weight(t, ".conv.pointwise")) return pw;
                                                // The depthwise kernels are read as F32.
                                                if (conv_module_weight(t, ".conv.depthwise")) return GGML_TYPE_F32;
                                                // The subsampling stack's F16 products take the
                                                // CPU's slow half-precision path.
                                                if (std::strncmp(t->name, "enc.pre_encode.", 15) == 0)
                                                  return GGML_TYPE_F32;
                                                return t->type;
                                              },
                                              &decoder_head_weight,
                                              [regroup = !debug_dump_init()](ggml_tensor* t) {
                                                if (regroup && layer_product_weight(t)) q8_0_regroup_weight(t, reads_silu(t));
                                              },
                                              [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;

  bool embedded = false;
  if (gguf_get_bool_or(g, "stt.parakeet.diarizer.embedded", "parakeet", false, &embedded) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (embedded) {
    std::string prefix;
    if (gguf_get_string_or(g, "stt.parakeet.diarizer.tensor_prefix", "parakeet", "sortformer.", &prefix) !=
        TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    auto d = std::make_unique<sortformer::Diarizer>();
    if (transcribe_status st = sortformer::load_embedded(g, m.weights.ctx, prefix, *d)) return st;
    m.diarizer = std::move(d);
  }

  if (m.hp.conv_norm_type == ConvNormType::batch_norm) {
    if (transcribe_status st = fold_batch_norms(m)) return st;
  }
  // The token table is not needed until the first decode, after the encoder: it is made
  // meanwhile.
  if (transcribe_status st = prepare_decoder_heads(m.hp, m.w, m.decoder, kTokenTableMaxBytes, true))
    return st;
  m.weights.drop_read_once();
  if (m.diarizer) {
    if (transcribe_status st = sortformer::fold_batch_norms(*m.diarizer, m.backends.cpu())) return st;
    sortformer::build_frontend(*m.diarizer);
    m.features |= 1ull << TRANSCRIBE_FEATURE_DIARIZATION;
  }
  regroup_layer_weights(m);
  return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != parakeet_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new ParakeetSession();
  s->model = model;
  s->memo_len = -1;
  s->last_token = -1;
  s->first_chunk = true;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  *out = s;
  return TRANSCRIBE_OK;
}

bool ext_supported(const transcribe_model* model, int kind, uint32_t tag) {
  if (model == nullptr || kind != 1) return false;
  const auto* m = static_cast<const ParakeetModel*>(model);
  if (tag == kTagPKST) return m->hp.att_context_style == AttContextStyle::chunked_limited;
  if (tag == kTagPKBS) return m->hp.att_context_style == AttContextStyle::chunked_limited_with_rc;
  return false;
}

const transcribe_arch_ops kOps = {
    "parakeet",           &parakeet_load,           &session_init,           &parakeet_run,
    &parakeet_run_batch,  &parakeet_stream_prepare, &parakeet_stream_begin,  &parakeet_stream_feed,
    &parakeet_stream_finalize, &parakeet_stream_reset, &ext_supported,       nullptr,
};

// Installs the table at start-up when this object is linked in whole; programs that link the
// library normally call register_parakeet_arch().
TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* parakeet_ops() { return &kOps; }

bool register_parakeet_arch() { return register_arch(&kOps); }

transcribe_status parakeet_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                                transcribe_model** out) {
  const std::int64_t t0 = now_us();
  auto m = std::make_unique<ParakeetModel>();
  m->ops = &kOps;
  if (transcribe_status st = load_into(*m, info, params)) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

ParakeetModel::~ParakeetModel() {
  diarizer.reset();  // its folded batch norms live on one of the backends
  guarded_buffer_free(bn_buf);
  if (bn_ctx) ggml_free(bn_ctx);
  weights.release();
  backends.release();
}

void ParakeetSession::replace_compute_ctx(size_t bytes) {
  if (compute_ctx) ggml_free(compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  compute_ctx = ggml_init(ip);
  enc_out = nullptr;
}

std::vector<float> ParakeetSession::encoder_frames() const {
  if (!enc_host.empty() || enc_out == nullptr || enc_out->buffer == nullptr) return enc_host;
  std::vector<float> out(static_cast<size_t>(ggml_nelements(enc_out)));
  ggml_backend_tensor_get(enc_out, out.data(), 0, out.size() * sizeof(float));
  return out;
}

ParakeetSession::~ParakeetSession() {
  guarded_sched_free(chunk_sched);
  if (chunk_ctx) ggml_free(chunk_ctx);
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
  guarded_buffer_free(cache_buf);
  if (cache_ctx) ggml_free(cache_ctx);
  guarded_buffer_free(memo_buf);
  if (memo_ctx) ggml_free(memo_ctx);
  guarded_buffer_free(run_positions_buf);
  if (run_positions_ctx) ggml_free(run_positions_ctx);
}

int prompt_id_for(const ParakeetHparams& hp, const char* language) {
  if (!hp.prompt.enabled) return -1;
  if (language == nullptr || *language == '\0') {
    if (hp.prompt.auto_id >= 0) return hp.prompt.auto_id;
    return hp.prompt.indices.empty() ? -1 : hp.prompt.indices[0];
  }
  for (size_t i = 0; i < hp.prompt.locales.size(); ++i)
    if (hp.prompt.locales[i] == language) return hp.prompt.indices[i];
  // The app passes the language codes of general.languages ("en"), while the table holds
  // locales ("en-US"): the first locale of the same language serves it.
  auto primary = [](std::string_view tag) {
    std::string p(tag.substr(0, tag.find_first_of("-_")));
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return p;
  };
  const std::string want = primary(language);
  for (size_t i = 0; i < hp.prompt.locales.size(); ++i)
    if (!want.empty() && primary(hp.prompt.locales[i]) == want) return hp.prompt.indices[i];
  return -1;
}

void fill_position_table(float* out, int P, int d, double centre, int n_threads) {
  std::vector<double> freq(static_cast<size_t>(std::max(d / 2, 0)));
  for (int j = 0; j < d / 2; ++j) freq[static_cast<size_t>(j)] = std::exp(-9.2103405 / d * 2.0 * j);
  // A 30 s window's table is ~750 rows of 1024 sines and cosines: runs of rows on several
  // threads, each thread writing (and first touching) its own rows.
  constexpr int kRowsPerRun = 32;
  const int runs = (P + kRowsPerRun - 1) / kRowsPerRun;
  parallel_for(runs, n_threads, [&](int r) {
    for (int i = r * kRowsPerRun, end = std::min(P, i + kRowsPerRun); i < end; ++i) {
      const double p = centre - i;
      float* row = out + static_cast<size_t>(i) * d;
      for (int j = 0; j < d / 2; ++j) {
        row[2 * j] = static_cast<float>(std::sin(p * freq[static_cast<size_t>(j)]));
        row[2 * j + 1] = static_cast<float>(std::cos(p * freq[static_cast<size_t>(j)]));
      }
      if (d % 2 != 0) row[d - 1] = 0.0f;
    }
    return true;
  });
}

void fill_position_table(std::vector<float>& out, int P, int d, double centre, int n_threads) {
  out.resize(static_cast<size_t>(P) * d);  // every value is written below
  fill_position_table(out.data(), P, d, centre, n_threads);
}

void fill_position_input(ggml_tensor* t, int d, double centre, int n_threads, std::vector<float>& scratch) {
  const int P = static_cast<int>(t->ne[1]);
  // Written where the graph reads it when that is host memory, instead of a host copy the
  // size of the table that is uploaded.
  if (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) && t->type == GGML_TYPE_F32 &&
      ggml_is_contiguous(t) && t->ne[0] == d && ggml_nelements(t) == int64_t{P} * d) {
    fill_position_table(static_cast<float*>(t->data), P, d, centre, n_threads);
    return;
  }
  fill_position_table(scratch, P, d, centre, n_threads);
  if (t->buffer != nullptr)
    ggml_backend_tensor_set(t, scratch.data(), 0, std::min(ggml_nbytes(t), scratch.size() * sizeof(float)));
}

}  // namespace transcribe::parakeet
