// The moonshine_streaming family: an encoder-decoder recognizer built for live transcription.
// Raw 16 kHz samples are cut into fixed frames, normalised, compressed and embedded, halved in
// rate twice by causal convolutions and run through transformer blocks whose attention sees a
// sliding window of past and future frames, so audio can be encoded slice by slice. An
// adapter adds learned absolute positions (a table of P rows) and maps frames to the
// decoder's width; the decoder is the moonshine decoder with a separate output head.
//
// Registered as "moonshine_streaming": whole buffers (run) and live streams (the stream
// slots), both bounded by the adapter's position table: audio past its last row is refused
// with status 17, never read out of bounds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/native/encdec/moonshine/moonshine.hpp"

#ifndef TRANSCRIBE_MSST_EXT_DEFINED
#define TRANSCRIBE_MSST_EXT_DEFINED
// The stream extension this family accepts, tag "MSST" (TRANSCRIBE_EXT_MSST).
typedef struct transcribe_moonshine_streaming_stream_ext { /* full 24 */
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved0;
  int32_t decode_interval_ms; /* -1: 240 ms; 0 or more: milliseconds; -2 or less is refused */
  int32_t reserved1;
} transcribe_moonshine_streaming_stream_ext;
#endif

namespace transcribe::moonshine_streaming {

using moonshine::DecoderBlock;
using moonshine::EncoderBlock;

struct MoonshineStreamingHparams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // left, right per encoder layer
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0, max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = 0, eos_token_id = 0, pad_token_id = 0, decoder_start_token_id = 0;
  float partial_rotary_factor = 0.8f, rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool lang_detect = false, translate = false, timestamps = false, streaming = true;

  int32_t samples_per_frame() const { return 4 * frame_len; }  // one encoder frame
  // Encoder frames of c input frames: two stride-2 halvings, rounding up.
  static int32_t encoder_frames(int32_t input_frames) { return ((input_frames + 1) / 2 + 1) / 2; }
};

struct MoonshineStreamingWeights {
  ggml_tensor *log_k = nullptr, *linear = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr,
              *conv2_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor *pos_emb = nullptr, *adapter_proj = nullptr;
  ggml_tensor *token_embd = nullptr, *dec_final_norm = nullptr, *lm_head = nullptr;
  std::vector<DecoderBlock> dec;
};

using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

// Blocks whose outputs carry names for dumps: all of fewer than 9, else the first, the last
// and those at 0.25, 0.5 and 0.75 of the way (halves to even).
std::vector<int32_t> named_blocks(int32_t n_layers);
// The T x T additive window mask of one layer: 0 where key j is within `left` frames before
// (itself included) or `right` frames after query i, else -inf.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out);

class MoonshineStreamingModel : public transcribe_model {
 public:
  MoonshineStreamingModel() = default;
  ~MoonshineStreamingModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MoonshineStreamingHparams hp;
  MoonshineStreamingWeights w;
  BackendSelection backends;
  WeightStore weights;
  moonshine::DecoderSpec decoder;  // filled at load
};

class MoonshineStreamingSession : public transcribe_session {
 public:
  MoonshineStreamingSession() = default;
  ~MoonshineStreamingSession() override;
  MoonshineStreamingModel& mmodel() const { return *static_cast<MoonshineStreamingModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  MoonshineStreamingKvCache cache;
  int32_t cross_T = 0;
  bool enc_flash = true, dec_flash = true;
  std::vector<float> frames;   // the last encoder output, E x T
  std::vector<float> adapted;  // the last adapter output, D x T

  // The live stream.
  std::vector<float> audio;    // fed samples not yet trimmed
  int64_t trimmed = 0;         // samples dropped from the front of `audio`
  std::vector<float> stream_adapted;  // D per committed frame
  std::vector<std::vector<float>> host_k, host_v;  // per decoder layer, D per committed frame
  int32_t E = 0, H = 0;        // committed frames; frames covered by the last decode
  std::deque<std::vector<int32_t>> hypotheses;
  int32_t left_context = 0, right_context = 0, margin = 4, spf = 0, interval_frames = 1;
  transcribe_run_params run_copy{};
  std::vector<int32_t> tokens;  // of the last decode
};

bool register_moonshine_streaming_arch();
const transcribe_arch_ops* moonshine_streaming_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* params);

transcribe_status stream_prepare(transcribe_session* s, const transcribe_run_params* run,
                                 const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params* run,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n, transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void stream_reset(transcribe_session* s);
bool ext_supported(const transcribe_model* model, int kind, uint32_t tag);

// Operations shared by whole-buffer runs and streams.
transcribe_status encode_window(MoonshineStreamingSession& s, const float* pcm, int32_t n, bool dump,
                                std::vector<float>& out, int32_t& T);
// Refused with 17 when first + T passes the position table.
transcribe_status run_adapter(MoonshineStreamingSession& s, const float* frames, int32_t T, int32_t first, bool dump,
                              std::vector<float>& out);
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, int32_t T);
transcribe_status greedy_decode(MoonshineStreamingSession& s, int32_t T, bool dump);
transcribe_status commit_and_decode(MoonshineStreamingSession& s, bool final);
int32_t committed_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& tokens);

// Graph builders.
moonshine::EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                            const MoonshineStreamingHparams& hp, int32_t n_samples, bool flash,
                                            std::vector<ggml_tensor*>* masks);
struct AdapterGraph {
  ggml_tensor *encoder_in = nullptr, *pos_ids = nullptr, *pos_emb = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t T);
struct CrossProjGraph {
  ggml_tensor* in = nullptr;
  std::vector<ggml_tensor*> k, v;
  ggml_cgraph* graph = nullptr;
};
CrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const moonshine::DecoderSpec& d, int32_t n_frames);
CrossProjGraph build_cross_kv_commit_graph(ggml_context* ctx, const moonshine::DecoderSpec& d,
                                           MoonshineStreamingKvCache& cache, int32_t T);

}  // namespace transcribe::moonshine_streaming
