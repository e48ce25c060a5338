#include "engine/native/transducer/checked_tensor.hpp"

#include "engine/native/core/weights.hpp"

namespace transcribe::parakeet {

ggml_tensor* tensor_checked(ggml_context* ctx, const char* name, const ggml_type* types, size_t n_types,
                            const int64_t* ne, size_t n_ne, const char* log_name) {
  return get_tensor_checked(ctx, name, types, n_types, ne, n_ne, log_name);
}

}  // namespace transcribe::parakeet
