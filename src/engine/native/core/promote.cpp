#include "engine/native/core/promote.hpp"

#include <cstdint>

#include "engine/native/core/log.hpp"

namespace transcribe {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
transcribe_status promote_weights_f32(const BackendSelection& backends, const std::vector<ggml_tensor**>& slots,
                                      ggml_type from, bool cpu_only, const char* tag, const PromotionTexts& texts,
                                      ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  if (backends.primary == nullptr || (cpu_only && backends.primary_kind != kBackendCpu)) return TRANSCRIBE_OK;
  std::vector<ggml_tensor**> todo;
  for (ggml_tensor** slot : slots)
    if (slot != nullptr && *slot != nullptr && (*slot)->type == from) todo.push_back(slot);
  if (todo.empty()) return TRANSCRIBE_OK;
  ggml_init_params ip{ggml_tensor_overhead() * todo.size() + 256, nullptr, true};
  ggml_context* c = ggml_init(ip);
  if (c == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> copies;
  for (ggml_tensor** slot : todo) {
    const ggml_tensor* src = *slot;
    ggml_tensor* t = ggml_new_tensor(c, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
    if (t == nullptr) {
      ggml_free(c);
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_set_name(t, src->name);
    copies.push_back(t);
  }
  ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(c, backends.primary);
  if (b == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, texts.alloc_failed, tag);
    ggml_free(c);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_WARN, texts.no_trait, tag);
    guarded_buffer_free(b);
    ggml_free(c);
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> raw;
  std::vector<float> values;
  for (size_t i = 0; i < todo.size(); ++i) {
    ggml_tensor* src = *todo[i];
    raw.resize(ggml_nbytes(src));
    ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
    values.resize(static_cast<size_t>(ggml_nelements(src)));
    traits->to_float(raw.data(), values.data(), ggml_nelements(src));
    ggml_backend_tensor_set(copies[i], values.data(), 0, values.size() * sizeof(float));
    *todo[i] = copies[i];
  }
  ctx = c;
  buffer = b;
  log_printf(TRANSCRIBE_LOG_INFO, texts.done, tag, todo.size());
  return TRANSCRIBE_OK;
}
#pragma GCC diagnostic pop

transcribe_status promote_conv_pw_weights_f32(const BackendSelection& backends, const std::vector<ggml_tensor**>& slots,
                                              const char* tag, ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  static constexpr PromotionTexts kTexts{"%s: conv_pw f32 promotion buffer alloc failed",
                                         "%s: no f16 to_float trait \xE2\x80\x94 skipping conv pw promotion",
                                         "%s: promoted %zu conv pointwise weights from F16 \xE2\x86\x92 F32 for CPU backend"};
  return promote_weights_f32(backends, slots, GGML_TYPE_F16, true, tag, kTexts, ctx, buffer);
}

}  // namespace transcribe
