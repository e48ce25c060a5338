// The model's sentencepiece-style vocabulary as the result builder needs it: decoding ids
// to text, the raw piece of an id, and whether an id is a control token. Read from the
// tokenizer.ggml.* keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::parakeet {

class Vocab {
 public:
  // 0, 4 when the pieces are missing or the token types mistyped.
  std::int32_t load(const gguf_context* g);

  std::string decode(const std::int32_t* ids, size_t n) const;
  const std::string& piece(std::int32_t id) const;
  bool is_control(std::int32_t id) const;
  size_t size() const { return pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  std::vector<std::int32_t> types_;
};

}  // namespace transcribe::parakeet
