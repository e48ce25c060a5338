// The attention of many queries at once (a prompt, a chunk of one, a verify pass) over a
// decoder's F16 key/value cache, for x86 CPUs with AVX2, FMA and F16C. ggml's flash attention
// takes each query head on its own, widens and turns every key one value at a time for each
// block of queries, and runs the diagonal blocks of a causal mask whole. Here a task is a
// block of query rows of all the query heads that share a key head: each block of keys is
// widened and turned once for them, the scores and the value sums are register tiles of six
// queries by sixteen keys or channels, and keys past the last open column of the block's
// rows are left out.
#pragma once

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs prompt_attention.
bool prompt_attention_available();

// softmax(scale * q . k + mask) . v: q [hd, T, H] F32 (query i of head h at i * nb[1] +
// h * nb[2]), k and v [hd, n_kv, H_kv] F16 with hd % 16 == 0 and hd <= 256 (row j of head g at
// j * nb[1] + g * nb[2]), mask F16 [>= n_kv, >= T], one for every head (-inf closes a
// position). Query head h reads key head h / (H / H_kv), at most 8 query heads a key head.
// The result is [hd, H, T] F32, as ggml_flash_attn_ext gives it (zeros for a query whose
// positions are all closed). Null where the CPU or the shapes do not fit; the caller keeps
// ggml's flash attention.
ggml_tensor* prompt_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale);

}  // namespace transcribe
