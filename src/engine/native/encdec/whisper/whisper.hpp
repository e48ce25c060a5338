// The whisper family: an encoder-decoder transformer over 80- or 128-bin log-mel features that
// predicts byte-level BPE tokens with timestamp ids. Loaded from a GGUF file ("whisper"
// architecture) or from the older single-file ".bin" format through the core's legacy hand-off;
// both end in the same WhisperModel. A run cuts the input into 30-second windows, decodes each
// with a temperature fallback and timestamp rules, and splits the kept ids into timed segments.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::whisper {

struct WhisperHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0,
          max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_ffn_dim = 0, max_target_positions = 0,
          vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true, scale_embedding = false;
  int32_t decoder_start_token_id = -1, no_timestamps_token_id = -1, sot_token_id = -1, transcribe_token_id = -1,
          translate_token_id = -1, prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens, begin_suppress_tokens;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 8000;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

struct WhisperEncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr,
              *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperAttnWeights {
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr,
              *out_b = nullptr;
};

struct WhisperDecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  WhisperAttnWeights self_attn;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  WhisperAttnWeights cross_attn;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
  std::vector<WhisperEncoderBlock> enc;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
  std::vector<WhisperDecoderBlock> dec;
};

class WhisperModel : public transcribe_model {
 public:
  WhisperModel() = default;
  ~WhisperModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  WhisperHParams hp;
  WhisperWeights w;
  BackendSelection backends;
  WeightStore weights;  // the tensor context and the one weight buffer
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;  // parallel to the codes; empty without lang_detect
  std::optional<MelFrontend> mel;
};

// Self and cross caches of every decoder layer in one backend buffer on the primary backend.
struct WhisperKvCache {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
  int32_t type = 0;  // 0 F32, 1 F16
  int32_t n_ctx = 0, n_batch = 0, n_past = 0, n_audio = 0, n_audio_padded = 0;
  bool cross_ready = false;
  void release();
};

struct WhisperEncOut {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* tensor = nullptr;  // "enc_out", F32 (d_model, T_enc)
  int64_t d0 = 0, d1 = 0;
  int32_t T_enc = 0;
  void release();
};

// Time spent per kind of work over one run, for the TRANSCRIBE_PERF_DEBUG report: each timer
// sums microseconds and counts its events.
struct PerfTimer {
  int64_t us = 0;
  int32_t count = 0;
  void add(int64_t d) {
    us += d;
    ++count;
  }
};

struct WhisperPerf {
  PerfTimer enc_build, enc_alloc, enc_compute, enc_tget;
  PerfTimer cross_build, cross_alloc, cross_compute;
  PerfTimer prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
  PerfTimer step_build, step_alloc, step_compute, step_tget, step_cpu;
  // The host work of a pick: the first one after the prompt, then every later one.
  PerfTimer prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
  PerfTimer step_suppress, step_ts, step_sample, step_logprob;
  int32_t windows = 0;
};

// The report's lines; with_cpu adds the breakdown of the host work of each pick.
std::vector<std::string> perf_report(const WhisperPerf& p, bool with_cpu);

class WhisperSession : public transcribe_session {
 public:
  WhisperSession() = default;
  ~WhisperSession() override;
  WhisperModel& wmodel() const { return *static_cast<WhisperModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  size_t compute_ctx_bytes = 0;
  ggml_backend_sched_t sched = nullptr;
  WhisperEncOut enc_out;
  std::vector<float> enc_out_host;
  std::vector<float> mel;  // frame-major
  WhisperKvCache kv;
  bool flash_enc = true, flash_dec = true;
  bool fixed_window = false;  // decode through one fixed-window step graph (GPU backends; tests)
  std::vector<transcribe_whisper_chunk_trace> chunk_traces;
  WhisperPerf whisper_perf;
  std::vector<double> scratch;
};

// ---- loading ----
void set_capability_defaults(transcribe_model* model);
transcribe_status read_hparams(const gguf_context* g, WhisperHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);
transcribe_status init_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                std::optional<MelFrontend>& out);
std::vector<float> periodic_hann_window(int n);
transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);
bool register_whisper_arch();
const transcribe_arch_ops* whisper_ops();

// ---- graphs ----
struct WhisperEncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* out = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
};

struct WhisperDecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int n_mel_frames, bool flash);
WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int seq_len, int T_enc, bool flash);
WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& kv, ggml_tensor* encoder_out, int T_enc);
// flags: bit 0 stops at the raw logits; bits 8..15 non-zero use flash attention.
WhisperDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int n_tokens, int n_past, int T_enc,
                                           int kv_align, int flags);
WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& kv, int max_n_kv, int T_enc, bool flash);

bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int type, int n_ctx, int d_model, int n_layers,
                   int n_audio);

// ---- decoding rules (host side, no graph) ----
std::vector<float> temperature_schedule(float first, float inc);
int32_t pick_greedy(const float* first, const float* end, float* logprob);
int32_t sample_token(const float* logits, int n, std::mt19937& rng, std::vector<double>* scratch, float temperature);
float token_logprob(const float* first, const float* end, int32_t id, float temperature);
float token_compression_ratio(const std::vector<int32_t>& ids, int32_t n_vocab);
float no_speech_probability(const float* logits, int n, int32_t no_timestamps_id);

struct Attempt {
  std::vector<int32_t> ids, text_ids;
  double logprob_sum = 0;
  int picks = 0;
  bool ended_by_eot = false;
};
void push_token(Attempt& a, int32_t id, int32_t ts_begin, int32_t n_vocab);

void apply_timestamp_rules(float* logits, const std::vector<int32_t>& ids, bool want_ts, int32_t no_timestamps_id,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial_index);

struct SplitResult {
  std::vector<Segment> segments;
  std::vector<std::vector<int32_t>> id_lists;
  int32_t seek_advance = 0;
};
SplitResult split_segments(const std::vector<int32_t>& ids, const Tokenizer& tok, int64_t window_start_ms,
                           int32_t window_frames, bool want_ts, int32_t ts_begin, int32_t n_vocab);
std::string segment_text(const Tokenizer& tok, const std::vector<int32_t>& ids, size_t first, size_t end,
                         int32_t ts_begin, int32_t n_vocab);
std::string render_raw_text(const Tokenizer& tok, const std::vector<int32_t>& ids, int32_t ts_begin);

// ---- session ----
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
bool ext_supported(const transcribe_model* model, int kind, uint32_t tag);
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);

}  // namespace transcribe::whisper
