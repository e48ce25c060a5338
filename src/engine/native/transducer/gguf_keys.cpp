// Thin forwarding to the engine's getters, with references in place of pointers.
#include "engine/native/transducer/gguf_keys.hpp"

#include "engine/native/core/gguf_keys.hpp"

namespace transcribe::parakeet::keys {

int opt_string(const gguf_context* g, const char* key, std::string& out) { return gguf_get_opt_string(g, key, &out); }
int opt_u32(const gguf_context* g, const char* key, std::uint32_t& out) { return gguf_get_opt_u32(g, key, &out); }
int opt_f32(const gguf_context* g, const char* key, float& out) { return gguf_get_opt_f32(g, key, &out); }
int opt_int(const gguf_context* g, const char* key, std::int32_t& out) { return gguf_get_opt_int(g, key, &out); }
int opt_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out) {
  return gguf_get_opt_string_array(g, key, &out);
}
int opt_i32_array(const gguf_context* g, const char* key, std::vector<std::int32_t>& out) {
  return gguf_get_opt_i32_array(g, key, &out);
}
int require_u32(const gguf_context* g, const char* key, const char* log_name, std::uint32_t& out) {
  return gguf_require_u32(g, key, log_name, &out);
}
int require_f32(const gguf_context* g, const char* key, const char* log_name, float& out) {
  return gguf_require_f32(g, key, log_name, &out);
}
int require_string(const gguf_context* g, const char* key, const char* log_name, std::string& out) {
  return gguf_require_string(g, key, log_name, &out);
}
int bool_or(const gguf_context* g, const char* key, const char* log_name, bool def, bool& out) {
  return gguf_get_bool_or(g, key, log_name, def, &out);
}
int string_or(const gguf_context* g, const char* key, const char* log_name, const char* def, std::string& out) {
  return gguf_get_string_or(g, key, log_name, def, &out);
}
int i32_or(const gguf_context* g, const char* key, const char* log_name, std::int32_t def, std::int32_t& out) {
  return gguf_get_i32_or(g, key, log_name, def, &out);
}

}  // namespace transcribe::parakeet::keys
