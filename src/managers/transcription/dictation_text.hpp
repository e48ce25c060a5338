// The pure steps of a dictation's transcription: windows for fixed-window models, the
// language to ask for, the native run plan, the language evidence and the clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "managers/transcription/engine.hpp"
#include "settings/app_settings.hpp"

namespace bf::transcription {

inline constexpr std::uint64_t kSampleRate = 16000;
// A Hebrew sentence with English technical words, for the language choice "he-x-mixed".
inline constexpr std::string_view HEBREW_MIX_PROMPT =
    "\u05d0\u05e0\u05d9 \u05e2\u05d5\u05d1\u05d3 \u05e2\u05dc \u05d4-deployment \u05e9\u05dc \u05d4-app \u05d1-Windows.";

struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Window&) const = default;
};

std::vector<Window> split_long_dictation(std::span<const float> samples, bool takes_long_audio);
std::string resolve_language_intent(std::string_view requested, const std::vector<std::string>& languages,
                                    bool detects);

struct NativeRunPlan {
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  NativeTask task = NativeTask::Transcribe;
};
NativeRunPlan native_run_plan(bool translate, std::string_view resolved, const std::vector<std::string>& languages,
                              bool can_translate);

// Where the language of a transcript came from; only picks the filler list.
struct UserSelected { std::string lang; };
struct ModelConstrained { std::string lang; };
struct ModelDetected { std::string lang; };
struct TextDetected { std::string lang; };
struct TranslatedToEnglish {};
struct Unknown {};
using LanguageSource =
    std::variant<UserSelected, ModelConstrained, ModelDetected, TextDetected, TranslatedToEnglish, Unknown>;
std::string describe(const LanguageSource& s);

LanguageSource derive_language_evidence(std::string_view requested, const std::optional<std::string>& hint,
                                        const std::vector<std::string>& model_languages, bool translated);
std::string clean_transcript(std::string_view text, const settings::AppSettings& s, bool whisper_native,
                             LanguageSource source, const std::vector<std::string>& model_languages);

}  // namespace bf::transcription
