// What the speech language-model families share of their decoder-only transformer: the
// key/value cache and its sizing, the causal mask of chunked prefill, the decoder block
// graphs (prefill, single step, verification, and batched forms), the packing of the gate and
// up projections into one weight, and the batched greedy generation loop.
//
// Cache layout, G = n_kv_heads * head_dim: element (layer l, slot s, position p, channel c)
// sits at ((l * n_seq + s) * n_ctx + p) * G + c of both the key and the value tensor.
#pragma once

#include <cstdint>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace transcribe::causal_lm {

struct BlockParams {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rope_n_ctx_orig = 0;
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
  float attn_scale = 0.0f;      // score scale; 0: 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // multiplies each sub-layer's output before its residual add
};

// d = model width, hd = head_dim, f = feed-forward width.
struct LayerWeights {
  ggml_tensor* attn_norm = nullptr;  // [d]
  ggml_tensor* ffn_norm = nullptr;   // [d]
  ggml_tensor* wq = nullptr;         // [d, n_heads * hd]
  ggml_tensor* wk = nullptr;         // [d, n_kv_heads * hd]
  ggml_tensor* wv = nullptr;         // [d, n_kv_heads * hd]
  ggml_tensor* wo = nullptr;         // [n_heads * hd, d]
  ggml_tensor* q_norm = nullptr;     // [hd], optional
  ggml_tensor* k_norm = nullptr;     // [hd], optional
  ggml_tensor* gate_up = nullptr;    // [d, 2f], gate first (pack_gate_up)
  ggml_tensor* down = nullptr;       // [f, d]
  ggml_tensor* ffn_scale = nullptr;  // [d], optional extra scale of the normalised input
};

struct KvCache {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;      // positions per slot
  uint32_t n_past = 0;    // for the family's own use
  uint32_t n_aux = 0;     // for the family's own use
  int32_t n_seq = 1;      // slots
  void reset();
};

struct PackedWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  void reset();
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** packed = nullptr;  // receives the [hidden, 2 * intermediate] tensor
};

// The graph a family prepares for generate_batched (allocated on the scheduler), n sequences.
struct BatchIo {
  ggml_tensor* tokens = nullptr;       // I32 [n]
  ggml_tensor* positions = nullptr;    // I32 [n]
  ggml_tensor* rows = nullptr;         // I64 [n], cache rows to write
  ggml_tensor* mask = nullptr;         // F16, max_n_kv values per sequence
  ggml_tensor* next_tokens = nullptr;  // I32 [n], read back
  ggml_cgraph* graph = nullptr;
};

struct BatchState {
  std::vector<uint8_t> active;
  std::vector<int32_t> tokens;     // current token of each sequence
  std::vector<int32_t> positions;  // position of that token
};

struct GenerateStats {
  int32_t evaluations = 0;
  int64_t elapsed_us = 0;
};

// The session's abort hook as generate_batched sees it.
struct AbortHook {
  bool (*callback)(void* user) = nullptr;
  void* user = nullptr;
  bool* aborted = nullptr;  // set when the callback asked to stop
};

// kv_type 0 = F32, 1 = F16. False (after logging) on a bad type or a failed allocation.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim,
             int n_layers, int kv_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads,
                     int head_dim, int n_layers, int n_seq, int kv_type);

// 1024, 2048 or 4096 up to 4096 positions, else a multiple of 4096; capped at `maximum`.
int kv_capacity(int needed, int maximum);

// T_chunk rows of max_n_kv F16 values; row i admits positions 0 .. n_past + i.
void prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past);

// TRANSCRIBE_PREFILL_CHUNK when it lies in 1..32768, else 2048.
int prefill_chunk_size();

// flags: bit 0 flash attention, bit 8 keep only the last token for the feed-forward, high 32
// bits the sequence slot. x [d, T] -> [d, T] (or [d, 1]).
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                           int layer, int T, ggml_tensor* mask, ggml_tensor* positions,
                           uint64_t flags, int n_seq);
// One token at the cache row `rows` (I64 [1]); attends over the first n_kv positions.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                        int layer, int n_kv, ggml_tensor* mask, ggml_tensor* positions,
                        ggml_tensor* rows, int flash);
// T_verify tokens at the rows given (I64 [T_verify]); mask [n_kv, T_verify].
ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                          const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                          int layer, int T_verify, int n_kv, ggml_tensor* mask,
                          ggml_tensor* positions, ggml_tensor* rows, int flash);
// w · x as the blocks multiply: the engine's product for a prompt's many columns, the token
// step products for a step's few, ggml's between and for types neither takes. The output
// heads of the batched and verification graphs go the same way.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// B sequences of one token, x [d, B]; flash attention only (nullptr otherwise).
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const LayerWeights& w, const BlockParams& p,
                                const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                int flash);
// B sequences of T tokens, x [d, T, B], rows I64 [T, B]; flash attention only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const LayerWeights& w, const BlockParams& p,
                                   const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                   int flash);

bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<GateUpEntry>& entries, PackedWeights& packed,
                  const char* name);

// Greedy decoding of n sequences over a prepared batched step graph. Status 0, 1 (a
// running sequence starts outside the cache or the graph does not match n and max_n_kv),
// 4 (a computation failed), 13 (aborted).
int32_t generate_batched(const AbortHook& abort, ggml_backend_sched_t sched, const BatchIo& io,
                         int n, int max_n_kv, int32_t eos, int max_new_tokens,
                         const BatchState& state, std::vector<std::vector<int32_t>>& outputs,
                         GenerateStats* stats, std::vector<uint8_t>* stopped);

}  // namespace transcribe::causal_lm
