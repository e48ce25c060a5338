// Reading the tokenizer.ggml.* keys out of a GGUF context, in the order the tokenizer's
// load checks them, so the first problem found is the one reported.
#include <gguf.h>

#include "engine/native/support/engine_log.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"

namespace transcribe {
namespace {

bool read_string_array(const gguf_context* ctx, int64_t key, std::vector<std::string>& out) {
  if (gguf_get_kv_type(ctx, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, key) != GGUF_TYPE_STRING)
    return false;
  const size_t n = gguf_get_arr_n(ctx, key);
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(ctx, key, i));
  return true;
}

template <typename T>
bool read_array(const gguf_context* ctx, int64_t key, gguf_type type, std::vector<T>& out) {
  if (gguf_get_kv_type(ctx, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, key) != type)
    return false;
  const size_t n = gguf_get_arr_n(ctx, key);
  const T* data = static_cast<const T*>(gguf_get_arr_data(ctx, key));
  out.assign(data, data + n);
  return true;
}

// Absent: true with nothing set; int32 or uint32: true with the value; anything else: false.
bool read_optional_id(const gguf_context* ctx, const char* name, std::optional<int32_t>& out) {
  const int64_t key = gguf_find_key(ctx, name);
  if (key < 0) return true;
  switch (gguf_get_kv_type(ctx, key)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, key); return true;
    case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(ctx, key)); return true;
    default: return false;
  }
}

}  // namespace

int32_t read_tokenizer_data(const gguf_context* ctx, TokenizerData& out) {
  if (ctx == nullptr) return status::invalid_argument;
  out = TokenizerData{};
  const int64_t model = gguf_find_key(ctx, "tokenizer.ggml.model");
  if (model < 0 || gguf_get_kv_type(ctx, model) != GGUF_TYPE_STRING) return status::gguf_load_error;
  out.model = gguf_get_val_str(ctx, model);
  if (out.model != "unigram" && out.model != "bpe" && out.model != "gpt2" && out.model != "char")
    return status::not_implemented;
  if (const int64_t pre = gguf_find_key(ctx, "tokenizer.ggml.pre"); pre >= 0) {
    if (gguf_get_kv_type(ctx, pre) != GGUF_TYPE_STRING) return status::gguf_load_error;
    out.pre = gguf_get_val_str(ctx, pre);
  }
  const int64_t tokens = gguf_find_key(ctx, "tokenizer.ggml.tokens");
  if (tokens < 0 || !read_string_array(ctx, tokens, out.tokens) || out.tokens.empty())
    return status::gguf_load_error;
  if (const int64_t k = gguf_find_key(ctx, "tokenizer.ggml.scores"); k >= 0) {
    std::vector<float> v;
    if (!read_array(ctx, k, GGUF_TYPE_FLOAT32, v) || v.size() != out.tokens.size())
      return status::gguf_load_error;
    out.scores = std::move(v);
  }
  if (const int64_t k = gguf_find_key(ctx, "tokenizer.ggml.token_type"); k >= 0) {
    std::vector<int32_t> v;
    if (!read_array(ctx, k, GGUF_TYPE_INT32, v) || v.size() != out.tokens.size())
      return status::gguf_load_error;
    out.token_types = std::move(v);
  }
  if (const int64_t k = gguf_find_key(ctx, "tokenizer.ggml.merges"); k >= 0) {
    std::vector<std::string> v;
    if (!read_string_array(ctx, k, v)) return status::gguf_load_error;
    out.merges = std::move(v);
  }
  if (!read_optional_id(ctx, "tokenizer.ggml.unknown_token_id", out.unknown_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.bos_token_id", out.bos_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.eos_token_id", out.eos_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.blank_token_id", out.blank_id))
    return status::gguf_load_error;
  return status::ok;
}

}  // namespace transcribe
