// The sensevoice family: Kaldi filter-bank features stacked at a low frame rate and
// normalised on the host, four learned query rows (language, event, emotion, text
// normalisation) in front of the frames, a SAN-M encoder and a greedy CTC head. Registered as
// the "sensevoice" architecture; whole utterances only, single or batched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/blocks/sanm.hpp"
#include "engine/native/frontend/kaldi_fbank.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::sensevoice {

inline constexpr int kQueryRows = 16;  // rows of enc.embed.weight
inline constexpr int kPrefix = 4;      // query columns in front of the frames

struct SenseVoiceHParams {
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int32_t withitn = 0, woitn = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
  int32_t n_vocab = 0;
};

struct SenseVoiceWeights {
  ggml_tensor* cmvn_shift = nullptr;
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // [d_input, 16]
  SanmLayerWeights first;        // enc.encoders0.0
  std::vector<SanmLayerWeights> blocks, tp_blocks;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};

class SenseVoiceModel : public transcribe_model {
 public:
  SenseVoiceModel() = default;
  ~SenseVoiceModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  SenseVoiceHParams hp;
  SenseVoiceWeights w;
  BackendSelection backends;
  WeightStore weights;
  std::optional<KaldiFbank> fbank;
};

class SenseVoiceSession : public transcribe_session {
 public:
  SenseVoiceSession() = default;
  ~SenseVoiceSession() override;
  SenseVoiceModel& smodel() const { return *static_cast<SenseVoiceModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features, pos;
  // The last run's log-probabilities, [B][T + 4][n_vocab]: where the graph left them in host
  // memory (valid until the next run), else in `log_probs_copy`.
  std::span<const float> log_probs;
  std::vector<float> log_probs_copy;
  std::vector<int32_t> ids;
  std::vector<int> best;  // each frame's best class, before the collapse
};

struct SenseVoiceGraph {
  ggml_tensor* features = nullptr;  // [d_input, T, B]
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* lid = nullptr;
  ggml_tensor* event_emo = nullptr;
  ggml_tensor* textnorm = nullptr;
  ggml_tensor* pe = nullptr;
  ggml_tensor* log_probs = nullptr;  // [n_vocab, T + 4, B]
  ggml_cgraph* graph = nullptr;
};

bool register_sensevoice_arch();
const transcribe_arch_ops* sensevoice_ops();

// Query row of a run's language code and itn tri-state.
int32_t language_row(const SenseVoiceHParams& hp, const char* language);
int32_t textnorm_row(const SenseVoiceHParams& hp, transcribe_control itn);

SenseVoiceGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceModel& m, int T, int B, bool padded);

transcribe_status sensevoice_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                                  transcribe_model** out);
transcribe_status sensevoice_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status sensevoice_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                       int32_t count, const transcribe_run_params* p);

// Greedy CTC over F frames of log-probabilities into the session's result set.
void decode_ctc_result(SenseVoiceSession& s, const float* log_probs, int F, const transcribe_run_params* p,
                       int64_t n_samples);

}  // namespace transcribe::sensevoice
