// What the speech language-model families share: an audio encoder turns log-mel frames into
// vectors of the decoder's width, a prompt carries one placeholder token per vector, and a
// Qwen-style causal decoder (the causal_lm blocks) reads the prompt with the vectors in place
// of the placeholders and answers greedily.
//
// Here: the stt.frontend.* keys and the mel front end built from them, token-id range checks,
// the "dec.*" decoder weights with their gate/up packing, the prompt splice, the decoder graphs
// (prefill with the audio injected, chunked prefill, one-token step with an on-device argmax),
// the greedy step loop that polls the abort callback every step, and the one-segment result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "transcribe.h"

namespace transcribe::speechlm {

// ---- front end ---------------------------------------------------------------------------

struct FrontendKeys {
  std::string type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float global_log_mel_max = 1.5f;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0;
  std::string pad_mode = "reflect", mel_norm = "slaney";
  bool center = true;
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;  // 0 when absent
};

// Reads the stt.frontend.* keys in file order; `with_global_max` also requires
// stt.frontend.global_log_mel_max (after normalize). Optional integers of another type fail
// with "<tag>: \"<key>\" has wrong type". Status 0 or 4.
transcribe_status read_frontend_keys(const gguf_context* g, const char* tag, FrontendKeys& fk,
                                     bool with_global_max = false);

// Geometry a front end can run with and that matches the encoder's mel bins; status 4 with a
// message otherwise. Bounds keep a damaged size from sizing huge transforms.
transcribe_status check_frontend(const FrontendKeys& fk, const char* tag, int32_t encoder_mel_bins);

// The MelFrontend from the keys and the optional file tensors "frontend.mel_filterbank" and
// "frontend.window". Status 0 or 4.
transcribe_status make_frontend(const ModelFileInfo& info, const FrontendKeys& fk, const char* tag,
                                std::optional<MelFrontend>& out);

// ---- token ids ----------------------------------------------------------------------------

// 0 when 0 <= id < n_vocab, else "<tag>: <what> %lld outside the vocabulary (%d pieces)" and 4.
transcribe_status check_token_id(const char* tag, const char* what, int64_t id, int32_t n_vocab);

// ---- decoder weights ---------------------------------------------------------------------

struct DecoderShape {
  int32_t n_layers = 0, hidden = 0, intermediate = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
  int32_t vocab = 0, max_pos = 0;
  float rms_eps = 1e-6f, rope_theta = 10000.0f;
  // Granite's multipliers: the input stream (audio included), attention scores (0: 1 /
  // sqrt(head_dim)), each sub-layer's output before its residual add, and the logits.
  float embed_scale = 1.0f, attn_scale = 0.0f, residual_scale = 1.0f, logit_scale = 1.0f;
};

struct DecoderWeights {
  ggml_tensor* token_embd = nullptr;   // [hidden, vocab]
  ggml_tensor* output_norm = nullptr;  // [hidden]
  ggml_tensor* output = nullptr;       // [hidden, vocab]; null: the head is token_embd
  std::vector<causal_lm::LayerWeights> layers;
  std::vector<ggml_tensor*> gate, up;  // per layer, packed into layers[i].gate_up
  ggml_tensor* head() const { return output != nullptr ? output : token_embd; }
};

struct DecoderBinding {
  bool qk_norm = true;      // "attn.q_norm.weight" and "attn.k_norm.weight" per layer
  bool output_head = false; // "dec.output.weight" after the output norm
  bool output_norm = true;  // "dec.output_norm.weight" at the end
};

// A decoder as a family's loader bound it: weights and shape for the graphs below.
struct ChatDecoder {
  DecoderWeights w;
  DecoderShape s;
};

// Binds "dec.token_embd.weight", then per layer "dec.blocks.%d." norm_attn, norm_ffn, attn.q,
// attn.k, attn.v, attn.o, [attn.q_norm, attn.k_norm], ffn.gate, ffn.up, ffn.down, then
// "dec.output_norm.weight" and [dec.output.weight]. Gate and up of a layer must share a type
// ("<tag>: ffn gate/up dtype mismatch at layer %d (%d vs %d)"). Status 0 or 4.
transcribe_status bind_decoder(ggml_context* ctx, const DecoderShape& s, const DecoderBinding& opt,
                               const char* tag, DecoderWeights& w);

// Fuses every layer's gate and up into layers[i].gate_up. Status 0 or 4.
transcribe_status pack_decoder(ggml_backend_t backend, const DecoderShape& s, DecoderWeights& w,
                               causal_lm::PackedWeights& packed, const char* tag);

// A decoder layer as the families that bind it under their own names hold it (q_norm and
// k_norm null where the family has none); adopt_decoder fills gate_up.
struct DecoderLayer {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;
};

// The shape from the keys of the families that read them into dec_n_layers, dec_hidden,
// dec_intermediate, vocab_size, dec_n_heads, dec_n_kv_heads, dec_head_dim,
// max_position_embeddings, rms_norm_eps and rope_theta.
template <class HParams>
DecoderShape dec_keys_shape(const HParams& hp) {
  DecoderShape s;
  s.n_layers = hp.dec_n_layers;
  s.hidden = hp.dec_hidden;
  s.intermediate = hp.dec_intermediate;
  s.vocab = hp.vocab_size;
  s.n_heads = hp.dec_n_heads;
  s.n_kv_heads = hp.dec_n_kv_heads;
  s.head_dim = hp.dec_head_dim;
  s.max_pos = hp.max_position_embeddings;
  s.rms_eps = hp.rms_norm_eps;
  s.rope_theta = hp.rope_theta;
  return s;
}

// Binds layers[i] under "<prefix><i>.": norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o,
// [attn.q_norm, attn.k_norm], ffn.gate, ffn.up, ffn.down, shaped by `s`. Stops at a failed
// tensor (b.ok false) or at the first layer whose gate and up types differ: its index, else -1.
int64_t bind_decoder_layers(family::Binder& b, const std::string& prefix, const DecoderShape& s, bool qk_norm,
                            std::vector<DecoderLayer>& layers);

// Fuses each layer's gate and up (status 4, `packed` left empty, when they cannot be), then
// hands the layers and the shape to the shared graphs in `lm`. The embedding, output norm and
// head stay the caller's to set. Status 0 or 4.
transcribe_status adopt_decoder(ggml_backend_t backend, const DecoderShape& shape, std::vector<DecoderLayer>& layers,
                                causal_lm::PackedWeights& packed, const char* tag, ChatDecoder& lm);

causal_lm::BlockParams block_params(const DecoderShape& s);

// Checks shared by every family's decoder keys: sizes positive, heads divisible, the finite
// norm epsilon and rotary base the graph needs. First failure logs and gives 4.
transcribe_status check_decoder_shape(const DecoderShape& s, const char* tag);

// ---- audio encoder blocks -----------------------------------------------------------------

// One pre-norm transformer block of the Whisper-style audio encoders: LayerNorm (1e-5), q/k/v
// projections (k without bias when k_b is null), full attention over the sequence, output
// projection, residual; LayerNorm, fc1, exact GELU, fc2, residual.
struct EncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// Binds "enc.blocks.%d." norm_attn, attn.q, attn.k, attn.v, attn.out, norm_ffn, ffn.fc1,
// ffn.fc2 (weights and biases; the key bias only when k_bias). d = width, f = ffn width.
// Status 0 or 4.
transcribe_status bind_encoder_blocks(ggml_context* ctx, int32_t n_layers, int64_t d, int64_t f, bool k_bias,
                                      const char* tag, std::vector<EncoderBlock>& out);

// x [d, T] -> [d, T]; mask null (every frame sees every other) or F16/F32 [T, T].
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, int32_t n_heads,
                           ggml_tensor* mask, bool flash);

