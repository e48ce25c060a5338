#include "engine/native/transducer/vocab.hpp"

#include <cstdlib>

#include "engine/native/transducer/gguf_keys.hpp"

namespace transcribe::parakeet {

std::int32_t Vocab::load(const gguf_context* g) {
  std::string model;
  if (keys::opt_string(g, "tokenizer.ggml.model", model) != 1) return 4;
  if (keys::opt_string_array(g, "tokenizer.ggml.tokens", pieces_) != 1 || pieces_.empty()) return 4;
  int r = keys::opt_i32_array(g, "tokenizer.ggml.token_type", types_);
  if (r == 2 || (r == 1 && types_.size() != pieces_.size())) return 4;
  return 0;
}

const std::string& Vocab::piece(std::int32_t id) const {
  static const std::string kEmpty;
  if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return kEmpty;
  return pieces_[static_cast<size_t>(id)];
}

bool Vocab::is_control(std::int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < types_.size() && types_[static_cast<size_t>(id)] == 3;
}

std::string Vocab::decode(const std::int32_t* ids, size_t n) const {
  std::string out;
  if (ids == nullptr) return out;
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = piece(ids[i]);
    if (p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>' && std::isxdigit(static_cast<unsigned char>(p[3])) &&
        std::isxdigit(static_cast<unsigned char>(p[4]))) {
      out.push_back(static_cast<char>(std::strtol(p.substr(3, 2).c_str(), nullptr, 16)));
      continue;
    }
    for (size_t k = 0; k < p.size(); ++k) {
      if (k + 2 < p.size() && static_cast<unsigned char>(p[k]) == 0xE2 && static_cast<unsigned char>(p[k + 1]) == 0x96 &&
          static_cast<unsigned char>(p[k + 2]) == 0x81) {
        out.push_back(' ');
        k += 2;
      } else {
        out.push_back(p[k]);
      }
    }
  }
  return out;
}

}  // namespace transcribe::parakeet
