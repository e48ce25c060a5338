// The funasr_nano family: Kaldi filter-bank features stacked at a low frame rate, a SAN-M
// encoder (main stack and tp stack), a small transformer adaptor into the language model's
// width, and a Qwen-style chat language model that writes the transcript after a Chinese
// instruction. Registered as the "funasr_nano" architecture; several utterances decode
// together in a batched cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/blocks/sanm.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/kaldi_fbank.hpp"
#include "engine/native/speechlm/common/batched_prompts.hpp"
#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::funasr_nano {

struct HParams {
  int32_t enc_n_blocks = 0, enc_tp_blocks = 0, enc_d_model = 0, enc_d_input = 0, enc_n_heads = 0, enc_d_ff = 0;
  int32_t enc_kernel = 0, sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t ad_n_blocks = 0, ad_encoder_dim = 0, ad_llm_dim = 0, ad_pre_ffn_dim = 0, ad_block_ffn_dim = 0;
  int32_t ad_n_heads = 0, ad_d_head = 0;
  float ad_layer_norm_eps = 1e-5f;
  std::string ad_activation;
  int32_t ad_downsample_rate = 0;
  bool use_low_frame_rate = true;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0, vocab_size = 0, max_position_embeddings = 0;
  float rms_norm_eps = 1e-6f, rope_theta = 10000.0f;
  bool tie_word_embeddings = true;
  std::string dec_activation;
  int32_t bos_id = -1, eos_id = -1, n_vocab = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
  bool apply_cmvn = false;
};

struct AdaptorBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

using DecoderLayer = speechlm::DecoderLayer;

struct Weights {
  SanmLayerWeights first;  // enc.encoders0.0
  std::vector<SanmLayerWeights> blocks, tp_blocks;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr, *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<AdaptorBlock> adaptor;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
};

struct ChatIds {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

class FunAsrNanoModel : public transcribe_model {
 public:
  FunAsrNanoModel() = default;
  ~FunAsrNanoModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  HParams hp;
  Weights w;
  BackendSelection backends;
  WeightStore weights;
  causal_lm::PackedWeights packed_ffn;
  std::optional<KaldiFbank> fbank;
  std::string chat_template;
  ChatIds chat;
  speechlm::ChatDecoder lm;  // the decoder as the shared graphs see it
};

class FunAsrNanoSession : public transcribe_session {
 public:
  FunAsrNanoSession() = default;
  ~FunAsrNanoSession() override;
  FunAsrNanoModel& fmodel() const { return *static_cast<FunAsrNanoModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // one slot per utterance of the last batch
  std::vector<float> features, pos_table, enc_out, audio_embeds;
  bool dec_flash = true;
  int generated = 0;  // tokens of the last run, end-of-stream included
};

struct EncoderGraph {
  ggml_tensor* features = nullptr;  // [Din, T]
  ggml_tensor* pe = nullptr;        // [Din, T]
  ggml_tensor* out = nullptr;       // [D, T]
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* in = nullptr;   // [De, T]
  ggml_tensor* out = nullptr;  // [A, T]
  ggml_cgraph* graph = nullptr;
};

bool register_funasr_nano_arch();
const transcribe_arch_ops* funasr_nano_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
// The same language and itn for every utterance.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoModel& m, int n_lfr_frames);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoModel& m, int T_in);

// n prompts of up to T tokens (A audio frames at most) into a cache of n slots, and one token
// of each; flash attention only.
speechlm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoModel& m,
                                                          const causal_lm::KvCache& cache, int T, int A, int n,
                                                          bool flash);
speechlm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoModel& m,
                                                    const causal_lm::KvCache& cache, int n_kv, int n, bool flash);

// The instruction of a run: the language only when the model lists it.
std::string instruction(const FunAsrNanoModel& m, const char* language, bool itn_on);
// Encodes text with "<|im_start|>" and "<|im_end|>" as their ids.
int32_t encode_chat_text(const Tokenizer& tok, const ChatIds& ids, const std::string& text, std::vector<int32_t>& out);
int32_t build_prompt_ids(const FunAsrNanoModel& m, const char* language, bool itn_on, int T_audio,
                         std::vector<int32_t>& ids, int& prefix_len);
// Audio tokens kept from T_lfr adaptor frames.
int audio_tokens(const HParams& hp, int T_lfr);

}  // namespace transcribe::funasr_nano
