// The medasr family: log-mel features, a dense-and-convolution subsampling, conformer blocks
// with rotary self-attention, weighted residual branches and batch-normalised convolution
// modules, and a CTC head decoded greedily on the host. Registered as the "medasr"
// architecture; whole utterances only, single or batched.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/blocks/conformer.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::medasr {

struct MedAsrHParams {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1, conv_residual_w1 = 1, ff_residual_w0 = 1, ff_residual_w1 = 1;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0, rope_theta = 10000;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0, mel_lower_hz = 0, mel_upper_hz = 0;

  // Frames left by one unpadded subsampling convolution.
  int32_t subsampled(int32_t x) const { return x < sub_kernel ? 0 : (x - sub_kernel) / sub_stride + 1; }
  int32_t encoder_frames(int32_t mel_frames) const { return subsampled(subsampled(mel_frames)); }
  // Integer milliseconds per encoder frame.
  int32_t frame_ms() const {
    if (hop_length <= 0 || sample_rate <= 0) return 0;
    int64_t factor = 4;
    if (sub_stride >= 1 && sub_n_layers >= 1) {
      factor = 1;
      for (int i = 0; i < sub_n_layers && factor < (1 << 20); ++i) factor *= sub_stride;
    }
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{hop_length} * factor * 1000 / sample_rate));
  }
};

struct MedAsrWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* dense0_w = nullptr;
  ggml_tensor* dense0_b = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* dense1_w = nullptr;
  ggml_tensor* dense1_b = nullptr;
  // Per block: ff1_norm_w, ff1_w1 (up), ff1_w2 (down), attn_norm_w, q/k/v/out, conv_norm_w,
  // conv_pw1/dw/pw2, conv_bn_scale/shift (folded at load), ff2_*, final_norm_w.
  std::vector<ConformerLayerWeights> blocks;
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};

class MedAsrModel : public transcribe_model {
 public:
  MedAsrModel() = default;
  ~MedAsrModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MedAsrHParams hp;
  MedAsrWeights w;
  BackendSelection backends;
  WeightStore weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  std::vector<std::vector<float>> bn_scale, bn_shift;  // the fused vectors, per block
  std::optional<MelFrontend> mel;
};

class MedAsrSession : public transcribe_session {
 public:
  MedAsrSession() = default;
  ~MedAsrSession() override;
  MedAsrModel& mmodel() const { return *static_cast<MedAsrModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features, logits;
};

bool register_medasr_arch();
const transcribe_arch_ops* medasr_ops();

transcribe_status medasr_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                              transcribe_model** out);
transcribe_status medasr_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status medasr_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params* p);

// Greedy CTC: a blank separates repeats; classes 1, 2 and 3 are never emitted.
void ctc_greedy_decode(const float* logits, int T, int vocab, int blank, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames);

}  // namespace transcribe::medasr
