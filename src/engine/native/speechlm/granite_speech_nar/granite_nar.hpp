// The granite_speech_nar family: the granite conformer encoder with a character CTC head in the
// middle of the stack (self-conditioning, and per frame how likely it carries speech) and a BPE
// CTC head on top. The BPE head, pooled over short windows weighted by that likelihood, gives a
// first transcript; a block projector turns captured encoder layers into audio embeddings, and
// a Granite language model reads audio and first transcript once, bidirectionally, with slots
// between the tokens. A CTC-style collapse of its slot predictions is the text. Registered as
// the "granite_speech_nar" architecture; single utterances, no key/value cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::granite_nar {

struct HParams {
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0, enc_output_dim = 0;
  int32_t bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0;
  int32_t enc_ff_mult = 0, conv_kernel_size = 0, conv_expansion = 0, enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> layer_indices{-1};
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0, block_size = 0, downsample_rate = 0, llm_dim = 0;
  float prj_layernorm_eps = 1e-5f;
  bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
  int32_t txt_n_layers = 0, txt_hidden = 0, txt_intermediate = 0, txt_n_heads = 0, txt_n_kv_heads = 0, txt_head_dim = 0;
  std::string txt_hidden_act;
  float rms_norm_eps = 1e-6f, rope_theta = 10000.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1, logits_scaling = 1, attention_multiplier = 1, residual_multiplier = 1;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  std::string fe_type;
  int32_t fe_sample_rate = 0, fe_num_mels = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
  std::string fe_window, fe_normalize, fe_pad_mode = "reflect", fe_mel_norm = "htk";
  std::vector<std::string> ctc_chars;
};

using EncoderLayer = granite::EncoderLayer;

struct ProjectorLayer {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct Weights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr, *bpe_w = nullptr, *bpe_b = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor *layer_proj_w = nullptr, *layer_proj_b = nullptr, *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr, *query = nullptr, *window_positions = nullptr;
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;  // one pair per captured layer
  std::vector<ProjectorLayer> prj;
  speechlm::DecoderWeights dec;  // token_embd, layers (gate and up apart), output_norm
};

class GraniteNarModel : public transcribe_model {
 public:
  GraniteNarModel() = default;
  ~GraniteNarModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  HParams hp;
  Tokenizer tok;
  std::optional<MelFrontend> frontend;
  Weights w;
  WeightStore weights;
  BackendSelection backends;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::vector<int32_t> captures;  // block index of each layer_indices entry
};

class GraniteNarSession : public transcribe_session {
 public:
  GraniteNarSession() = default;
  ~GraniteNarSession() override;
  GraniteNarModel& gmodel() const { return *static_cast<GraniteNarModel*>(model); }

  bool enc_flash = false, dec_flash = false;
  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features, enc_cat, bpe_logits, audio;
  int T = 0, n_audio = 0, n_text = 0;  // stacked frames, audio and text positions of the last run
};

struct EncoderGraph {
  granite::EncoderGraph base;  // inputs, block count, last-block length
  ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *bpe_logits = nullptr, *blank_probs = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct ProjectorGraph {
  ggml_tensor *enc = nullptr, *pad = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_blocks = 0, n_audio = 0, pad_frames = 0;
};

struct DecoderGraph {
  ggml_tensor *audio = nullptr, *ids = nullptr, *positions = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

bool register_granite_nar_arch();
const transcribe_arch_ops* granite_nar_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);

// Block index of a layer_indices entry k: k - 1 for k > 0, k + n_layers for k < 0, 0 for 0.
int32_t capture_block(int32_t k, int32_t n_layers);

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarModel& m, int T);
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarModel& m, int T);
DecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarModel& m, int n_audio, int n_text);

// First transcript: BPE logits [C][T] pooled over windows of W frames with the frames'
// importance as weights, then a greedy collapse; the blank is class `blank`.
void bpe_ctc_importance_decode(const std::vector<float>& importance, const float* logits, int C, int T, int W,
                               int blank, std::vector<int32_t>& out);
// max(8, 2n + 1) eos entries with token k at 2k + 1.
std::vector<int32_t> make_text_slots(const std::vector<int32_t>& tokens, int32_t eos);
// The collapse of the per-slot predictions [V][n]: eos resets, repeats merge.
std::vector<int32_t> decode_slot_logits(const float* logits, int V, int n, int32_t eos);

}  // namespace transcribe::granite_nar
