// What the conformer encoder-decoder families (cohere_asr, canary) share: a FastConformer
// encoder behind the 8x convolutional subsampling, a pre-norm transformer decoder with learned
// positions, an embedding norm, self- and cross-attention and biases everywhere, the K/V caches,
// and one greedy run over a family-made prompt. A family binds its own tensor names into these
// records, builds its prompt and fills its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::encdec {

struct AedHParams {
  int32_t enc_layers = 0, enc_d_model = 0, enc_heads = 0, enc_d_ff = 0, conv_kernel = 0, subsampling_factor = 0,
          subsampling_channels = 0, pos_emb_max_len = 0;
  int32_t dec_layers = 0, dec_d_model = 0, dec_heads = 0, dec_d_ff = 0, dec_max_pos = 0, vocab = 0;
  bool relu = false;          // else SiLU
  bool log_softmax = true;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float pre_emphasis = 0, f_min = 0, f_max = 0;
  std::string pad_mode = "reflect";
};

struct AedBatchNorm {
  ggml_tensor *w = nullptr, *b = nullptr, *mean = nullptr, *var = nullptr;
};

struct AedAttention {
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *o_w = nullptr, *o_b = nullptr;
};

struct AedDecoderLayer {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  AedAttention self_attn;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  AedAttention cross_attn;
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct AedWeights {
  PreEncodeWeights pre;
  std::vector<ConformerLayerWeights> enc;
  std::vector<AedBatchNorm> bn;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;  // encoder to decoder width, optional
  ggml_tensor *token_embd = nullptr, *pos_enc = nullptr, *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<AedDecoderLayer> dec;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // null: the token embedding
  ggml_tensor* head_b = nullptr;
};

class AedModel : public transcribe_model {
 public:
  ~AedModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  AedHParams hp;
  AedWeights w;
  BackendSelection backends;
  WeightStore weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  ggml_context* promoted_ctx = nullptr;  // F32 copies of F16 pointwise-convolution weights
  ggml_backend_buffer_t promoted_buf = nullptr;
  std::optional<MelFrontend> mel;
  int32_t eos_id = -1;
};

struct AedKvCache {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
  int32_t n_ctx = 0, n_past = 0, T_enc = 0, type = 0;
  void release();
};

class AedSession : public transcribe_session {
 public:
  ~AedSession() override;
  AedModel& amodel() const { return *static_cast<AedModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  AedKvCache kv;
  std::vector<float> features, pos_table, inv_freq, enc_out;
  bool flash_enc = true, flash_dec = true;
  bool fixed_window = false;  // decode through the fixed-window step graph (GPU backends; tests)
};

// ---- loading ----
// The conformer encoder's tensors ("enc.pre_encode.*", "enc.blocks.%d.*"), as both families name them.
void bind_encoder(family::Binder& b, const AedHParams& hp, ggml_context* ctx, AedWeights& w);
// The keys of the shared encoder under `prefix` ("stt.canary."), in file order; use_bias is read
// for its type and dropped (absent: `use_bias_default`).
void read_encoder_keys(family::KeyReader& r, const std::string& prefix, bool use_bias_default, AedHParams& hp);
// The stt.frontend.* keys in file order, then the optional pad_mode ("reflect"); the type, window
// and normalize names and the checks are the family's. Status of the first failure, else 0.
struct AedFrontendNames {
  std::string type, window, normalize;
};
transcribe_status read_frontend_keys(family::KeyReader& r, AedHParams& hp, AedFrontendNames& names);
// What a family's file calls a decoder layer's tensors; an attention's are q, k, v and `attn_out`
// under "self_attn." and "cross_attn.".
struct AedDecoderNames {
  const char* layer;                  // before the index: "dec.layer."
  const char *norm1, *norm2, *norm3;  // before self attention, cross attention, feed-forward
  const char* attn_out;
  const char *ffn_up, *ffn_down;
};
// Binds hp.dec_layers layers of width d and feed-forward width g through b (the layers after a
// failed tensor are left unbound). A count the file's tensors cannot hold fails first:
// "<tag>: %d decoder layers exceed the file's tensors" and status 4.
transcribe_status bind_decoder_layers(family::Binder& b, const AedHParams& hp, int64_t d, int64_t g,
                                      const AedDecoderNames& n, AedWeights& w);
// Folds every layer's batch norm into a per-channel scale and shift on the host backend.
transcribe_status fold_batch_norm(AedModel& m);
// The encoder layers' products, held in the product kernel's layout from load.
void hold_encoder_weights(const AedModel& m);
// On a CPU backend, F32 copies of the F16 pointwise-convolution weights of every layer (the
// first, then the second), so that those products keep 32-bit activations. 0 or 8. Where the
// file's F16 tensors were loaded read-once (`read_once_pointwise`), their buffer is freed once
// they are copied: only the F32 copies stay resident.
transcribe_status promote_pointwise_convs(AedModel& m, const char* tag);
// The weights `promote_pointwise_convs` copies and no product reads: with a CPU primary, the
// encoder layers' F16 pointwise-convolution weights.
bool read_once_pointwise(const AedModel& m, const ggml_tensor* t);
// Adds each encoder layer's Q bias into its pos_bias_u and pos_bias_v and drops it: the
// attention reads Q only as Q + u and Q + v, so its scores stay the same and one addition per
// layer goes.
void fuse_q_bias(AedModel& m, const char* tag);
// The mel front end: symmetric Hann, per-feature normalisation, the file's tables when present.
transcribe_status init_frontend(AedModel& m, const ModelFileInfo* info, const char* tag);
uint64_t compute_max_audio_ms(const AedHParams& hp);
int32_t encoder_frames(int32_t n, int32_t factor);

// ---- graphs ----
// 2T - 1 rows of d values: row r is the relative distance T - 1 - r, sin and cos interleaved.
void fill_position_table(int d, int T, std::vector<float>& inv_freq, std::vector<float>& table);

struct AedEncoderGraph {
  ggml_tensor *mel = nullptr, *pos = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};
AedEncoderGraph build_encoder_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, int n_mel_frames,
                                    FlashKv flash_kv, bool flash, const char* backend_name, const char* tag);

struct AedDecoderGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr, *encoder_out = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};
bool kv_cache_init(AedKvCache& kv, ggml_backend_t backend, int n_ctx, int T_enc, int d, int n_layers, int type,
                   const char* tag);
