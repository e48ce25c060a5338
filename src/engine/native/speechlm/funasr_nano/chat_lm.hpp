// The Qwen-style chat language model that the funasr_nano and canary_qwen families put behind
// their audio encoders: the prompt prefill with the audio frames spliced in place of reserved
// prompt positions, the one-token step graph with its in-graph arg-max, the causal mask, the
// cache sizing rule and the greedy decoding loop (which asks the abort hook before every step,
// so a cancelled dictation stops a long decode).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/model.hpp"
#include "transcribe.h"

namespace transcribe::chat_lm {

inline constexpr int kOutputReserve = 256;  // positions kept free for the transcript
inline constexpr int kMaxNewTokens = 256;

struct ChatLm {
  ggml_tensor* token_embd = nullptr;   // [E, V], also the output head
  ggml_tensor* output_norm = nullptr;  // [E]
  std::vector<causal_lm::LayerWeights> layers;
  causal_lm::BlockParams params;
  int32_t hidden = 0;
  int32_t vocab = 0;
  ggml_tensor* output = nullptr;  // [E, V] head when not tied to the embedding
  float embed_scale = 1.0f;       // multiplies the input stream, audio frames included
  float logit_scale = 1.0f;       // multiplies the logits
};

// Names of the prefill's inspection tensors, which differ between the families.
struct PrefillNames {
  const char* tag;             // "funasr_nano", "canary_qwen": message prefix
  const char* token_emb;       // gathered rows before splicing, or null
  const char* spliced;         // the embedding stream with the audio frames
  const char* logits;          // the first token's logits
  bool name_middle_block;      // also name block Ld / 2
};

struct PrefillGraph {
  ggml_tensor* ids = nullptr;        // I32 [T_prompt]
  ggml_tensor* audio = nullptr;      // F32 [E, T_audio], absent when T_audio is 0
  ggml_tensor* positions = nullptr;  // I32 [T_prompt]
  ggml_tensor* mask = nullptr;       // F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // F32 [V]
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* id = nullptr;        // I32 [1]
  ggml_tensor* position = nullptr;  // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]
  ggml_tensor* argmax = nullptr;    // I32 [1]
  ggml_tensor* logits = nullptr;    // F32 [V]
  ggml_cgraph* graph = nullptr;
  int n_kv = 0;
};

// flags: bit 0 flash attention, second byte nonzero: only the last row through the last layer.
PrefillGraph build_prefill_graph(ggml_context* ctx, const ChatLm& lm, const causal_lm::KvCache& cache,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, uint32_t flags,
                                 const PrefillNames& names);
StepGraph build_step_graph(ggml_context* ctx, const ChatLm& lm, const causal_lm::KvCache& cache, int n_kv,
                           bool flash, const char* tag);

// The session's n_ctx when 0 < n_ctx < model limit, else the model limit.
int context_limit(int session_n_ctx, int model_limit);
// The smallest of 1024, 2048, 4096, ... that holds `needed`, capped at `limit`.
int doubling_capacity(int needed, int limit);
// T x T F16 values, 0 where column <= row, -inf elsewhere.
std::vector<ggml_fp16_t> causal_mask(int T);
// Index of the first maximum of n values.
int32_t first_argmax(const float* v, int n);

struct DecodeResult {
  std::vector<int32_t> tokens;  // the first token included, eos included when reached
  bool truncated = false;
  int steps = 0;
};

// Greedy decoding over a built and allocated step graph, starting from the prefill's token:
// stops at eos, after kMaxNewTokens tokens or when the cache is full (truncated, warned with
// "<tag> run: output truncated ..."). Returns 0, 4 (compute failure) or 13 (aborted).
transcribe_status greedy_decode(transcribe_session& session, ggml_backend_sched_t sched, const StepGraph& g,
                                int32_t first, int T_prompt, int32_t eos, const char* tag, DecodeResult& out);

// What a family's run hands over once its audio frames are ready.
struct PromptRun {
  const char* tag;                 // message prefix
  PrefillNames names;
  const std::vector<int32_t>* ids;  // the whole prompt, audio slots included
  const float* audio;              // T_audio frames of `hidden` values
  int prefix_len = 0;
  int T_audio = 0;
  int limit = 0;                   // context limit in positions
  bool flash = true;
  size_t prefill_bytes = 0, step_bytes = 0;  // compute-context sizes
};

// The prompt through the decoder: the input-too-long check (17), the cache of the doubling
// size (grown when too small, else cleared), the prefill, the step graph and the greedy loop.
// The session's compute context and scheduler are reused. Returns 0, 4, 7, 13 or 17.
transcribe_status transcribe_prompt(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                    const BackendSelection& backends, const ChatLm& lm, causal_lm::KvCache& kv,
                                    const PromptRun& run, int32_t eos, DecodeResult& out);

}  // namespace transcribe::chat_lm
