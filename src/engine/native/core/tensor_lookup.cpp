#include <cstring>
#include <string>

#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"

namespace transcribe {

ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const ggml_type* allowed, size_t n_allowed,
                                const int64_t* expected_ne, size_t n_expected, const char* log_name) {
  ggml_tensor* t = (ctx && name) ? ggml_get_tensor(ctx, name) : nullptr;
  if (!t) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", log_name, name ? name : "");
    return nullptr;
  }
  bool type_ok = false;
  for (size_t i = 0; allowed && i < n_allowed; ++i) type_ok = type_ok || allowed[i] == t->type;
  if (!type_ok) {
    char names[192] = {0};
    size_t used = 0;
    for (size_t i = 0; allowed && i < n_allowed; ++i) {
      const char* tn = ggml_type_name(allowed[i]);
      if (!tn) tn = "?";
      const size_t need = std::strlen(tn) + (i ? 1 : 0);
      if (used + need >= sizeof names) break;
      if (i) names[used++] = ',';
      std::memcpy(names + used, tn, std::strlen(tn));
      used += std::strlen(tn);
      names[used] = '\0';
    }
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", log_name, name,
               names, ggml_type_name(t->type));
    return nullptr;
  }
  if (n_expected < 1 || n_expected > 4 || !expected_ne) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", log_name, n_expected, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_expected; ++i) {
    if (t->ne[i] != expected_ne[i]) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", log_name,
                 name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = n_expected; i < GGML_MAX_DIMS; ++i) {
    if (t->ne[i] != 1) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", log_name,
                 name, i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

}  // namespace transcribe
