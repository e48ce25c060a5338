#include "engine/native/core/gguf_keys.hpp"

#include "engine/native/core/log.hpp"
#include "engine/native/core/model.hpp"

namespace transcribe {
namespace {

int64_t find(const gguf_context* ctx, const char* key) {
  return (ctx && key) ? gguf_find_key(ctx, key) : -1;
}

}  // namespace

int gguf_get_opt_string(const gguf_context* ctx, const char* key, std::string* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return 2;
  const char* v = gguf_get_val_str(ctx, id);
  if (!v) return 2;
  *out = v;
  return 1;
}

int gguf_get_opt_u32(const gguf_context* ctx, const char* key, uint32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return 2;
  *out = gguf_get_val_u32(ctx, id);
  return 1;
}

int gguf_get_opt_f32(const gguf_context* ctx, const char* key, float* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return 2;
  *out = gguf_get_val_f32(ctx, id);
  return 1;
}

int gguf_get_opt_int(const gguf_context* ctx, const char* key, int32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32: *out = gguf_get_val_i32(ctx, id); return 1;
    case GGUF_TYPE_UINT32: *out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return 1;
    default: return 2;
  }
}

int gguf_get_opt_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (!s) return 2;
    list.emplace_back(s);
  }
  *out = std::move(list);
  return 1;
}

int gguf_get_opt_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  if (!data && n != 0) return 2;
  out->assign(data, data + n);
  return 1;
}

namespace {
transcribe_status required_missing(const char* log_name, const char* key) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", log_name, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}
transcribe_status wrong_type(const char* log_name, const char* key) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", log_name, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}
}  // namespace

transcribe_status gguf_require_u32(const gguf_context* ctx, const char* key, const char* log_name, uint32_t* out) {
  return gguf_get_opt_u32(ctx, key, out) == 1 ? TRANSCRIBE_OK : required_missing(log_name, key);
}
transcribe_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* log_name, float* out) {
  return gguf_get_opt_f32(ctx, key, out) == 1 ? TRANSCRIBE_OK : required_missing(log_name, key);
}
transcribe_status gguf_require_string(const gguf_context* ctx, const char* key, const char* log_name,
                                      std::string* out) {
  return gguf_get_opt_string(ctx, key, out) == 1 ? TRANSCRIBE_OK : required_missing(log_name, key);
}

transcribe_status gguf_get_bool_or(const gguf_context* ctx, const char* key, const char* log_name, bool def,
                                   bool* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    *out = def;
    return TRANSCRIBE_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return wrong_type(log_name, key);
  *out = gguf_get_val_bool(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_get_string_or(const gguf_context* ctx, const char* key, const char* log_name,
                                     const std::string& def, std::string* out) {
  std::string v;
  switch (gguf_get_opt_string(ctx, key, &v)) {
    case 0: *out = def; return TRANSCRIBE_OK;
    case 1: *out = std::move(v); return TRANSCRIBE_OK;
    default: return wrong_type(log_name, key);
  }
}

transcribe_status gguf_get_i32_or(const gguf_context* ctx, const char* key, const char* log_name, int32_t def,
                                  int32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    *out = def;
    return TRANSCRIBE_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return wrong_type(log_name, key);
  *out = gguf_get_val_i32(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities* caps) {
  if (!ctx || !caps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct Flag {
    const char* key;
    uint8_t* field;
  } flags[] = {{"stt.capability.translate", &caps->translate},
               {"stt.capability.lang_detect", &caps->lang_detect},
               {"stt.capability.streaming", &caps->streaming}};
  for (const auto& f : flags) {
    const int64_t id = gguf_find_key(ctx, f.key);
    if (id < 0) continue;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return TRANSCRIBE_ERR_GGUF_LOAD;
    *f.field = gguf_get_val_bool(ctx, id) ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model* model) {
  if (!ctx || !model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<std::string> list;
  int r = gguf_get_opt_string_array(ctx, "general.languages", &list);
  if (r == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (r == 1) set_languages(model, std::move(list));
  list.clear();
  r = gguf_get_opt_string_array(ctx, "stt.translation.target_languages", &list);
  if (r == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (r == 1) set_translation_targets(model, std::move(list));
  list.clear();
  r = gguf_get_opt_string_array(ctx, "stt.translation.pairs", &list);
  if (r == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (r == 1) set_translation_pairs(model, std::move(list));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
