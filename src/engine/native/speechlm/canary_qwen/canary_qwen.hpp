// The canary_qwen family: a FastConformer encoder (8x convolutional subsampling and relative-
// position conformer blocks), a linear projection into the language model's width, and a
// Qwen-style chat language model that writes the transcript after a fixed instruction, the
// projected frames taking the places of the audio-locator tokens. Registered as the
// "canary_qwen" architecture; several utterances decode together in a batched cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/blocks/conformer.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/speechlm/common/batched_prompts.hpp"
#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::canary_qwen {

struct HParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  int32_t perception_dim = 0, audio_locator_id = -1;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0, max_position_embeddings = 0, vocab_size = 0;
  float rms_norm_eps = 1e-6f, rope_theta = 10000.0f;
  bool tie_word_embeddings = true;
  int32_t n_vocab = 0, bos_id = -1, eos_id = -1;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, normalize;
};

struct EncoderLayer {
  ConformerLayerWeights c;                    // with the folded batch norm
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;  // as stored
};

using DecoderLayer = speechlm::DecoderLayer;

struct Weights {
  PreEncodeWeights pre;
  std::vector<EncoderLayer> enc;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor *token_embd = nullptr, *output_norm = nullptr;
  std::vector<DecoderLayer> dec;
};

struct ChatIds {
  int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
};

class CanaryQwenModel : public transcribe_model {
 public:
  CanaryQwenModel() = default;
  ~CanaryQwenModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  HParams hp;
  Weights w;
  BackendSelection backends;
  WeightStore weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;  // F32 copies of BF16 linear weights (CPU)
  ggml_backend_buffer_t promoted_buffer = nullptr;
  causal_lm::PackedWeights packed_ffn;
  std::optional<MelFrontend> frontend;
  std::vector<int32_t> prompt_prefix_ids, prompt_suffix_ids;
  ChatIds chat;
  speechlm::ChatDecoder lm;
};

class CanaryQwenSession : public transcribe_session {
 public:
  CanaryQwenSession() = default;
  ~CanaryQwenSession() override;
  CanaryQwenModel& cmodel() const { return *static_cast<CanaryQwenModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // one slot per utterance of the last batch
  std::vector<float> features, pos_table, inv_freq, audio_embeds;
  bool enc_flash = false;
  bool dec_flash = true;
  int generated = 0;  // tokens of the last run, end-of-stream included
};

struct EncoderGraph {
  ggml_tensor* mel = nullptr;      // [n_mel_frames, 128]
  ggml_tensor* pos_emb = nullptr;  // [D, 2T' - 1], absent without blocks
  ggml_tensor* out = nullptr;      // [P, T']
  ggml_cgraph* graph = nullptr;
};

bool register_canary_qwen_arch();
const transcribe_arch_ops* canary_qwen_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenModel& m, int n_mel_frames, bool flash,
                                 const char* backend_name);
// n prompts of up to T tokens (A audio frames at most) into a cache of n slots, and one token
// of each; flash attention only.
speechlm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenModel& m,
                                                          const causal_lm::KvCache& cache, int T, int A, int n,
                                                          bool flash);
speechlm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenModel& m,
                                                    const causal_lm::KvCache& cache, int n_kv, int n, bool flash);
// Relative positions T - 1 down to -(T - 1): 2T - 1 rows of D values, sine and cosine
// interleaved.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int D, int T);
int32_t build_prompt_ids(CanaryQwenModel& m);
uint64_t max_audio_ms_from_context(const HParams& hp);

}  // namespace transcribe::canary_qwen
