// The hyper-parameters of a parakeet model: FastConformer encoder, decoder head, audio front
// end, language prompt and speaker kernels, read and checked from the file's stt.parakeet.*
// and stt.frontend.* keys before any weight is bound.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct gguf_context;

namespace transcribe::parakeet {

enum class HeadKind : std::int32_t { tdt = 0, rnnt = 1, ctc = 2 };
enum class AttContextStyle : std::int32_t { regular = 0, chunked_limited = 1, chunked_limited_with_rc = 2 };
enum class ConvNormType : std::int32_t { batch_norm = 0, layer_norm = 1 };

struct FrontendHparams {
  std::string type;
  std::int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0;
};

struct PromptHparams {
  bool enabled = false;
  std::int32_t num_prompts = 0, hidden = 0;
  std::string field, activation;
  std::vector<std::string> locales;
  std::vector<std::int32_t> indices;
  std::int32_t auto_id = -1;
};

struct SpeakerKernelHparams {
  bool enabled = false;
  std::vector<std::int32_t> layers;
  std::string type;
  bool add_bg_spk_kernel = false;
};

struct ParakeetHparams {
  HeadKind head_kind = HeadKind::tdt;
  std::int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  std::int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = false, xscaling = false;
  std::int32_t att_context_left = -1, att_context_right = -1;
  std::vector<std::pair<std::int32_t, std::int32_t>> att_context_choices;
  std::vector<std::int32_t> att_chunk_left_choices, att_chunk_chunk_choices, att_chunk_right_choices;
  AttContextStyle att_context_style = AttContextStyle::regular;
  std::int32_t conv_context_left = -1, conv_context_right = -1;
  ConvNormType conv_norm_type = ConvNormType::batch_norm;
  std::int32_t pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
  std::int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0;
  std::int32_t joint_hidden = 0, joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<std::int32_t> tdt_durations;
  std::int32_t max_symbols = 10;
  FrontendHparams frontend;
  PromptHparams prompt;
  SpeakerKernelHparams spk;
  std::int32_t ctc_classes = 0;  // vocabulary plus blank, from head.ctc.weight

  bool transducer() const { return head_kind != HeadKind::ctc; }
  bool causal_subsampling() const { return att_context_style == AttContextStyle::chunked_limited; }
};

// 1 for a null context, 0 on success, 4 on any missing, mistyped or invalid value (logged).
std::int32_t read_hparams(const gguf_context* g, ParakeetHparams& hp);

// Frequency bins left after the three stride-2 subsampling stages.
std::int32_t subsampled_bins(const ParakeetHparams& hp);

// One stride-2 stage of the subsampling stack: causal stacks pad so that n maps to n/2 + 1.
inline std::int32_t subsample_once(std::int32_t n, bool causal) {
  return causal ? n / 2 + 1 : (n - 1) / 2 + 1;
}

}  // namespace transcribe::parakeet