// Multi-head attention of q, k, v [hd * heads, T]; mask null or [T_k, T_q] -> [hd * heads, T_q].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       ggml_tensor* mask, bool flash);

// ---- prompt --------------------------------------------------------------------------------

struct Prompt {
  std::vector<int32_t> ids;
  int32_t audio_start = 0;  // first placeholder
  int32_t n_audio = 0;      // placeholders, one per audio vector, in one run
  int32_t suffix_len = 0;   // tokens after the placeholders
};

// prefix, n_audio copies of audio_id, suffix.
Prompt splice_prompt(const std::vector<int32_t>& prefix, int32_t audio_id, int32_t n_audio,
                     const std::vector<int32_t>& suffix);

// ---- decoder graphs ----------------------------------------------------------------------

// How audio vectors enter the prompt's embeddings.
enum class Injection {
  splice,  // rows [0, prefix), then the audio vectors, then rows from prefix + n_audio ("dec.enc_out")
  dense,   // rows × keep + audio ("dec.audio_dense", "dec.keep_mask")
  add,     // rows + audio ("dec.audio_in")
};

struct PrefillSpec {
  int32_t T = 0;       // tokens in this graph
  int32_t n_past = 0;  // cache rows already filled (chunked prefill: > 0 after the first chunk)
  bool chunked = false;
  Injection injection = Injection::splice;
  int32_t prefix = 0, n_audio = 0, suffix = 0;  // splice only
  bool flash = true;
  bool last_only = true;    // the last layer keeps only the final position
  bool want_logits = true;  // false: the chunk only fills the cache
  bool all_logits = false;  // logits for every position ("dec.logits_all")
  const std::vector<causal_lm::LayerWeights>* layers = nullptr;  // null: the weights' own
  const char* injected_name = nullptr;  // the family's names for the injected stream and the
  const char* logits_name = nullptr;    // logits (null: "dec.audio_injected", "dec.logits_raw")
  const char* audio_name = nullptr;     // splice input (null: "dec.enc_out")
  // The family's words for a refused splice: its name for the audio count, and the
  // "prefix_len(..) + T_audio(..) + suffix_len(..)" form instead of "prefix(..)+T_enc(..)+suffix(..)".
  const char* audio_word = "T_enc";
  bool spaced_splice = false;
};

