// The qwen3_asr family: a 2-D convolution stem and transformer audio encoder over chunks of
// 2 x n_window mel frames (about one vector per eight frames), a two-layer projector, and a
// Qwen3 decoder reading a chat prompt whose audio placeholders carry the encoder vectors.
// The answer is "language <Name><asr_text><transcript>". Whole utterances only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::qwen3_asr {

struct QwenAsrHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0, enc_output_dim = 0, enc_max_source_positions = 0;
  int32_t enc_n_window = 0, enc_n_window_infer = 0, enc_conv_chunksize = 0;
  std::string enc_activation;
  speechlm::DecoderShape dec;
  std::string dec_hidden_act;
  int32_t mrope_t = 0, mrope_h = 0, mrope_w = 0;
  bool mrope_interleaved = true, tie_word_embeddings = true;
  int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
  speechlm::FrontendKeys fe;
};

struct QwenAsrChatIds {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

struct QwenAsrWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr, *conv_out_w = nullptr;
  std::vector<speechlm::EncoderBlock> blocks;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  speechlm::DecoderWeights dec;
};

struct EncoderTiming {
  int32_t n_frames = 0, chunk_frames = 0, n_chunks = 0, last_chunk_frames = 0;
  int32_t tokens_per_chunk = 0, last_chunk_tokens = 0, padded_tokens = 0, T_enc = 0, whole_tokens = 0;
};

class QwenAsrModel : public transcribe_model {
 public:
  ~QwenAsrModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  QwenAsrHParams hp;
  int32_t eos_id = -1;
  int32_t n_vocab = 0;
  QwenAsrWeights w;
  BackendSelection backends;
  WeightStore weights;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  QwenAsrChatIds chat_ids;
};

class QwenAsrSession : public transcribe_session {
 public:
  ~QwenAsrSession() override;
  QwenAsrModel& qmodel() const { return *static_cast<QwenAsrModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // one slot per utterance of the last batched run
  std::vector<float> mel, enc_out;
  bool enc_flash = false, dec_flash = true;
  int32_t n_generated = 0;  // tokens of the last run (benchmarks)
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;   // F32 [2w, M, 1, n_chunks]
  ggml_tensor* pos_emb = nullptr;  // F32 [D, tokens_per_chunk]
  ggml_tensor* out = nullptr;      // F32 [O, T_enc]
  ggml_cgraph* graph = nullptr;
};

bool register_qwen3_asr_arch();
const transcribe_arch_ops* qwen3_asr_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                            const transcribe_run_params* p);

// B chat prompts padded to T tokens; the embedding rows are gated (1 text, 0 audio) and the
// encoder vectors added. The positions hold T values per utterance ([T * B]).
struct BatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *gate = nullptr, *positions = nullptr, *mask = nullptr,
              *kv_idx = nullptr, *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, n_audio = 0, B = 0;
};
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt, int32_t n_audio,
                                                int32_t B, bool flash);

struct BatchedStepGraph {
  ggml_tensor *ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr,
              *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0, B = 0;
};
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash);

void set_capability_defaults(QwenAsrModel& m);
transcribe_status read_hparams(const gguf_context* g, QwenAsrHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp);
EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& t, bool flash);
// width x count, position-major: entry (p, j) at p * width + j.
std::vector<float> sinusoid_table(int32_t width, int32_t count);
uint64_t max_audio_ms(const QwenAsrHParams& hp);

// The family's thirty languages: code -> English name and back; null / "" when unknown.
const char* language_name(const std::string& code);
std::string language_code(const std::string& name);

transcribe_status render_language_hint(const Tokenizer& tok, const std::string& code, std::vector<int32_t>& ids);
speechlm::Prompt build_prompt(const QwenAsrHParams& hp, const QwenAsrChatIds& c, int32_t T_enc,
                              const std::vector<int32_t>* hint);

struct Answer {
  std::string transcript;
  std::string language;
};
// Splits "language <Name><asr_text><transcript>"; the language only when detect is set.
Answer parse_answer(const std::string& raw, bool detect);

}  // namespace transcribe::qwen3_asr
