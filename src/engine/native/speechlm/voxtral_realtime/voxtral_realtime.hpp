// The voxtral_realtime family: a causal audio encoder (causal convolution stem, rotary
// transformer layers with sliding-window attention), a projector stacking frames into one
// embedding per audio token, and a causal decoder whose input at every position is a token
// embedding plus the audio embedding of that position. It emits one token per audio token,
// delayed by n_delay tokens; each decoder layer's feed-forward norm is scaled by the delay's
// conditioning (the "ada" scale). One-shot runs (plain or speculative decoding) and a live
// stream whose hypothesis only grows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::voxtral_realtime {

struct HParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  int32_t num_mel_bins = 0, enc_max_pos = 0, enc_sliding_window = 0;
  float enc_rope_theta = 0, enc_rms_eps = 0;
  std::string enc_hidden_act;
  int32_t downsample_factor = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;
  speechlm::DecoderShape dec;
  std::string dec_hidden_act;
  int32_t dec_sliding_window = 0;
  bool tie_word_embeddings = true;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0;
  int32_t time_embed_dim = 0, ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  speechlm::FrontendKeys fe;
  int32_t bos_id = -1, eos_id = -1, n_pieces = 0;

  int32_t samples_per_token() const { return fe.hop_length * audio_length_per_tok; }
};

struct EncoderLayer {
  ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr,
              *down_b = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *final_norm = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor *proj_linear_1 = nullptr, *proj_linear_2 = nullptr;
  speechlm::DecoderWeights dec;
  std::vector<ggml_tensor*> ada1, ada2;  // per decoder layer
  ggml_tensor* time_inv_freq = nullptr;
};

class Model : public transcribe_model {
 public:
  ~Model() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  HParams hp;
  Weights w;
  BackendSelection backends;
  WeightStore weights;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  int32_t bos = -1, pad = 32, eos = -1, n_left = 32;
};

// The live stream's state (reset by stream_begin).
struct StreamState {
  std::vector<float> pcm;      // received samples not yet dropped
  int64_t dropped = 0;         // samples dropped from the front
  int64_t processed = 0;       // total received at the last step
  int32_t n_delay = -1;
  int32_t interval_ms = 1000;
  std::vector<float> conv0_cache, conv1_cache;  // [M, 2] and [d, 1]
  int64_t mel_consumed = 0;    // mel frames through the stem
  std::vector<float> stem;     // stem frames not yet encoded, d each
  int64_t enc_frames = 0;      // encoder frames encoded (absolute)
  int32_t write_slot = 0;
  int64_t slot_offset = 0;     // absolute encoder position of slot 0
  causal_lm::KvCache enc_cache;
  std::vector<float> embeds;   // audio embeddings from index first_embed on
  int64_t first_embed = 0, embeds_made = 0;
  bool primed = false, finished = false;
  int64_t next_pos = 0;
  int32_t last_token = -1;
  std::vector<int32_t> tokens;
  int64_t final_tokens = -1;
  int64_t mel_us = 0, stem_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
  std::vector<float> prime_logits, gen8_logits;  // kept for the final step's dumps
};

class Session : public transcribe_session {
 public:
  ~Session() override;
  Model& rmodel() const { return *static_cast<Model*>(model); }

  bool enc_flash = true, dec_flash = true;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* compute_ctx = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // one slot per utterance of the last batched run
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buf = nullptr;
  ggml_tensor* ada = nullptr;  // "ada.scale_all" [hidden, n_layers]
  int32_t ada_delay = -1;
  int32_t ada_builds = 0;      // how often the scale was computed (tests)
  int32_t n_generated = 0;     // tokens of the last run (benchmarks)
  std::vector<float> mel, audio;
  StreamState st;
};

// The stream extension record, tag "VRST".
struct StreamExt {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t pad;
  int32_t num_delay_tokens;  // -1 model default; 1..15 or 30
  int32_t interval_ms;       // -1 for 1000; >= 0 as given
};
inline constexpr uint32_t kStreamTag = 0x54535256u;  // "VRST"

bool register_voxtral_realtime_arch();
const transcribe_arch_ops* voxtral_realtime_ops();

void set_capability_defaults(transcribe_model& m);
transcribe_status read_hparams(const gguf_context* g, HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
transcribe_status ensure_ada_scale(Session& s, const Model& m, int32_t delay);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                            const transcribe_run_params* p);
transcribe_status transcribe_clip(Session& s, const Model& m, const float* pcm, int32_t n, int32_t n_delay, bool dumps,
                                  int32_t n_spec, std::string& text, std::string& raw);
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens);
int32_t spec_count(const transcribe_run_params* p);

// Graphs.
struct EncoderGraph {
  ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
  int32_t T_enc = 0, n_tok = 0;
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel, bool flash);

// B clips padded to n_mel frames: mel [M, n_mel, B], positions [T_enc], one mask [T_enc, T_enc]
// for all of them; out "proj.out.batched" [h, n_tok, B].
struct BatchedEncoderGraph {
  ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
  int32_t T_enc = 0, n_tok = 0, B = 0;
  ggml_cgraph* graph = nullptr;
};
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel,
                                                int32_t B, bool flash);

// B prompts of T tokens each against a cache of B slots. The positions hold T values per
// utterance ([T * B]): the shared blocks rotate every row of the batch by its own position.
struct BatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr, *kv_idx = nullptr,
              *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
  int32_t T = 0, B = 0;
  ggml_cgraph* graph = nullptr;
};
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache,
                                                const std::vector<causal_lm::LayerWeights>& layers, int32_t T,
                                                int32_t B, bool flash);

// One position of each of B utterances, its audio embedding added to the token's.
struct BatchedStepGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr,
              *argmax = nullptr, *logits = nullptr;
  int32_t max_n_kv = 0, B = 0;
  ggml_cgraph* graph = nullptr;
};
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache,
                                          const std::vector<causal_lm::LayerWeights>& layers, int32_t max_n_kv,
                                          int32_t B, bool flash);

struct EmbedderChunkGraph {
  ggml_tensor *mel_in = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr, *out = nullptr, *conv1_next = nullptr;
  ggml_cgraph* graph = nullptr;
};
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_new_mel);

struct EncoderChunkGraph {
  ggml_tensor *embed_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

struct VerifyGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr,
              *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
};
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                               const std::vector<causal_lm::LayerWeights>& layers, int32_t T_v, int32_t max_n_kv,
                               bool flash);

// Decoder layer records with column l of the ada scale as layer l's feed-forward norm.
std::vector<causal_lm::LayerWeights> ada_layers(ggml_context* ctx, const Session& s, const Model& m);

// Streaming slots.
transcribe_status stream_prepare(transcribe_session* s, const transcribe_run_params* run, const transcribe_stream_params* p);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params* run, const transcribe_stream_params* p);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n, transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void stream_reset(transcribe_session* s);
bool ext_supported(const transcribe_model* m, int kind, uint32_t tag);

// The run's and the batch's graph computation: logs `failure` at error level when it fails.
bool computed(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure);
inline constexpr const char* kNoContext =
    "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.";

}  // namespace transcribe::voxtral_realtime
