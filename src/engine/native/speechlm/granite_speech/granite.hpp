// The granite_speech family: stacked log-mel frames, a conformer encoder with Shaw block
// attention and an intermediate CTC head for self-conditioning, a windowed query-transformer
// projector, and a Granite causal language model (embedding, attention, residual and logit
// multipliers) prompted to transcribe, translate, time words or attribute speakers. Registered
// as the "granite_speech" architecture; single utterances, or several decoded side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe::granite {

struct HParams {
  std::string variant;
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0, enc_output_dim = 0;
  int32_t enc_ff_mult = 0, conv_kernel_size = 0, conv_expansion = 0, enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0;
  int32_t prj_cross_attn_frequency = 0, prj_max_pos_emb = 0;
  std::string prj_hidden_act, prj_position_embedding_type;
  float prj_layer_norm_eps = 1e-12f;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 1e-6f, rope_theta = 10000.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1, logits_scaling = 1, attention_multiplier = 1, residual_multiplier = 1;
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  std::string fe_type;
  int32_t fe_num_mels = 0, fe_sample_rate = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
  std::string fe_window, fe_normalize;
  float fe_dither = 0, fe_pre_emphasis = 0, fe_f_min = 0, fe_f_max = 0;
  std::string fe_pad_mode = "reflect", fe_mel_norm = "htk";
  bool fe_center = true;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, tokenizer_vocab = 0;
};

struct EncoderLayer {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr;
  ggml_tensor *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *attn_q = nullptr, *attn_kv = nullptr;
  ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr, *rel_pos_emb = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr;
  ggml_tensor *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

struct ProjectorLayer {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
  ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
  ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

using DecoderLayer = speechlm::DecoderLayer;  // no q_norm or k_norm

struct Weights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor *query = nullptr, *linear_w = nullptr, *linear_b = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<ProjectorLayer> prj;
  ggml_tensor *token_embd = nullptr, *output_norm = nullptr, *output = nullptr;
  std::vector<DecoderLayer> dec;
};

struct RoleTokenIds {
  int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

class GraniteModel : public transcribe_model {
 public:
  GraniteModel() = default;
  ~GraniteModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  HParams hp;
  Tokenizer tok;
  std::string chat_template;
  std::optional<MelFrontend> frontend;
  Weights w;
  WeightStore weights;
  BackendSelection backends;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::PackedWeights packed_ffn;
  RoleTokenIds roles;
  speechlm::ChatDecoder lm;
};

class GraniteSession : public transcribe_session {
 public:
  GraniteSession() = default;
  ~GraniteSession() override;
  GraniteModel& gmodel() const { return *static_cast<GraniteModel*>(model); }

