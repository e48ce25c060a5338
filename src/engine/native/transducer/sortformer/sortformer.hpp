// The sortformer speaker diarizer: a FastConformer encoder, a projection, a small post-LN
// Transformer and a per-frame sigmoid per speaker slot, run chunk by chunk behind a FIFO and
// a compressed speaker cache so that memory stays flat for long recordings. Registered as
// the "sortformer" architecture; a parakeet file may embed the same weights under a prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/blocks/conformer.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/core/model.hpp"

namespace transcribe::sortformer {

inline constexpr uint32_t kTagSFST = TRANSCRIBE_EXT_SFST;

struct SortformerHParams {
  int32_t max_speakers = 0, frame_hop = 0;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0;
  int32_t subsampling_channels = 0, feat_in = 0, pos_emb_max_len = 0;
  std::string conv_norm_type;
  int32_t tf_layers = 0, tf_d_model = 0, tf_heads = 0, tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0, pre_emphasis = 0;
  int32_t chunk_len = 0, spkcache_len = 0, fifo_len = 0, spkcache_update_period = 0;
};

struct TransformerBlock {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct HeadWeights {
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  std::vector<TransformerBlock> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_w = nullptr, *single_b = nullptr;
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;  // unused by any graph; optional
};

struct BatchNormTensors {
  ggml_tensor *w = nullptr, *b = nullptr, *mean = nullptr, *var = nullptr;
};

// What a sortformer model or an embedding parakeet model holds of the diarizer. Tensors point
// into the owner's weight context; the folded batch norms live in bn_ctx / bn_buf.
struct Diarizer {
  SortformerHParams hp;
  PreEncodeWeights pre;
  std::vector<ConformerLayerWeights> blocks;
  std::vector<BatchNormTensors> bn;
  HeadWeights head;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  std::optional<MelFrontend> mel;

  Diarizer() = default;
  Diarizer(const Diarizer&) = delete;
  Diarizer& operator=(const Diarizer&) = delete;
  ~Diarizer();
};

struct StreamConfig {
  int32_t chunk_len = 188, lc = 1, rc = 1, fifo_len = 0, spkcache_len = 188, spkcache_update_period = 188;
  int32_t silence_slots_per_speaker = 3;
  float silence_threshold = 0.2f, score_floor = 0.25f, latest_boost = 0.05f;
  float strong_boost_fraction = 0.75f, weak_boost_fraction = 1.5f, min_positive_fraction = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_mel = 0, later_left_mel = 0, drop_frames = 0;
};

struct StreamState {
  std::vector<float> spkcache, spkcache_preds;  // f × E, f × S
  int f = 0;
  bool preds_valid = false;
  std::vector<float> fifo, fifo_preds;  // g × E, g × S
  int g = 0;
  std::vector<float> mean_silence;
  int64_t silence_count = 0;
  std::vector<float> probs;  // produced × S
  int produced = 0;
  int compressions = 0;
  void reset(int E);
};

// Keys (stt.sortformer.*, stt.frontend.*) and their checks; 0 or 4.
transcribe_status read_hparams(const gguf_context* g, SortformerHParams& hp);
// Both weight groups under `prefix` ("" or "sortformer."), with shape checks; 0 or 4.
transcribe_status bind_weights(ggml_context* ctx, const std::string& prefix, Diarizer& d);
// A diarizer embedded in another model's file: its keys from `g`, its tensors under `prefix`
// in the owner's (already filled) tensor context. 1 without a context, else 0 or 4.
transcribe_status load_embedded(const gguf_context* g, ggml_context* ctx, const std::string& prefix, Diarizer& d);
// Scale and shift per encoder block from its batch norm, on `backend`; 0 or 8.
transcribe_status fold_batch_norms(Diarizer& d, ggml_backend_t backend);
// The log-mel front end from the hyper-parameters.
void build_frontend(Diarizer& d);

// Defaults from the file, a preset (1..3), then the environment; values that would make the
// cache selection meaningless are clamped (with a warning).
StreamConfig build_stream_config(const SortformerHParams& hp, int preset);

// Runs the diarizer over mel features (num_mels rows of Y frames) chunk by chunk; the
// probabilities accumulate in `st`. 0, 1, 4 or 13.
transcribe_status stream_infer(StreamState& st, const Diarizer& d, const std::string& backend_name,
                               ggml_backend_sched_t sched, int n_threads, const StreamConfig& cfg, const float* mel,
                               int n_mels, int Y, transcribe_session* session);

// The whole buffer through one graph (encoder, projection, Transformer, head), for comparing
// with the streamed result: only its dumps ("enc.mel.in", "enc.fastconformer.out",
// "enc.encoder_proj.out", "enc.transformer.out", "diar.preds_offline") are kept. 0, 1 or 4.
transcribe_status offline_check(const Diarizer& d, const std::string& backend_name, ggml_backend_sched_t sched,
                                int n_threads, const float* mel, int n_mels, int Y);

// The state update after one chunk: A new encoder frames (A × E), the step's T × S
// probabilities, trims on both sides.
void update_state(StreamState& st, const StreamConfig& cfg, int E, int S, const float* frames, int A,
                  const float* probs, int lc_out, int rc_out);
// Compresses the cache back to spkcache_len frames.
void compress_cache(StreamState& st, const StreamConfig& cfg, int E, int S);

// Runs of frames above the threshold per slot, slot by slot, appended to `out`.
void speaker_segments(std::vector<SpeakerSegment>& out, const float* probs, int N, int S, double frame_ms,
                      float threshold);

class SortformerModel : public transcribe_model {
 public:
  SortformerModel() = default;
  ~SortformerModel() override;

  Diarizer d;
  BackendSelection backends;
  WeightStore weights;
};

class SortformerSession : public transcribe_session {
 public:
  SortformerSession() = default;
  ~SortformerSession() override;
  SortformerModel& smodel() const { return *static_cast<SortformerModel*>(model); }

  ggml_backend_sched_t sched = nullptr;
  std::vector<float> mel;
  StreamState state;
};

bool register_sortformer_arch();
const transcribe_arch_ops* sortformer_ops();

}  // namespace transcribe::sortformer
