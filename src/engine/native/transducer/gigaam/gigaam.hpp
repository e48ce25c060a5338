// The gigaam family: a conformer encoder with rotary self-attention over log-mel features,
// then a transducer (one-layer LSTM predictor and joint network) or a CTC head decoded on the
// host. Registered as the "gigaam" architecture; whole utterances only, single or batched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/blocks/conformer.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"
#include "engine/native/transducer/decoder_kernels.hpp"

namespace transcribe::gigaam {

enum class HeadKind { rnnt, ctc };

struct GigaamHParams {
  HeadKind head_kind = HeadKind::rnnt;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0;
  int32_t subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  int32_t pred_hidden = 0, pred_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_classes = 0;
  std::string joint_activation;
  int32_t head_feat_in = 0, head_classes = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, mel_norm;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0, log_clamp_min = 0, log_clamp_max = 0;
  bool center = false;

  int32_t classes() const { return head_kind == HeadKind::ctc ? head_classes : joint_classes; }
  int32_t blank() const { return classes() - 1; }
  // Milliseconds per encoder frame: the hop times the two stride-2 convolutions.
  double frame_ms() const { return hop_length * 4 * 1000.0 / std::max(sample_rate, 1); }
};

struct GigaamWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;  // conv_ln_* for the module's layer norm
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  ggml_tensor* embed = nullptr;
  std::vector<ggml_tensor*> lstm_wx, lstm_wh, lstm_b;
  ggml_tensor* joint_enc_w = nullptr;
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;
  ggml_tensor* joint_out_b = nullptr;
};

// A weight of outs rows by cols as project_rows reads it: whole groups of 16 rows as panels
// ([c][16] each), the rows past them transposed ([c][tail]).
struct RowProjection {
  static constexpr int kTile = 16;
  int outs = 0, cols = 0, panels = 0;
  std::vector<float> Wp, Wt;
  bool fits(int o, int c) const { return outs > 0 && outs == o && cols == c; }
};

// Host float copies of the decoder weights, row-major as stored.
struct GigaamHostHead {
  std::vector<float> embed, lstm_b;  // layer 0
  // The transducer's step products as the shared head kernels read them (a Q8_0 file's blocks
  // kept as they are).
  parakeet::HeadMatrix lstm_wx, lstm_wh, joint_pred_w, joint_out_w;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_b, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
  // The predictor's input is always a token's embedding (zeros at the start), so its share of
  // the gates is made once: Wx · embed[v] + b in row v of 4 · pred_hidden, and b alone in a last
  // row for the start. Made by hold_token_gates, which then lets go of embed and lstm_wx.
  std::vector<float> token_gates;
  // The encoder side's products laid out once at load (by hold_row_projections, which then
  // lets go of ctc_w or joint_enc_w); a head without them is laid out at each call.
  RowProjection ctc_proj, joint_enc_proj;
};

// False (nothing changed) when embed, lstm_wx and lstm_b do not fit pred_hidden.
bool hold_token_gates(GigaamHostHead& h, const GigaamHParams& hp);

struct GigaamFrontend {
  int n_bins = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;      // win_length
  std::vector<float> filterbank;  // num_mels rows of n_bins
};

class GigaamModel : public transcribe_model {
 public:
  GigaamModel() = default;
  ~GigaamModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  GigaamHParams hp;
  GigaamWeights w;
  BackendSelection backends;
  WeightStore weights;
  GigaamFrontend fe;
  GigaamHostHead head;
};

class GigaamSession : public transcribe_session {
 public:
  GigaamSession() = default;
  ~GigaamSession() override;
  GigaamModel& gmodel() const { return *static_cast<GigaamModel*>(model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> mel, enc;
};

struct Emission {
  int32_t id = 0;
  int32_t frame = 0;
};

bool register_gigaam_arch();
const transcribe_arch_ops* gigaam_ops();

transcribe_status gigaam_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                              transcribe_model** out);
transcribe_status gigaam_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status gigaam_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params* p);

// Log-mel features, num_mels rows of frames (mel-major); 1 when fewer than win_length samples.
// The frames are split over up to n_threads threads; below 1 (a session asked for no count),
// the count the encoder's graph then takes.
transcribe_status compute_log_mel(const GigaamFrontend& fe, const float* pcm, int n, std::vector<float>& out,
                                  int& frames, int n_threads = 1);

// Y = X·Wᵀ + b over all rows at once: X is rows × cols, W is outs × cols (both row-major), b
// holds outs values, Y is rows × outs. The rows are split over up to n_threads threads (below 1:
// as for compute_log_mel).
void project_rows(const float* X, int rows, int cols, const float* W, const float* b, int outs, float* Y,
                  int n_threads = 1);
// The same product with W laid out beforehand.
RowProjection lay_out_rows(const float* W, int outs, int cols);
void project_rows(const float* X, int rows, const RowProjection& W, const float* b, float* Y, int n_threads = 1);
// The head's encoder-side weight (CTC or joint) as project_rows reads it; false (nothing
// changed) when it does not fit d_model and its bias.
bool hold_row_projections(GigaamHostHead& h, const GigaamHParams& hp);

// Host decoders over T encoder rows of D floats; their per-frame work is split as
// project_rows' rows are.
transcribe_status rnnt_greedy_decode(const GigaamHostHead& h, const GigaamHParams& hp, const float* enc, int T,
                                     int max_symbols, std::vector<Emission>& out, int n_threads = 1);
transcribe_status ctc_greedy_decode(const GigaamHostHead& h, const GigaamHParams& hp, const float* enc, int T,
                                    std::vector<Emission>& out, int n_threads = 1);
// Runs the model's decoder and fills the session's result set.
transcribe_status decode_utterance(GigaamSession& s, const float* enc, int T, int index);
// Copies a tensor to host floats (any type with a conversion); empty on failure.
void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out);

}  // namespace transcribe::gigaam
