// The records that describe one speech model wherever it travels: the registry, the pages,
// downloads, selection and the transcription manager. Their JSON form is what the pages
// read, so key names and order are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace bf::models {

// Which engine runs a model; the registry itself only creates TranscribeNative entries.
enum class EngineType : std::uint8_t {
  TranscribeNative,
  Parakeet,
  Moonshine,
  MoonshineStreaming,
  SenseVoice,
  GigaAM,
  Canary,
  Cohere,
};

std::string_view engine_type_name(EngineType t);
std::optional<EngineType> engine_type_from_name(std::string_view name);

// Where a model's files come from: a file in a hub repository at a pinned revision, or a
// file already on disk.
struct ModelSource {
  enum class Kind : std::uint8_t { HuggingFace, Local };
  Kind kind = Kind::Local;
  std::string repo_id;
  std::string revision;
  std::string file;

  static ModelSource local() { return {}; }
  static ModelSource hugging_face(std::string repo_id, std::string revision, std::string file) {
    return {Kind::HuggingFace, std::move(repo_id), std::move(revision), std::move(file)};
  }
  bool is_hugging_face() const { return kind == Kind::HuggingFace; }
  bool operator==(const ModelSource&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source;
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::TranscribeNative;
  float accuracy_score = 0.0f;
  float speed_score = 0.0f;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
  bool speed_measured = false;
  std::optional<std::string> accuracy_language;
  std::vector<std::string> primary_languages;
  bool meeting_capable = false;
  bool runs_here = true;

  bool operator==(const ModelInfo&) const = default;
};

// A 32-bit float as the shortest decimal that reads back to it; null when not finite.
nlohmann::ordered_json float_json(float v);

nlohmann::ordered_json to_json(EngineType t);
nlohmann::ordered_json to_json(const ModelSource& s);
nlohmann::ordered_json to_json(const ModelInfo& m);
nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list);

Result<EngineType> engine_type_from_json(const nlohmann::ordered_json& j);
Result<ModelSource> model_source_from_json(const nlohmann::ordered_json& j);

}  // namespace bf::models
