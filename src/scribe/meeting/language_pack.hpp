// The meeting language pack: the one model meetings are transcribed with, picked from the
// meeting language by a fixed rule (most accurate eligible pack, unless a downloaded one is
// within GOOD_ENOUGH of it). Without the models nothing is eligible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/language_packs.hpp"
#include "settings/app_settings.hpp"

namespace bf::scribe {

inline constexpr float GOOD_ENOUGH = 0.02f;

struct MeetingPack {
  std::string language;
  std::optional<std::string> pack_id;
  bool installed = false;
  bool most_accurate = false;
  std::uint64_t size_mb = 0;
  float accuracy = 0.0f;
  float speed = 0.0f;
  bool same_as_dictation = false;
  std::string dictation_language;
};

// The resolved interface language: `app_language`, or the system's locale ("_" as "-") for
// "system" or empty, or "en".
std::string resolve_ui_language(std::string_view app_language, const std::optional<std::string>& system_locale);

// The trimmed `scribe_language` when set, else the primary part of the app language, else "en".
std::string meeting_language(const settings::AppSettings& s, const std::optional<std::string>& system_locale);

// Which models of the catalogue can transcribe a meeting.
class MeetingModels {
 public:
  virtual ~MeetingModels() = default;
  virtual bool is_meeting_model(std::string_view id) = 0;
};

MeetingPack pick_meeting_pack(const std::vector<transcription::language_packs::PackCandidate>& candidates,
                              std::string_view language, std::string_view dictation_pack,
                              std::string_view dictation_language, MeetingModels* models);

}  // namespace bf::scribe
