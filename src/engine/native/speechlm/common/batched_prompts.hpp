// Several prompts through one chat decoder at once: a batched cache with one slot per
// utterance, one prefill graph over all prompts (each padded to the longest; the audio vectors
// enter as rows x keep + audio), and the shared batched greedy loop over a one-token graph.
// Families with a batched run build their per-utterance prompts and hand them over here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/speechlm/common/speechlm.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::speechlm {

struct BatchedPrefillGraph {
  ggml_tensor* ids = nullptr;        // I32 [T, n]
  ggml_tensor* audio = nullptr;      // F32 [hidden, T * n]
  ggml_tensor* keep = nullptr;       // F32 [1, T * n]
  ggml_tensor* positions = nullptr;  // I32 [T * n], 0 .. T - 1 for every sequence
  ggml_tensor* mask = nullptr;       // F16 [T, T]
  ggml_tensor* rows = nullptr;       // I64 [T, n], cache rows written
  ggml_tensor* last = nullptr;       // I32 [1, n], each sequence's last prompt row
  ggml_tensor* logits = nullptr;     // [vocab, n]
  ggml_tensor* argmax = nullptr;     // I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, A = 0, n = 0;
};

struct BatchedStepGraph {
  causal_lm::BatchIo io;          // what generate_batched drives
  ggml_tensor* logits = nullptr;  // [vocab, n]
  int32_t n_kv = 0, n = 0;
};

// Both refuse (logging `refusal` once, no graph) without flash attention, a context, positive
// sizes, or a cache of n slots holding at least T (n_kv) positions.
BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const ChatDecoder& lm,
                                                const causal_lm::KvCache& cache, int32_t T, int32_t A, int32_t n,
                                                bool flash, const char* refusal);
BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const ChatDecoder& lm, const causal_lm::KvCache& cache,
                                          int32_t n_kv, int32_t n, bool flash, const char* refusal);

// One utterance of a batched decode. The caller fills ok, ids, audio, prefix and n_audio;
// the decode fills tokens (the first one included, eos included when reached) and truncated.
struct BatchedPrompt {
  bool ok = false;
  std::vector<int32_t> ids;
  std::vector<float> audio;  // n_audio vectors of the decoder's width
  int32_t prefix = 0, n_audio = 0;
  std::vector<int32_t> tokens;
  bool truncated = false;
};

struct BatchedDecodeSpec {
  const char* tag = "";  // "<tag> run_batch: ..." in the cache failure
  int32_t limit = 0;     // context limit in positions
  bool flash = true;
  size_t prefill_bytes = 32u << 20, step_bytes = 16u << 20;
  int32_t eos = -1;
  // The family's own graph builders (its refusal texts); they must return the graphs of the
  // functions above.
  std::function<BatchedPrefillGraph(ggml_context*, const causal_lm::KvCache&, int32_t T, int32_t A, int32_t n)> prefill;
  std::function<BatchedStepGraph(ggml_context*, const causal_lm::KvCache&, int32_t n_kv, int32_t n)> step;
};

// Decodes every ok prompt of `prompts` together; kv_batched is kept when it has the slots and
// size this batch needs (cleared), otherwise made anew. At least one prompt must be ok.
// Status 0, 1 (no prompt ok, or audio rows that do not lie inside their prompt), 4 (a graph or
// its computation), 7 (the cache, after its message) or 13 (the abort hook, asked before every
// step); generation_us gets the time of the greedy loop.
transcribe_status decode_batched_prompts(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                         const BackendSelection& backends, const ChatDecoder& lm,
                                         causal_lm::KvCache& kv_batched, const BatchedDecodeSpec& spec,
                                         std::vector<BatchedPrompt>& prompts, int64_t& generation_us);

// A batch one utterance after another: before each the abort hook (13, the results already
// appended kept); a null or empty buffer gets an empty result with status 1; otherwise
// run(pcm, n) and a copy of the session's result with its status when that is 0 or 18 (a
// truncated text is still text), an empty result with the status otherwise. Status 0.
transcribe_status run_batch_in_turn(transcribe_session& s, const float* const* pcm, const int32_t* counts, int32_t n,
                                    const std::function<transcribe_status(const float*, int32_t)>& run);

struct BatchTimes {
  int64_t frontend_us = 0, encode_us = 0, generation_us = 0;  // of the whole batch
};

// After decode_batched_prompts (or with no prompt ok): one result per utterance in input
// order. An ok one holds its tokens without one trailing eos, decoded, in one segment from 0
// to its own length, status 0 or, truncated, 18 (and the session's truncated flag); the
// batch's times are shared out evenly among the ok ones. The others get an empty result with
// their status from `statuses`.
void append_batched_results(transcribe_session& s, const Tokenizer& tok, int32_t eos, int32_t sample_rate,
                            const int32_t* counts, const std::vector<BatchedPrompt>& prompts,
                            const std::vector<transcribe_status>& statuses, const BatchTimes& times);

}  // namespace transcribe::speechlm
