// Choosing the dictation pack for a language: keep the current model when it covers the
// language, else switch to the best downloaded pack, else say which pack to get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "managers/transcription/ports.hpp"

namespace bf::transcription::language_packs {

struct PackCandidate {
  std::string id;
  std::vector<std::string> languages;
  std::vector<std::string> primary_languages;
  std::uint64_t size_mb = 0;
  float accuracy = 0.0f;
  float speed = 0.0f;
  bool downloaded = false;

  // Narrow: judged on a non-empty primary list shorter than its language list.
  bool narrow() const { return !primary_languages.empty() && primary_languages.size() < languages.size(); }
};

struct KeepCurrent {
  bool operator==(const KeepCurrent&) const = default;
};
struct Switch {
  std::string id;
  bool operator==(const Switch&) const = default;
};
struct Download {
  std::optional<std::string> fallback;
  std::optional<std::string> wanted;
  bool operator==(const Download&) const = default;
};
using PackChoice = std::variant<KeepCurrent, Switch, Download>;

std::string base_language(std::string_view tag);
bool pack_supports_language(const PackCandidate& c, std::string_view language);
std::vector<PackCandidate> pack_candidates(ModelRegistry& registry);
PackChoice pick_pack_for_language(const std::vector<PackCandidate>& candidates, std::string_view current,
                                  std::string_view language);
std::string into_model_id(const PackChoice& choice, std::string_view current);
std::string resolve_model_for_language(const std::vector<PackCandidate>& candidates, std::string_view current,
                                       std::string_view configured,
                                       const std::optional<std::string>& override_language);
// Repairs `selected_model` for the dictation language; the new id when it changed.
std::optional<std::string> repair_language(SettingsPort& settings, ModelRegistry& registry, std::string_view reason);

}  // namespace bf::transcription::language_packs
