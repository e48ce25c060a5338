// Canary models exported to ONNX: a preprocessor, a FastConformer encoder and a transformer
// decoder driven by a nine-token task prompt (source and target language, punctuation,
// text normalisation), decoded greedily with the decoder's memory carried between runs.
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

struct CanaryVocabulary {
  std::unordered_map<std::string, std::int64_t> token_to_id;
  std::unordered_map<std::int64_t, std::string> id_to_token;
  std::int64_t eos_id = 0;
};
enum class CanaryVariant { Flash, V2 };

namespace canary {
Res<CanaryVocabulary> parse_vocab(std::string_view text);
Res<std::vector<std::int64_t>> build_prompt(const CanaryVocabulary& v, std::string_view source, std::string_view target,
                                            bool pnc, bool itn);
Res<std::string> decode(Session& decoder, Ort::Value& embeddings, Ort::Value& mask, std::span<const std::int64_t> prompt,
                        const CanaryVocabulary& vocab, std::size_t max_length);
std::string text_from_ids(std::span<const std::int64_t> ids, const CanaryVocabulary& vocab);
}  // namespace canary

class CanaryEngine {
 public:
  static Res<CanaryEngine> load(const std::filesystem::path& dir);
  Res<std::string> transcribe(std::span<const float> samples, std::optional<std::string> language, bool translate);
  CanaryVariant variant() const { return variant_; }

 private:
  Session preprocessor_, encoder_, decoder_;
  CanaryVocabulary vocab_;
  CanaryVariant variant_ = CanaryVariant::Flash;
};

}  // namespace bf::onnx
