// The moonshine family: an encoder-decoder recognizer for short utterances that reads raw
// 16 kHz samples through a three-layer convolution stem, a transformer encoder with partial
// rotary positions, and a transformer decoder with self-attention, cross-attention and a gated
// SiLU feed-forward whose output projection is the token embedding. Registered as the
// "moonshine" architecture; whole utterances only, greedy decoding.
//
// The decoder pieces (key/value cache, attention with head padding, the decoder and
// fixed-window step graphs, one decode step) are shared with moonshine_streaming, whose
// decoder differs only in its rotary width and its separate output head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::moonshine {

struct MoonshineHparams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0, max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = 0, eos_token_id = 0, pad_token_id = 0, decoder_start_token_id = 0;
  float partial_rotary_factor = 0.9f, rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool lang_detect = false, translate = false, timestamps = false;

  // Encoder frames for n samples; 0 when the stem leaves none.
  int32_t encoder_frames(int64_t n_samples) const;
};

// The largest decoder position table a file may declare: the self cache holds that many
// positions per layer, so a damaged value must not size a huge buffer.
inline constexpr int32_t kMaxPositions = 4096;

struct EncoderBlock {  // ten handles
  ggml_tensor *norm_attn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr;
  ggml_tensor *norm_ffn = nullptr, *fc1 = nullptr, *fc1_b = nullptr, *fc2 = nullptr, *fc2_b = nullptr;
};

struct DecoderBlock {  // fifteen handles
  ggml_tensor *norm_self = nullptr, *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_out = nullptr;
  ggml_tensor *norm_cross = nullptr, *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr,
              *cross_out = nullptr;
  ggml_tensor *norm_ffn = nullptr, *fc1 = nullptr, *fc1_b = nullptr, *fc2 = nullptr, *fc2_b = nullptr;
};

struct MoonshineWeights {
  ggml_tensor *conv0_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<DecoderBlock> dec;
};

// Self keys and values hold n_layers x capacity x D elements (layer j from j x capacity x D,
// position p at p x D; head h of a position occupies [h x head_dim, (h+1) x head_dim)). Cross
// keys and values hold n_layers x T x D, head by head: layer j from j x T x D, head h of it
// from h x T x head_dim, frame t at t x head_dim. Each step reads every frame of a head, and
// read in one run they stream from memory instead of one cache line pair per frame.
//
// write_cross_kv puts one layer's [D, T] projections there.
struct MoonshineKvCache {
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t capacity = 0, n_self_k = 0, n_self_v = 0, cross_len = 0, batch = 1;
  uint8_t cross_ready = 0;
  int32_t type = 0;  // 0 F32, 1 F16
  int32_t width = 0, n_layers = 0;
};

// `tag` prefixes the messages ("moonshine" or "moonshine_streaming").
bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t cross_len, int32_t D,
                   int32_t n_layers, int32_t type, const char* tag = "moonshine");
void kv_cache_free(MoonshineKvCache& cache);
void write_cross_kv(ggml_context* ctx, ggml_cgraph* graph, MoonshineKvCache& cache, int layer, ggml_tensor* k,
                    ggml_tensor* v, int32_t head_dim);

// Rotated dimensions of a head: head_dim x factor, rounded down to even.
int32_t rotary_dims(int32_t head_dim, float factor);
// The head width attention runs at: head_dim, or the next multiple of `multiple` when positive.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);

// Attention of q [hd, Tq, H] over k and v [hd, Tk, H] (views allowed), scale 1/sqrt(hd), the
// heads zero-padded to `padded` first and cut back after; mask additive [Tk, Tq] or null.
// Result [hd x H, Tq].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int32_t head_dim, int32_t padded, bool flash);
// residual + (fc2 · (u[0..G) ⊙ SiLU(u[G..2G))) + fc2_b) with u = fc1 · x + fc1_b; without the
// residual when it is null.
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1, ggml_tensor* fc1_b, ggml_tensor* fc2,
                       ggml_tensor* fc2_b, ggml_tensor* residual = nullptr);

// Holds the encoder layers' products and the decoder's cross-attention projections (they read
// the encoder's frames) in the product kernel's layout from load; the decoder's token-step
// products read one column at a time and stay plain.
void hold_product_weights_of(const std::vector<EncoderBlock>& enc, const std::vector<DecoderBlock>& dec);

// What the decoder graphs need of a model, so both families share them.
struct DecoderSpec {
  const char* tag = "moonshine";
  int32_t n_layers = 0, d_model = 0, n_heads = 0, head_dim = 0, rot_dims = 0, padded = 0, n_ctx_orig = 0;
  float rope_theta = 10000.0f;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // the output projection [D, V]
  const std::vector<DecoderBlock>* blocks = nullptr;
  std::vector<int32_t> named_blocks;  // blocks whose output gets the name "dec.block.%d.out"
};

DecoderSpec decoder_spec(const MoonshineHparams& hp, const MoonshineWeights& w);

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct EncoderGraph {
  ggml_tensor *audio = nullptr, *pos_ids = nullptr, *out = nullptr;
  int32_t T = 0;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                 int32_t n_samples, bool flash);
// Projects the encoder output into the cross cache; `input_name` names the input tensor.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t T,
                                  const char* input_name = "dec.encoder_out");
DecoderGraph build_decoder_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t n_tokens,
                                 int32_t n_past, int32_t T, bool want_argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t n_kv, int32_t T,
                           bool flash);

// The most threads a token step runs on. A step is a few hundred small nodes, each closed by
// a barrier of all the threads: past four, the barriers cost more than the threads add, and
// far more on a machine busy past its cores, where one thread off its CPU holds up the rest
// at every node (the base shape's 40 steps: 1.3-2.6 s on 8 threads against 0.13-1.0 s on 4,
// at loads of 30-50 on 15 cores). The encoder keeps all the threads.
inline constexpr int kMaxStepThreads = 4;

// One decoder step through a freshly built decoder graph: what it needs of the session.
struct StepContext {
  ggml_context*& compute_ctx;
  ggml_backend_sched_t& sched;
  const BackendSelection& backends;
  const DecoderSpec& spec;
  MoonshineKvCache& cache;
  int32_t T = 0;
  bool flash = true;
  bool dumps = true;  // first-step and named dumps when tensor dumps are on
  const char* prefix = "moonshine run";  // of the failure messages
  StepThreads* threads = nullptr;        // the steps' thread count, when it follows the machine's load
};
transcribe_status decode_step(StepContext& c, int32_t n_past, int32_t token, bool first, const char* dump_name,
                              int32_t* next);

class MoonshineModel : public transcribe_model {
 public:
  MoonshineModel() = default;
  ~MoonshineModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineHparams hp;
  MoonshineWeights w;
  BackendSelection backends;
  WeightStore weights;
};

class MoonshineSession : public transcribe_session {
 public:
  MoonshineSession() = default;
  ~MoonshineSession() override;
  MoonshineModel& mmodel() const { return *static_cast<MoonshineModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> encoder_out;  // D x T_enc
  MoonshineKvCache cache;
  int32_t T_enc = 0;
  bool enc_flash = true, dec_flash = true;
  bool fixed_window = false;  // decode through the fixed-window step graph (GPU backends; tests)
};

bool register_moonshine_arch();
const transcribe_arch_ops* moonshine_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* params);

// Small helpers both families use.
bool special_ids_valid(int32_t vocab, std::initializer_list<int32_t> ids);

}  // namespace transcribe::moonshine