AedDecoderGraph build_cross_kv_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, const AedKvCache& kv,
                                     int T_enc, const char* tag);
AedDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const AedWeights& w, const AedHParams& hp,
                                       const AedKvCache& kv, int n_tokens, int n_past, int T_enc, bool want_argmax,
                                       bool flash, const char* tag);

// One token at a position given as input, over a fixed window of max_n_kv cache rows whose
// unfilled rows the "step.mask" input hides: built once, it serves every step of a decode.
struct AedStepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};
AedStepGraph build_step_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, const AedKvCache& kv,
                              int max_n_kv, int T_enc, bool flash, const char* tag);

// ---- session ----
// n_ctx of the session parameters (0 when the record is too short to hold it).
void init_session(AedSession& s, const transcribe_session_params* params);
// The self-cache positions a session decodes with: its n_ctx when inside (0, max), else max.
int32_t cache_positions(const AedSession& s);

struct AedDecodeOutcome {
  std::vector<int32_t> tokens;  // without the end id
  bool reached_eos = false;
};
// Features, encoder, cross K/V, the prompt pass and greedy steps up to min(positions - prompt,
// 512) tokens. Statuses as the families document them; on abort (13) or a failure after the
// prompt the tokens so far are in `out`.
// What a family dumps of the encoder graph and of the prompt pass (with dumps on).
struct AedDumpTaps {
  DumpTaps encoder, prompt;
};
// The lines a family's run logs at each step; every text names the family. Those with a "%d" or
// "%s" take the arguments the step gives: the front end's status text, a compute's status, and
// for `kv_cache` the positions, encoder frames, width and layers (a text may print fewer).
struct AedRunTexts {
  const char* tag;
  const char* no_frontend;        // no argument
  const char* frontend_failed;    // %s: status text
  const char* scheduler_failed;
  const char* encoder_ctx;
  const char* encoder_alloc;
  const char* encoder_compute;    // %d
  const char* kv_cache;           // %d positions, %d T_enc, %d width, %d layers
  const char* cross_ctx;
  const char* cross_graph;
  const char* cross_alloc;
  const char* cross_compute;      // %d
  const char* prompt_ctx;
  const char* prompt_graph;
  const char* prompt_alloc;
  const char* prompt_compute;     // %d
  const char* kv_full;            // %d position, or null: the run's truncation warning says it
  const char* step_ctx;           // the fixed-window step graph's context, graph and allocation
  const char* step_graph;
  const char* step_alloc;
  const char* step_compute;       // %d status, %d position; null: a failed step ends the decode
  const char* window_full;        // %d window, %d position, or null
};
transcribe_status run_greedy(AedSession& s, const float* pcm, int32_t n, const std::vector<int32_t>& prompt,
                             const AedRunTexts& texts, AedDecodeOutcome& out, int64_t* decode_start,
                             const AedDumpTaps* taps = nullptr);

}  // namespace transcribe::encdec
