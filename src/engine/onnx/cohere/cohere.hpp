// Cohere models exported to ONNX: an encoder from raw samples to every decoder layer's
// cross-attention keys and values, and a decoder with a fixed-size self-attention cache
// written at an explicit position, primed with a nine-token prompt and decoded greedily.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/session.hpp"

namespace bf::onnx {

struct CohereOptions {
  std::optional<std::string> language;
  bool translate = false;
};

class CohereEngine {
 public:
  static Res<CohereEngine> load(const std::filesystem::path& dir);
  Res<std::string> transcribe(std::span<const float> samples, const CohereOptions& options);

  static std::vector<std::int64_t> build_prompt(std::span<const std::string> pieces,
                                                const std::unordered_map<std::string, std::size_t>& token_to_id);
  // The prompt language for a requested one: "en" when none, "auto" or without a piece.
  std::string prompt_language(const std::optional<std::string>& language) const;
  std::int64_t eos_id() const { return eos_id_; }
  // The six decoder input names in use (tokens, self k, self v, cross k, cross v, position).
  std::vector<std::string> decoder_inputs() const;

 private:
  Session encoder_, decoder_;
  std::vector<std::string> pieces_;
  std::unordered_map<std::string, std::size_t> token_to_id_;
  std::string encoder_input_name_;
  std::vector<std::string> decoder_input_names_;
  std::int64_t eos_id_ = 3;
};

}  // namespace bf::onnx
