// 32-bit copies of 16-bit weights made once at load, for the CPU backend, whose products keep
// their activations in 32 bits only when both operands are: each listed slot is pointed at its
// copy, which lives in a context and buffer of its own that the model owns.
#pragma once

#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "transcribe.h"

namespace transcribe {

struct PromotionTexts {
  const char* alloc_failed;  // %s: tag
  const char* no_trait;      // %s: tag
  const char* done;          // %s: tag, %zu: count
};

// Copies every listed tensor of type `from` into F32 on the primary backend, when there is one
// (and, with `cpu_only`, when it is the CPU). Nothing listed: nothing done. 0, or 8 when the
// context or the buffer cannot be had.
transcribe_status promote_weights_f32(const BackendSelection& backends, const std::vector<ggml_tensor**>& slots,
                                      ggml_type from, bool cpu_only, const char* tag, const PromotionTexts& texts,
                                      ggml_context*& ctx, ggml_backend_buffer_t& buffer);

// The conformer families' pointwise-convolution weights, F16 to F32, on a CPU backend only.
transcribe_status promote_conv_pw_weights_f32(const BackendSelection& backends, const std::vector<ggml_tensor**>& slots,
                                              const char* tag, ggml_context*& ctx, ggml_backend_buffer_t& buffer);

}  // namespace transcribe
