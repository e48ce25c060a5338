// The voxtral family: a Whisper-style audio encoder over fixed windows of log-mel frames, a
// projector stacking downsample_factor frames into one embedding, and a causal decoder with
// its own output head reading an instruction prompt ("[INST][BEGIN_AUDIO] audio [/INST]
// [TRANSCRIBE]") whose placeholders carry the embeddings. Transcribes and translates; whole
// utterances only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::voxtral {

struct VoxtralHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  int32_t num_mel_bins = 0, max_source_positions = 0;
  std::string enc_activation;
  int32_t downsample_factor = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  speechlm::DecoderShape dec;
  std::string dec_hidden_act;
  bool tie_word_embeddings = false;
  int32_t audio_token_id = 0;
  speechlm::FrontendKeys fe;
  int32_t bos_id = -1, eos_id = -1, n_pieces = 0;

  int32_t chunk_samples() const {
    return fe.n_samples >= 1 ? fe.n_samples : (fe.chunk_length >= 1 ? fe.chunk_length : 30) * fe.sample_rate;
  }
  int32_t chunk_frames() const {
    return fe.nb_max_frames >= 1 ? fe.nb_max_frames : (fe.hop_length >= 1 ? chunk_samples() / fe.hop_length : 0);
  }
  int32_t tokens_per_chunk() const {
    return max_source_positions >= 1 && downsample_factor >= 1 ? max_source_positions / downsample_factor : 0;
  }
};

struct VoxtralControlIds {
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

struct VoxtralWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *pos_emb = nullptr;
  std::vector<speechlm::EncoderBlock> blocks;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj_linear_1 = nullptr, *proj_linear_2 = nullptr;
  speechlm::DecoderWeights dec;
};

class VoxtralModel : public transcribe_model {
 public:
  ~VoxtralModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  VoxtralHParams hp;
  VoxtralWeights w;
  BackendSelection backends;
  WeightStore weights;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  VoxtralControlIds ids;
};

class VoxtralSession : public transcribe_session {
 public:
  ~VoxtralSession() override;
  VoxtralModel& vmodel() const { return *static_cast<VoxtralModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;  // one slot per utterance of the last batched run
  std::vector<float> mel, audio;
  bool enc_flash = true, dec_flash = true;
  int32_t n_generated = 0;  // tokens of the last run (benchmarks)
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;  // F32 [M, n_mel_frames]
  ggml_tensor* out = nullptr;     // "proj.out" [hidden, P / k]
  ggml_cgraph* graph = nullptr;
};

bool register_voxtral_arch();
const transcribe_arch_ops* voxtral_ops();

void set_capability_defaults(transcribe_model& m);
transcribe_status read_hparams(const gguf_context* g, VoxtralHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);
uint64_t max_audio_ms(const VoxtralHParams& hp);
transcribe_status find_control_tokens(const Tokenizer& tok, VoxtralControlIds& ids);
std::string language_name(const char* code);

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                            const transcribe_run_params* p);

EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash);
// n_chunks windows at once, mel [M, n_mel_frames, n_chunks]; fused attention only.
struct BatchedEncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in.batched"
  ggml_tensor* out = nullptr;     // "proj.out.batched" [hidden, P / k, n_chunks]
  int32_t n_chunks = 0;
  ggml_cgraph* graph = nullptr;
};
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool flash);

// B prompts padded to T tokens; the embedding rows are gated (1 text, 0 audio) and the audio
// vectors added. The positions hold T values per utterance ([T * B]): the shared blocks
// rotate every row of the batch by its own position.
struct BatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *gate = nullptr, *positions = nullptr, *mask = nullptr,
              *kv_idx = nullptr, *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, n_audio = 0, B = 0;
};
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt, int32_t n_audio,
                                                int32_t B, bool flash);

struct BatchedStepGraph {
  ggml_tensor *ids = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr,
              *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0, B = 0;
};
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash);

transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          speechlm::Prompt& out);
transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                         speechlm::Prompt& out);

}  // namespace transcribe::voxtral