// What a one-graph prefill dumps (stage `stage`): the token rows, the stream with the audio in
// it, the first, middle and last blocks, the norm before the head and the logits.
DumpTaps prefill_taps(const PrefillSpec& spec, int32_t n_layers, const char* stage);

struct PrefillGraph {
  ggml_tensor* ids = nullptr;        // I32 [T]
  ggml_tensor* audio = nullptr;      // F32 [hidden, n_audio or T]
  ggml_tensor* keep = nullptr;       // F32 [1, T] (dense)
  ggml_tensor* positions = nullptr;  // I32 [T]
  ggml_tensor* kv_idx = nullptr;     // I64 [T] (chunked)
  ggml_tensor* mask = nullptr;       // F16 [n_past + T, T]
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Names: "dec.*" or, chunked, "dec.chunk.*". No graph (after one error line) on a bad geometry.
PrefillGraph build_prefill_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                 const causal_lm::KvCache& cache, const PrefillSpec& spec, const char* tag);

struct StepGraph {
  ggml_tensor* id = nullptr;        // I32 [1] "step.input_id"
  ggml_tensor* audio = nullptr;     // F32 [hidden, 1] "step.audio_in" (with_audio only)
  ggml_tensor* position = nullptr;  // I32 [1] "step.position"
  ggml_tensor* kv_idx = nullptr;    // I64 [1] "step.kv_idx"
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1] "step.mask"
  ggml_tensor* logits = nullptr;    // "step.logits"
  ggml_tensor* argmax = nullptr;    // I32 [1] "step.argmax"
  ggml_cgraph* graph = nullptr;
};

StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash, bool with_audio,
                           const char* tag, const std::vector<causal_lm::LayerWeights>* layers = nullptr);

// ---- running -------------------------------------------------------------------------------

// A new session of `model` with the caller's threads, cache precision and context limit (0,
// the model's own, from callers whose parameter struct predates n_ctx).
void init_session(transcribe_session& s, transcribe_model* model, const transcribe_session_params* params);

