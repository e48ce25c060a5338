// F16 values straight into Q8_0 blocks, the bytes ggml's reference conversion gives (F16 to
// F32, then quantize_row_q8_0_ref), for weights converted at load. This AVX-512 form does a
// block of 32 in a few instructions where the reference takes scalar steps per value; a
// block holding an infinity or a NaN, where the reference's order of comparisons decides the
// scale, goes through the reference itself.
#pragma once

#include <cstdint>

#include "engine/native/blocks/q8_0_product.hpp"
#include "ggml.h"

namespace transcribe {

// `n` values (a multiple of 32) into n / 32 blocks at `dst`; false, with nothing written,
// where this CPU has no AVX-512 (the caller converts through ggml).
bool f16_to_q8_0(const ggml_fp16_t* src, void* dst, int64_t n);

}  // namespace transcribe
