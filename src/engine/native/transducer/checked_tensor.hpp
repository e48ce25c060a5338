// Weight lookup by name with the allowed types and the exact shape (innermost first); the
// first mismatch is logged with the family's name and gives null.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ggml.h>

namespace transcribe::parakeet {

ggml_tensor* tensor_checked(ggml_context* ctx, const char* name, const ggml_type* types, size_t n_types,
                            const int64_t* ne, size_t n_ne, const char* log_name);

}  // namespace transcribe::parakeet