// A session's first key/value cache: 2048 rows for the decoder `s` (kv_precision 1 keeps it in
// F32). Status 0, or 7 after "<tag> init_context: KV cache allocation failed (...)".
transcribe_status init_cache(causal_lm::KvCache& kv, ggml_backend_t backend, const DecoderShape& s,
                             int32_t kv_precision, const char* tag);

// The session's scheduler over the model's backends, graphs of up to 16384 nodes.
bool ensure_scheduler(ggml_backend_sched_t& sched, const BackendSelection& backends, const char* failure);

// A fresh no-alloc context of `bytes` in `slot`; logs `failure` and gives false when none.
bool new_context(ggml_context*& slot, size_t bytes, const char* failure);

// n_ctx when 0 < n_ctx < max_pos, else max_pos.
int32_t context_limit(int32_t n_ctx, int32_t max_pos);
// The smallest power of two >= need, at least 1024, at most cap.
int32_t pow2_window(int64_t need, int32_t cap);
// Index of the largest value; the first one wins a tie.
int32_t argmax(const float* v, int64_t n);

// F16 rows of a causal mask, row r open for columns 0 .. n_past + r.
std::vector<ggml_fp16_t> causal_mask(int32_t n_kv, int32_t T, int32_t n_past);

struct GreedySpec {
  int32_t first_position = 0;  // position of the token after the prompt
  int32_t max_n_kv = 0;        // attended cache rows of the step graph
  int32_t budget = 0;          // tokens in the list at most (the first included)
  int32_t eos = -1;
  int32_t open_through = 0;    // the first step opens mask columns 0 .. open_through
  const char* compute_failure = "";  // "%d" gets the compute status
  int32_t n_threads = 0;
  // With dumps on, the logits of the step taken while the list holds gen_dump_at tokens are
  // dumped as gen_dump_name (stage gen_dump_stage); null: none.
  const char* gen_dump_name = nullptr;
  const char* gen_dump_stage = "";
  int32_t gen_dump_at = 8;
  bool keep_step_times = false;  // GreedyResult::step_ms, for a profile's percentiles
};

struct GreedyResult {
  bool hit_eos = false;    // the list's last token is eos
  bool aborted = false;
  int32_t steps = 0;
  int64_t set_us = 0, compute_us = 0, get_us = 0;
  std::vector<double> step_ms;  // each step's compute, with keep_step_times
};

// Greedy decoding over a built and allocated step graph. `tokens` holds the first token; the
// loop appends one token per step until eos, the budget, or the end of the window. Before
// every step the session's abort callback is asked (status 13). `per_step` may set extra
// inputs for position p (the audio of voxtral_realtime). Status 0, 4 or 13.
transcribe_status greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, const StepGraph& g,
                                const GreedySpec& spec, std::vector<int32_t>& tokens, GreedyResult& out,
                                const std::function<void(int32_t position)>& per_step = {});

// Builds the step graph over the first n_kv cache rows and allocates it on the scheduler; the
// graph it replaces is gone after the call. Status 0, or the failure after its error line.
using StepBuilder = std::function<transcribe_status(int32_t n_kv, StepGraph& g)>;
// The usual builder: a fresh `ctx` of `bytes` (ctx_failure when none), the decoder's step
// graph, allocated on `sched` (alloc_failure when it does not fit).
StepBuilder step_builder(ggml_context*& ctx, size_t bytes, ggml_backend_sched_t sched, const DecoderWeights& w,
                         const DecoderShape& shape, const causal_lm::KvCache& cache, bool flash, const char* tag,
                         const char* ctx_failure, const char* alloc_failure);
// Step graphs attend to the filled cache rows rounded up to this many, not to the whole window.
inline constexpr int32_t kStepWindowRows = 64;
// The rows a step at `position` attends to: position + 1 rounded up to kStepWindowRows, at most
// `max_n_kv`.
int32_t step_window(int32_t position, int32_t max_n_kv);
// Greedy decoding as above, on step graphs that `build` makes over step_window rows of the
// cache (spec.max_n_kv at most), a wider one whenever the position passes the current.
// Attention splits its rows among the threads, so the rows past the filled ones, masked out,
// leave the threads that hold them idle: over a window of 1024 rows with 300 filled, three of
// eight threads did all of it.
transcribe_status greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                const GreedySpec& spec, std::vector<int32_t>& tokens, GreedyResult& out,
                                const std::function<void(int32_t position)>& per_step = {});

