// Moonshine models exported to ONNX: an encoder over the raw samples and a merged decoder
// stepped once per token with its key/value cache carried between runs; greedy decoding
// with a token budget that grows with the clip's duration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/session.hpp"

namespace bf::onnx {

struct MoonshineVariant {
  std::size_t layers = 8;
  std::size_t heads = 8;
  std::size_t head_dim = 52;
  float tokens_per_second = 6.0f;
};
MoonshineVariant moonshine_variant(std::uint8_t code);

struct MoonshineTokenizer {
  std::map<std::uint32_t, std::string> vocab;
  std::vector<std::uint32_t> special_ids;
};
Res<MoonshineTokenizer> parse_moonshine_tokenizer(std::string_view json_text);

class MoonshineEngine {
 public:
  static Res<MoonshineEngine> load(const std::filesystem::path& dir, std::uint8_t variant);
  Res<std::string> transcribe(std::span<const float> samples);
  Res<std::vector<std::int64_t>> generate(std::span<const float> samples, std::size_t max_tokens);
  std::string decode(std::span<const std::int64_t> ids) const;

  // The cache geometry in use: the decoder's declared past inputs when it declares them.
  const MoonshineVariant& cache() const { return cache_; }
  static std::size_t budget(std::size_t samples, float tokens_per_second);

 private:
  Session encoder_, decoder_;
  std::vector<std::string> encoder_input_names_, decoder_input_names_;
  MoonshineTokenizer tok_;
  std::uint8_t variant_ = 7;
  MoonshineVariant cache_;
};

}  // namespace bf::onnx
