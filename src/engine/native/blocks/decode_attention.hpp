// One token's attention over a decoder's F16 or F32 key/value cache, for x86 CPUs with AVX2, FMA and
// F16C. ggml's flash attention takes each query head on its own: it reads every cached key
// and value row once per query head of a group, sums the values into an F16 accumulator
// (widened, added and narrowed again at every row) and takes one scalar exponential per row.
// Here each key/value head is read once for all the query heads that share it, the sums stay
// F32, and the exponentials go eight at a time over a block of rows.
#pragma once

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs decode_attention.
bool decode_attention_available();

// softmax(scale * q . k + mask) . v for one token: q [hd, 1, H] F32 (a step's query as flash
// attention takes it: head h at h * nb[2]), k and v [hd, n_kv, H_kv] both F16 or both F32 with
// hd % 4 == 0 and hd <= 256 (row i of head g at i * nb[1] + g * nb[2]), mask F16 holding at least n_kv values in
// its first row (-inf closes a row), or null with every row open. Query head h reads key head h / (H / H_kv), at most 8
// query heads a key head. The result is [hd, H, 1] F32, as ggml_flash_attn_ext gives it (zeros
// for a head whose rows are all closed). Null where the CPU or the shapes do not fit; the
// caller keeps ggml's flash attention.
ggml_tensor* decode_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale);

// Flash attention as the encoder-decoder graphs take it: q [hd, Tq, H] F32 at any strides, k
// and v [hd, n_kv, H_kv], the mask F16 or null. A token step's one query goes through
// decode_attention where it fits; anything else through ggml's flash attention (F32 sums) over
// a contiguous q. The result is [hd, H, Tq].
ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale);

}  // namespace transcribe
