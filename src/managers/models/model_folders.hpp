// Model folders placed in "packs": a folder holding the files one ONNX family needs is a
// custom model of that family. The family is read from the file names alone.
#pragma once

#include <filesystem>
#include <optional>

#include "managers/models/model_info.hpp"

namespace bf::models {

// The family whose files the folder holds; none when it fits no family.
std::optional<EngineType> onnx_family_of_folder(const std::filesystem::path& dir);
// The custom-model record of such a folder (its id is the folder's name).
ModelInfo model_folder_record(const std::filesystem::path& dir, EngineType family);

}  // namespace bf::models
