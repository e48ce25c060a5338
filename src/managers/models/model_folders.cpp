#include "managers/models/model_folders.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {

namespace {
constexpr std::string_view kFolderTarget = "brook_fen_lib::managers::model";

bool has(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / name, ec);
}
// The graph under its plain name or its int8 one.
bool graph(const std::filesystem::path& dir, std::string_view base) {
  return has(dir, fmt::format("{}.onnx", base)) || has(dir, fmt::format("{}.int8.onnx", base));
}
// In the folder or in its "onnx" subfolder.
bool here_or_onnx(const std::filesystem::path& dir, std::string_view name) {
  return has(dir, name) || has(dir / "onnx", name);
}
}  // namespace

std::optional<EngineType> onnx_family_of_folder(const std::filesystem::path& d) {
  if (has(d, "streaming_config.json") && has(d, "tokenizer.bin")) return EngineType::MoonshineStreaming;
  if (has(d, "tokenizer.json") && has(d, "encoder_model.onnx") && has(d, "decoder_model_merged.onnx"))
    return EngineType::Moonshine;
  const bool cohere_vocab = has(d, "tokens.txt") || has(d, "vocabulary.txt");
  const bool cohere_enc = here_or_onnx(d, "cohere-encoder.int8.onnx") || here_or_onnx(d, "encoder_model.int8.onnx") ||
                          here_or_onnx(d, "cohere-encoder.int4.onnx");
  const bool cohere_dec = here_or_onnx(d, "cohere-decoder.int8.onnx") ||
                          here_or_onnx(d, "decoder_model_merged.int8.onnx") || here_or_onnx(d, "cohere-decoder.int4.onnx");
  if (cohere_vocab && cohere_enc && cohere_dec) return EngineType::Cohere;
  if (has(d, "nemo128.onnx") && has(d, "vocab.txt") && graph(d, "encoder-model")) {
    if (graph(d, "decoder_joint-model")) return EngineType::Parakeet;
    if (graph(d, "decoder-model")) return EngineType::Canary;
  }
  if (graph(d, "model") && has(d, "tokens.txt")) return EngineType::SenseVoice;
  if (graph(d, "model") && has(d, "vocab.txt")) return EngineType::GigaAM;
  return std::nullopt;
}

ModelInfo model_folder_record(const std::filesystem::path& dir, EngineType family) {
  const std::string name = dir.filename().string();
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) bytes += it->file_size(fec);
  }
  ModelInfo m;
  m.id = name;
  m.name = display_name_from_stem(name);
  m.description = "Not officially supported";
  m.filename = name;
  m.source = ModelSource::local();
  m.size_mb = bytes >> 20;
  m.is_downloaded = true;
  m.is_directory = true;
  m.engine_type = family;
  m.is_custom = true;
  log::info(kFolderTarget, "Discovered custom {} model folder: {} ({} MB)", engine_type_name(family), name, m.size_mb);
  return m;
}

}  // namespace bf::models
