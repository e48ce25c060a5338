// GGUF key getters with the result conventions every family's loader uses, and the shared
// readers of capability flags and language lists.
//
//   optional getters: 0 absent (output untouched), 1 set, 2 present with another type;
//   required getters: 0 set, else log "required KV ... missing or wrong type" and 4;
//   getters with a default: 0 absent (default) or set, 4 with a log line on another type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe {

int gguf_get_opt_string(const gguf_context* ctx, const char* key, std::string* out);
int gguf_get_opt_u32(const gguf_context* ctx, const char* key, uint32_t* out);
int gguf_get_opt_f32(const gguf_context* ctx, const char* key, float* out);
int gguf_get_opt_int(const gguf_context* ctx, const char* key, int32_t* out);
int gguf_get_opt_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out);
int gguf_get_opt_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out);

transcribe_status gguf_require_u32(const gguf_context* ctx, const char* key, const char* log_name, uint32_t* out);
transcribe_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* log_name, float* out);
transcribe_status gguf_require_string(const gguf_context* ctx, const char* key, const char* log_name,
                                      std::string* out);

transcribe_status gguf_get_bool_or(const gguf_context* ctx, const char* key, const char* log_name, bool def,
                                   bool* out);
transcribe_status gguf_get_string_or(const gguf_context* ctx, const char* key, const char* log_name,
                                     const std::string& def, std::string* out);
transcribe_status gguf_get_i32_or(const gguf_context* ctx, const char* key, const char* log_name, int32_t def,
                                  int32_t* out);

transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities* caps);
transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model* model);

}  // namespace transcribe
