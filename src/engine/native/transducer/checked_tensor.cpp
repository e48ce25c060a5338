#include "engine/native/transducer/checked_tensor.hpp"

#include <cstdio>
#include <cstring>

#include "engine/native/transducer/plog.hpp"

namespace transcribe::parakeet {

ggml_tensor* tensor_checked(ggml_context* ctx, const char* name, const ggml_type* types, size_t n_types,
                            const int64_t* ne, size_t n_ne, const char* log_name) {
  ggml_tensor* t = ctx ? ggml_get_tensor(ctx, name) : nullptr;
  if (t == nullptr) {
    plog(plog_error, "%s: missing tensor \"%s\"", log_name, name);
    return nullptr;
  }
  bool type_ok = false;
  for (size_t i = 0; i < n_types; ++i) type_ok = type_ok || t->type == types[i];
  if (!type_ok) {
    char list[192] = {0};
    size_t used = 0;
    for (size_t i = 0; i < n_types; ++i) {
      int n = std::snprintf(list + used, sizeof list - used, "%s%s", i ? "," : "", ggml_type_name(types[i]));
      if (n < 0 || used + static_cast<size_t>(n) >= sizeof list) break;
      used += static_cast<size_t>(n);
    }
    plog(plog_error, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", log_name, name, list,
         ggml_type_name(t->type));
    return nullptr;
  }
  if (n_ne < 1 || n_ne > 4) {
    plog(plog_error, "%s: bad expected_ne size %zu for \"%s\"", log_name, n_ne, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_ne; ++i) {
    if (t->ne[i] != ne[i]) {
      plog(plog_error, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", log_name, name, i,
           static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = n_ne; i < 4; ++i) {
    if (t->ne[i] != 1) {
      plog(plog_error, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", log_name, name, i,
           static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

}  // namespace transcribe::parakeet