  bool enc_flash = false, dec_flash = true;
  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features, enc_out, audio;
  int n_audio = 0;
  causal_lm::KvCache kv;
  // One slot per utterance of a batched run; kept while the batch size and capacity repeat.
  causal_lm::KvCache kv_batch;
  int generated = 0;  // tokens of the last run, end-of-stream included
};

struct EncoderGraph {
  ggml_tensor *mel = nullptr, *dists = nullptr, *masks = nullptr, *zero_pad = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_blocks = 0, last_block_frames = 0;
};

struct ProjectorGraph {
  ggml_tensor *enc = nullptr, *pad = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_windows = 0, queries = 0, n_audio = 0, pad_frames = 0;
};

// The decoder over B prompts padded to T positions, one cache slot each: ids [T, B]; audio rows
// [D, T * B] that replace the token rows where keep [1, T * B] is 0; positions [T * B] (each
// sequence counts 0 .. T - 1); a causal mask [T, T] shared by all; cache rows [T, B]; and the
// index of each sequence's last prompt position [1, B], whose logits [V, B] and argmax [B] come out.
struct BatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *rows = nullptr, *last = nullptr, *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

// One token of each of B sequences: ids [B], positions [B], cache rows [1, B], a mask of
// max_n_kv columns per sequence [max_n_kv, 1, 1, B]; logits [V, B] and argmax [B].
struct BatchedStepGraph {
  ggml_tensor *ids = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

bool register_granite_arch();
const transcribe_arch_ops* granite_ops();

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);
// Several utterances: features in parallel, each encoded in turn, then one prefill and one
// greedy step loop for all; one batch result per utterance in the session.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// Host side of the encoder.
transcribe_status compute_stacked_mel(const MelFrontend& fe, const float* pcm, int32_t n, int threads,
                                      std::vector<float>& out, int& frames, const char* tag);
std::vector<int32_t> make_attention_dists(int context_size, int max_pos_emb);
std::vector<float> make_last_block_mask(int context_size, int valid);

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteModel& m, int T);

// What the non-autoregressive member shares with this family's encoder.
struct ConformerDims {
  int hidden = 0, heads = 0, head_dim = 0, context_size = 0, conv_kernel = 0, conv_expansion = 0;
  // The convolution module as the conformer families run it where conv_paths gives both
  // direct forms (channels inner, the taps, batch norm and SiLU in one step).
  bool direct_conv = false;
};
// Intermediate results of one block, for dumps.
struct BlockTaps {
  ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
};
// The four encoder inputs ("enc.mel_in", "enc.attention_dists", "enc.last_block_mask" and,
// when the last block is partial, "enc.zero_pad") with the block count; false on a bad size.
bool add_encoder_inputs(ggml_context* ctx, int input_dim, int hidden, int context_size, int T, EncoderGraph& g);
// Uploads the features, the distance table, the block masks and the zero padding.
void upload_encoder_inputs(const EncoderGraph& g, const std::vector<float>& features, int context_size,
                           int max_pos_emb);
// One conformer block: half feed-forward, Shaw block attention, convolution module with the
// fused batch norm, half feed-forward, post norm. x [hidden, T]; nullptr after an error.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const ConformerDims& d,
                             const EncoderGraph& g, int T, BlockTaps* taps);
// Softmax attention of H heads within each window: q [P, Tq, NW], k and v [P, Tk, NW].
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int H);
// Folds every layer's batch-norm statistics into a scale and a shift (bn_scale, bn_shift) in a
// context and CPU buffer of their own. Status 0 or 7.
transcribe_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int E, ggml_backend_t cpu, ggml_context*& ctx,
                                  ggml_backend_buffer_t& buffer, const char* tag);
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteModel& m, int T);
// Both need flash attention and a cache made for exactly B slots that holds the positions;
// no graph otherwise.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteModel& m, const causal_lm::KvCache& cache,
                                                int T, int n_audio_max, int B, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteModel& m, const causal_lm::KvCache& cache,
                                          int max_n_kv, int B, bool flash);
// The context budget for a decoder of max_pos positions reading q = window / downsample audio
// tokens per window (3 when there is no downsampling); none when any input is below 1.
ContextBudget context_budget(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t max_pos,
                             int32_t prompt_allowance, int64_t kv_elements);
// Longest audio the text model's positions leave room for once `reserved` of them are kept for
// the prompt: each window of `window` frames takes window / downsample positions (3 when no
// downsample rate is given), as the granite families have always stated it. 0: no limit known.
uint64_t max_audio_ms(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t max_pos,
                      int32_t reserved);

bool diarize_requested(const transcribe_model* m, const transcribe_run_params* p);
const char* target_language_name(const char* target);
transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* p, std::vector<int32_t>& prefix,
                               std::vector<int32_t>& suffix);
bool parse_word_timestamps(const std::string& text, int64_t duration_ms, std::string& clean, std::vector<Word>& words,
                           std::vector<Segment>& segments);
bool parse_speaker_turns(const std::string& text, std::vector<Segment>& segments,
                         std::vector<SpeakerSegment>& speakers, std::string& full);
void fill_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text, int64_t duration_ms,
                 ResultSet& r);

}  // namespace transcribe::granite
