#include "managers/models/model_info.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace bf::models {

namespace {
constexpr std::array<std::string_view, 8> kEngineNames = {
    "TranscribeNative", "Parakeet", "Moonshine", "MoonshineStreaming",
    "SenseVoice",       "GigaAM",   "Canary",    "Cohere"};
}

std::string_view engine_type_name(EngineType t) { return kEngineNames[static_cast<size_t>(t)]; }

std::optional<EngineType> engine_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kEngineNames.size(); ++i)
    if (kEngineNames[i] == name) return static_cast<EngineType>(i);
  return std::nullopt;
}

nlohmann::ordered_json float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The JSON value is a double; going through the float's shortest text keeps 0.9f as 0.9.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

nlohmann::ordered_json to_json(EngineType t) { return std::string(engine_type_name(t)); }

nlohmann::ordered_json to_json(const ModelSource& s) {
  if (s.kind == ModelSource::Kind::Local) return "Local";
  nlohmann::ordered_json inner;
  inner["repo_id"] = s.repo_id;
  inner["revision"] = s.revision;
  inner["file"] = s.file;
  nlohmann::ordered_json out;
  out["HuggingFace"] = std::move(inner);
  return out;
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = to_json(m.engine_type);
  j["accuracy_score"] = float_json(m.accuracy_score);
  j["speed_score"] = float_json(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  j["speed_measured"] = m.speed_measured;
  j["accuracy_language"] = m.accuracy_language ? nlohmann::ordered_json(*m.accuracy_language)
                                               : nlohmann::ordered_json(nullptr);
  j["primary_languages"] = m.primary_languages;
  j["meeting_capable"] = m.meeting_capable;
  j["runs_here"] = m.runs_here;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : list) arr.push_back(to_json(m));
  return arr;
}

Result<EngineType> engine_type_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_string()) return fail("engine type must be a string");
  auto t = engine_type_from_name(j.get_ref<const std::string&>());
  if (!t) return fail("unknown engine type: " + j.get<std::string>());
  return *t;
}

Result<ModelSource> model_source_from_json(const nlohmann::ordered_json& j) {
  if (j.is_string() && j.get_ref<const std::string&>() == "Local") return ModelSource::local();
  if (!j.is_object() || j.size() != 1 || !j.contains("HuggingFace"))
    return fail("model source must be \"Local\" or an object with the key \"HuggingFace\"");
  const auto& in = j["HuggingFace"];
  if (!in.is_object()) return fail("HuggingFace source must be an object");
  for (const char* k : {"repo_id", "revision", "file"})
    if (!in.contains(k) || !in[k].is_string())
      return fail(std::string("HuggingFace source lacks the text \"") + k + "\"");
  return ModelSource::hugging_face(in["repo_id"].get<std::string>(), in["revision"].get<std::string>(),
                                   in["file"].get<std::string>());
}

}  // namespace bf::models
