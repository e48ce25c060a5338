// GGUF key getters with the engine's result conventions, as the family reads its keys.
// Optional getters: 0 absent (output untouched), 1 read, 2 present with another type.
// Required and defaulted getters return a status (0 or 4) and log the failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::parakeet::keys {

int opt_string(const gguf_context* g, const char* key, std::string& out);
int opt_u32(const gguf_context* g, const char* key, std::uint32_t& out);
int opt_f32(const gguf_context* g, const char* key, float& out);
int opt_int(const gguf_context* g, const char* key, std::int32_t& out);  // i32 or u32
int opt_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out);
int opt_i32_array(const gguf_context* g, const char* key, std::vector<std::int32_t>& out);

int require_u32(const gguf_context* g, const char* key, const char* log_name, std::uint32_t& out);
int require_f32(const gguf_context* g, const char* key, const char* log_name, float& out);
int require_string(const gguf_context* g, const char* key, const char* log_name, std::string& out);

int bool_or(const gguf_context* g, const char* key, const char* log_name, bool def, bool& out);
int string_or(const gguf_context* g, const char* key, const char* log_name, const char* def,
              std::string& out);
int i32_or(const gguf_context* g, const char* key, const char* log_name, std::int32_t def,
           std::int32_t& out);

}  // namespace transcribe::parakeet::keys