inline constexpr int kOutputReserve = 256;  // positions kept free for the transcript
inline constexpr int kMaxNewTokens = 256;

// What a family's run hands over once its audio vectors are ready.
struct PromptRun {
  const char* tag = "";                // message prefix
  const std::vector<int32_t>* ids = nullptr;  // the whole prompt, audio slots included
  const float* audio = nullptr;        // n_audio vectors of `hidden` values
  int32_t prefix = 0, n_audio = 0;
  int32_t limit = 0;                   // context limit in positions
  bool flash = true;
  size_t prefill_bytes = 0, step_bytes = 0;  // compute-context sizes
  const char* injected_name = nullptr;
  const char* logits_name = nullptr;
  const char* audio_name = nullptr;  // the prefill's audio input (null: "dec.enc_out")
  const DumpTaps* taps = nullptr;    // the prefill's taps (null: prefill_taps, stage "dec")
  const char* gen_dump_name = nullptr;  // the eighth step's logits (null: not dumped)
  const char* gen_dump_stage = "dec";
  const char* audio_word = "T_enc";  // as in PrefillSpec
  bool spaced_splice = false;
  // 0: the cache holds the doubling window (1024, 2048, ...) for the prompt and the reserve;
  // otherwise the prompt and the reserve rounded up to a multiple of this.
  int32_t cache_multiple = 0;
  // With TRANSCRIBE_PERF_DEBUG, the decode's report under this prefix: the step graph's nodes
  // by operation, the prefill's compute, the steps' totals and spread (null: none).
  const char* profile_prefix = nullptr;
};

struct DecodeResult {
  std::vector<int32_t> tokens;  // the first token included, eos included when reached
  bool truncated = false;       // the budget or the cache ended the text before eos
  int32_t steps = 0;
};

// The cache of the doubling size for the prompt and the output reserve, grown when too small
// and cleared otherwise; kv_precision 1 keeps it in F32. Status 0 or 7.
transcribe_status prepare_cache(causal_lm::KvCache& kv, ggml_backend_t backend, const DecoderShape& s,
                                int32_t needed, int32_t limit, int32_t kv_precision, const char* tag,
                                int32_t multiple = 0);

// The prompt through the decoder: the input-too-long check (17), the cache, the splice
// prefill, the step graph and the greedy loop (the abort hook asked before every step; the
// output budget kMaxNewTokens). A truncated text is logged and flagged, not an error. The
// session's compute context and scheduler are reused. Status 0, 4, 7, 13 or 17.
transcribe_status transcribe_prompt(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                    const BackendSelection& backends, const ChatDecoder& lm, causal_lm::KvCache& kv,
                                    const PromptRun& run, int32_t eos, DecodeResult& out);

// After transcribe_prompt: a truncated text is flagged on the session and gives status 18,
// anything else 0.
transcribe_status prompt_run_status(transcribe_session& s, const DecodeResult& dr);

// Fills the session result: full and raw text, the language, timestamp kind none, valid, and
// one segment of the full text from 0 to end_ms.
void set_single_segment(transcribe_session* s, const std::string& full, const std::string& raw,
                        int64_t end_ms, const std::string& language = {});

// Text without leading and trailing C white space.
std::string trim_space(const std::string& text);

// n_samples * 1000 / sample_rate, 0 for a rate below 1.
int64_t duration_ms(int64_t n_samples, int32_t sample_rate);

// Copies out an F32 tensor of the graph.
std::vector<float> read_f32(const ggml_tensor* t);

// Resets the scheduler and allocates the graph on it; logs `failure` at error level when it
// cannot.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure);

}  // namespace transcribe::speechlm
