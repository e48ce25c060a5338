#include "engine/native/transducer/gguf_keys.hpp"

#include <gguf.h>

#include "engine/native/transducer/plog.hpp"

namespace transcribe::parakeet::keys {
namespace {

int64_t find(const gguf_context* g, const char* key) {
  return g == nullptr ? -1 : gguf_find_key(g, key);
}

void log_required(const char* log_name, const char* key) {
  plog(plog_error, "%s: required KV \"%s\" missing or wrong type", log_name, key);
}

void log_wrong_type(const char* log_name, const char* key) {
  plog(plog_error, "%s: optional KV \"%s\" has wrong type", log_name, key);
}

}  // namespace

int opt_string(const gguf_context* g, const char* key, std::string& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return 2;
  const char* s = gguf_get_val_str(g, id);
  if (s == nullptr) return 2;
  out = s;
  return 1;
}

int opt_u32(const gguf_context* g, const char* key, std::uint32_t& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return 2;
  out = gguf_get_val_u32(g, id);
  return 1;
}

int opt_f32(const gguf_context* g, const char* key, float& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return 2;
  out = gguf_get_val_f32(g, id);
  return 1;
}

int opt_int(const gguf_context* g, const char* key, std::int32_t& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(g, id); return 1;
    case GGUF_TYPE_UINT32: out = static_cast<std::int32_t>(gguf_get_val_u32(g, id)); return 1;
    default: return 2;
  }
}

int opt_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING)
    return 2;
  size_t n = gguf_get_arr_n(g, id);
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(g, id, i);
    if (s == nullptr) return 2;
    list.emplace_back(s);
  }
  out = std::move(list);
  return 1;
}

int opt_i32_array(const gguf_context* g, const char* key, std::vector<std::int32_t>& out) {
  int64_t id = find(g, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32)
    return 2;
  size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const std::int32_t*>(gguf_get_arr_data(g, id));
  if (data == nullptr && n != 0) return 2;
  out.assign(data, data + n);
  return 1;
}

int require_u32(const gguf_context* g, const char* key, const char* log_name, std::uint32_t& out) {
  if (opt_u32(g, key, out) == 1) return 0;
  log_required(log_name, key);
  return 4;
}

int require_f32(const gguf_context* g, const char* key, const char* log_name, float& out) {
  if (opt_f32(g, key, out) == 1) return 0;
  log_required(log_name, key);
  return 4;
}

int require_string(const gguf_context* g, const char* key, const char* log_name,
                   std::string& out) {
  if (opt_string(g, key, out) == 1) return 0;
  log_required(log_name, key);
  return 4;
}

int bool_or(const gguf_context* g, const char* key, const char* log_name, bool def, bool& out) {
  int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return 0;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) {
    log_wrong_type(log_name, key);
    return 4;
  }
  out = gguf_get_val_bool(g, id);
  return 0;
}

int string_or(const gguf_context* g, const char* key, const char* log_name, const char* def,
              std::string& out) {
  std::string v;
  int r = opt_string(g, key, v);
  if (r == 2) {
    log_wrong_type(log_name, key);
    return 4;
  }
  out = r == 1 ? v : std::string(def);
  return 0;
}

int i32_or(const gguf_context* g, const char* key, const char* log_name, std::int32_t def,
           std::int32_t& out) {
  int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return 0;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_INT32) {
    log_wrong_type(log_name, key);
    return 4;
  }
  out = gguf_get_val_i32(g, id);
  return 0;
}

}  // namespace transcribe::parakeet::keys
