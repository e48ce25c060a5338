// The moss family: a Whisper-style audio encoder run over fixed windows, an adaptor merging
// audio_merge_size encoder frames into one decoder-width vector, and a Qwen3 decoder whose
// prompt (the file's prefix and suffix tokens around the audio) carries decimal time markers
// between the audio tokens. The answer marks times as "[1.5]" and speakers as "[S2]"; the run
// turns them into timed segments and speaker segments. Whole utterances only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::moss {

struct MossHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t adaptor_input_dim = 0, audio_merge_size = 0;
  speechlm::DecoderShape dec;
  std::string dec_hidden_act;
  bool tie_word_embeddings = true;
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prefix_tokens, suffix_tokens, digit_tokens;
  speechlm::FrontendKeys fe;

  int32_t window_samples() const { return fe.n_samples >= 1 ? fe.n_samples : 30 * fe.sample_rate; }
};

struct MossWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *pos_emb = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<speechlm::EncoderBlock> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
  speechlm::DecoderWeights dec;
};

class MossModel : public transcribe_model {
 public:
  ~MossModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  MossHParams hp;
  int32_t eos_id = -1, n_vocab = 0;
  MossWeights w;
  BackendSelection backends;
  WeightStore weights;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
};

class MossSession : public transcribe_session {
 public:
  ~MossSession() override;
  MossModel& mmodel() const { return *static_cast<MossModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  std::vector<float> mel, audio;  // audio: T_enc x hidden
  bool enc_flash = true, dec_flash = true;
  int32_t n_generated = 0;  // tokens of the last run (benchmarks)
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;  // F32 [frames, M]
  ggml_tensor* out = nullptr;     // [D, frames / 2]
  ggml_cgraph* graph = nullptr;
};
struct AdaptorGraph {
  ggml_tensor* in = nullptr;   // "enc.merge.in" F32 [D, T_trim]
  ggml_tensor* out = nullptr;  // [H, T_trim / merge]
  ggml_cgraph* graph = nullptr;
};

bool register_moss_arch();
const transcribe_arch_ops* moss_ops();

void set_capability_defaults(transcribe_model& m);
transcribe_status read_hparams(const gguf_context* g, MossHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);
transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t frames,
                                 bool flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim);
// Windowed encoding into `audio` (T_enc x hidden). Status 0, 4 or 7.
transcribe_status encode_audio(MossSession& s, const MossModel& m, const float* pcm, int32_t n, bool dumps,
                               std::vector<float>& audio, int32_t& T_enc, int64_t& frontend_us, int64_t& encoder_us);

// The audio tokens with the digit tokens of the time markers between them; `positions`
// receives the index of every audio token within the returned sequence.
std::vector<int32_t> layout_audio_tokens(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>* positions);
// prefix, the laid-out audio, suffix; `positions` are prompt positions of the audio tokens.
std::vector<int32_t> build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& positions);
int32_t generation_budget(int32_t T_enc);

// Segments and speaker segments from the answer; false when it holds no segment (the result
// then is one segment of the whole text).
bool parse_answer(const std::string& text, int64_t duration_ms, std::vector<Segment>& segments,
                  std::vector<SpeakerSegment>& speakers, std::string& full_text);
void apply_run_options(const transcribe_run_params* p, std::vector<Segment>& segments,
                       std::vector<SpeakerSegment>& speakers);
transcribe_timestamp_kind returned_timestamp_kind(const transcribe_run_params* p);

}  // namespace transcribe::moss
