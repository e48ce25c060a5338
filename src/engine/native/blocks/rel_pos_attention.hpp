// Relative-position attention as two graph steps of our own for CPUs with AVX-512 or AVX2,
// in place of ggml's products, the band joins, the F16 casts and flash attention: per head h,
// query row i of T_q and key j of T_kv,
//   score(i, j) = ((q_i + u) · k_j + (q_i + v) · p_(T_q-1-i+j) + mask(i, j)) / sqrt(dk)
//   out_i       = sum_j softmax_j(score(i, j)) v_j
// all in F32. The positions are laid out with positions innermost, by a step of their own or
// once ahead by the caller (rel_pos_pack_positions); the attention's step takes a run of blocks
// of query rows of one head on each thread, lays out that head's keys the same way, computes
// the position scores of the block's whole band with one load of a position vector feeding
// every row, shifts each row's band into place as it stores it, adds the content scores,
// and ends with the softmax and the value product, written straight into [d, T_q].
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// True when this CPU can run the steps for heads of `dk` values (a multiple of 16).
bool rel_pos_attention_available(int64_t dk);

// q: [d, T_q, B]; k, v: [d, T_kv, B] (rows may be further apart than d); p: [dk, H,
// T_q + T_kv - 1] (any strides, shared by the batch when its dimension 3 is 1, else
// [.., B]); bias_u, bias_v: d values; mask: null or F32 [T_kv, 1 or T_q, 1, 1 or B] (one row
// for every query, or a row each). Returns [d, T_q, B] in F32, heads side by side as in q.
// Null when the shapes do not fit. A query whose every key is masked gets zeros.
// `positions`: p laid out as rel_pos_pack_positions lays it out (shared by the batch), rows nb[1]
// apart from the run's first position, each rel_pos_read_width(L) wide: a view into a longer
// layout may reach into the next row (those scores are never read), past its last row only
// into memory that is there; then p is not read and may be null.
ggml_tensor* rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                               ggml_tensor* bias_u, ggml_tensor* bias_v, int64_t n_heads, ggml_tensor* mask = nullptr,
                               ggml_tensor* positions = nullptr);

// A streamed chunk's keys and values are its caches' frames [d, Tc] (the latest last)
// followed by its own new ones [d, T]; afterwards the outs (which may be the caches
// themselves) hold the last Tc frames of those joins. Caches updated in place (the outs are
// the caches, both contiguous) hold the same floats in another order, so that each head's
// part is one run of memory: the keys a channel at a time (frame j of channel c at
// c * Tc + j), the values a head at a time (at ((c / dk) * Tc + j) * dk + c % dk). Zeros
// read the same either way; a cache must stay in one form for a whole stream.
struct RelPosCaches {
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* k_new = nullptr;
  ggml_tensor* v_cache = nullptr;
  ggml_tensor* v_new = nullptr;
  ggml_tensor* k_out = nullptr;
  ggml_tensor* v_out = nullptr;
  // p as rel_pos_pack_positions lays it out (positions kept across chunks of one length), or
  // null: then the step lays p out itself.
  ggml_tensor* positions = nullptr;
};

// The positions p ([dk, H, L] as rel_pos_attention takes them) laid out as the attention reads
// them: F32 [rel_pos_packed_length(L), dk, H], zeros past L; or without `pad` [L, dk, H].
ggml_tensor* rel_pos_pack_positions(ggml_context* ctx, ggml_tensor* p, bool pad = true);
int64_t rel_pos_packed_length(int64_t L);
// The positions the attention reads from a row of laid-out positions, for L of them.
int64_t rel_pos_read_width(int64_t L);

// rel_pos_attention over the joined keys and values (one sequence), with the joins, the
// keys' layout and both caches' updates as one step before it in place of five; where the
// chunk's query rows are one block a head (at most 48) and the caches are updated in place,
// all of that within the attention's own step. Null when the shapes do not fit.
ggml_tensor* rel_pos_attention_cached(ggml_context* ctx, ggml_tensor* q, const RelPosCaches& caches, ggml_tensor* p,
                                      ggml_tensor* bias_u, ggml_tensor* bias_v, int64_t n_heads,
                                      ggml_tensor* mask = nullptr);

}  // namespace transcribe
