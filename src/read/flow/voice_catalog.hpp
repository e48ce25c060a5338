// Voice ids, the fixed catalogue of natural voices, the voices folder with its two natural
// voice files, and load_voice: a requested id (possibly empty or stale) becomes an installed
// voice without losing the place in the text being read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/engine/read_engine.hpp"
#include "read/flow/read_state.hpp"

namespace bf::read {

inline constexpr std::string_view kNaturalModelFile = "natural-1.onnx";
inline constexpr std::string_view kNaturalPackFile = "natural-voices-1.bin";
inline constexpr std::string_view kSystemAuto = "system:auto";

struct NaturalVoiceEntry {
  std::string id;           // "natural:en-us-f-1"
  std::string language;     // "en-US"
  std::string kokoro_name;  // "af_heart"
  bool female = false;
  std::uint32_t number = 0;
  bool operator==(const NaturalVoiceEntry&) const = default;
};

struct NaturalVoiceFiles {
  std::filesystem::path model;
  std::filesystem::path pack;
};

// "voices" in the data folder, created when missing; "app data dir: {}" / "create {}: {}".
std::expected<std::filesystem::path, std::string> voices_dir(const AppDataDir& app_data_dir);
// Both files as regular files in the voices folder, else nothing.
std::optional<NaturalVoiceFiles> natural_voice_files(const AppDataDir& app_data_dir);

// The 41 entries in table order.
std::vector<NaturalVoiceEntry> natural_voice_catalog();
std::optional<std::string> kokoro_name_for_natural_id(std::string_view id);

// The installed natural voices (in the pack and speakable without espeak-ng), catalogue order.
std::vector<NaturalVoiceEntry> list_voices(const AppDataDir& app_data_dir);

std::optional<std::string> best_natural_voice(std::string_view app_language, const std::vector<std::string>& installed);
std::optional<std::string> default_natural_voice(std::string_view app_language,
                                                 const std::vector<std::string>& installed);

// "{code} ({message})".
std::string read_error_text(const ReadError& e);

// Resolves, builds and installs the voice for `requested`; answers the id now installed or an
// error text. Loads are serialised per state. A null state: "read-aloud is not initialised".
// Blocks for a model load: never call it on the command thread.
std::expected<std::string, std::string> load_voice(const ReadStatePtr& st, std::string_view requested);
// load_voice with the saved `read_voice`, read once the load's turn has come (so a choice made
// meanwhile is the one loaded). With `only_if_none`, nothing happens when a voice is
// installed by then; the answer is then the installed id.
std::expected<std::string, std::string> load_saved_voice(const ReadStatePtr& st, bool only_if_none = false);

}  // namespace bf::read
