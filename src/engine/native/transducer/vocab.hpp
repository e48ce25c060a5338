// The model's vocabulary as the result builder needs it: the engine's tokenizer, read from
// the tokenizer.ggml.* keys, seen through decode, raw piece and control-token queries.
#pragma once

#include <cstdint>
#include <string>

#include "engine/native/tokenizer/tokenizer.hpp"

struct gguf_context;

namespace transcribe::parakeet {

class Vocab {
 public:
  std::int32_t load(const gguf_context* g) { return tok_.load(g); }
  std::string decode(const std::int32_t* ids, size_t n) const { return tok_.decode(ids, static_cast<int>(n)); }
  const std::string& piece(std::int32_t id) const { return tok_.token_text(id); }
  bool is_control(std::int32_t id) const { return tok_.is_control(id); }
  const Tokenizer& tokenizer() const { return tok_; }

 private:
  Tokenizer tok_;
};

}  // namespace transcribe::parakeet
