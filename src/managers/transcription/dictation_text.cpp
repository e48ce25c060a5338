#include "managers/transcription/dictation_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "managers/transcription/language_packs.hpp"
#include "text/custom_words.hpp"
#include "text/filler.hpp"
#include "text/language.hpp"

namespace bf::transcription {

namespace {
constexpr std::string_view kTarget = "brook_fen_lib::managers::transcription";
constexpr std::uint64_t kMinWindow = 320000;  // 20 s
constexpr std::uint64_t kMaxWindow = 480000;  // 30 s
constexpr std::uint64_t kFrame = 320;         // 20 ms
constexpr std::size_t kRun = 15;              // 300 ms

std::string_view primary(std::string_view tag) {
  auto cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

std::string fallback_for_auto(const std::vector<std::string>& langs, bool detects) {
  if (detects) return "auto";
  for (const auto& l : langs)
    if (primary(l) == "en") return l;
  const auto& first = langs.front();
  if (first == "zh-Hans" || first == "zh-Hant") return "zh";
  return first;
}
}  // namespace

std::vector<Window> split_long_dictation(std::span<const float> samples, bool takes_long_audio) {
  const std::uint64_t len = samples.size();
  if (takes_long_audio || len <= kMaxWindow) return {{0, len}};
  std::vector<Window> out;
  std::uint64_t s = 0;
  for (;;) {
    const std::uint64_t lo = s + kMinWindow;
    const std::uint64_t hi = std::min<std::uint64_t>(s + kMaxWindow, len);
    std::vector<float> energies;
    for (std::uint64_t f = lo; f + kFrame <= hi; f += kFrame) {
      float e = 0.0f;
      for (std::uint64_t i = f; i < f + kFrame; ++i) e += samples[i] * samples[i];
      energies.push_back(e);
    }
    std::uint64_t cut = s + kMaxWindow;
    if (energies.size() >= kRun) {
      float total = 0.0f;
      for (float e : energies) total += e;
      float run = 0.0f;
      for (std::size_t i = 0; i < kRun; ++i) run += energies[i];
      float lowest = run;
      std::size_t lowest_at = 0;
      for (std::size_t i = 1; i + kRun <= energies.size(); ++i) {
        run += energies[i + kRun - 1] - energies[i - 1];
        if (run < lowest) {
          lowest = run;
          lowest_at = i;
        }
      }
      float threshold = (total * static_cast<float>(kRun) / static_cast<float>(energies.size())) * 0.25f;
      if (lowest <= threshold) cut = lo + lowest_at * kFrame + 2400;
    }
    cut = std::clamp(cut, s + kFrame, s + kMaxWindow);
    out.push_back({s, cut});
    s = cut;
    if (len - cut <= kMaxWindow) {
      out.push_back({cut, len});
      break;
    }
  }
  std::string cuts;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (!cuts.empty()) cuts += ", ";
    cuts += fmt::format("{:.1f}s", static_cast<double>(out[i].end) / kSampleRate);
  }
  log::info(kTarget, "Long dictation ({:.1f}s) split into {} windows for a fixed-window model, cut at [{}]",
            static_cast<double>(len) / kSampleRate, out.size(), cuts);
  return out;
}

std::string resolve_language_intent(std::string_view requested, const std::vector<std::string>& langs, bool detects) {
  if (langs.empty()) return std::string(requested);
  if (requested == "auto") return fallback_for_auto(langs, detects);
  const std::string* found = nullptr;
  for (const auto& l : langs)
    if (primary(l) == primary(requested)) {
      found = &l;
      break;
    }
  if (!found) {
    auto want = language_packs::base_language(requested);
    for (const auto& l : langs)
      if (language_packs::base_language(l) == want) {
        found = &l;
        break;
      }
  }
  if (!found) return fallback_for_auto(langs, detects);
  if (requested == "zh-Hans" || requested == "zh-Hant") return std::string(requested);
  return *found;
}

NativeRunPlan native_run_plan(bool translate, std::string_view resolved, const std::vector<std::string>& langs,
                              bool can_translate) {
  NativeRunPlan p;
  std::optional<std::string> src;
  if (resolved != "auto") src = (resolved == "zh-Hans" || resolved == "zh-Hant") ? "zh" : std::string(resolved);
  if (src && std::find(langs.begin(), langs.end(), *src) == langs.end()) src.reset();
  p.source_language = src;
  if (translate && can_translate && src != std::optional<std::string>("en")) {
    p.target_language = "en";
    p.task = NativeTask::Translate;
  }
  return p;
}

std::string describe(const LanguageSource& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserSelected>) return fmt::format("UserSelected(\"{}\")", v.lang);
        if constexpr (std::is_same_v<T, ModelConstrained>) return fmt::format("ModelConstrained(\"{}\")", v.lang);
        if constexpr (std::is_same_v<T, ModelDetected>) return fmt::format("ModelDetected(\"{}\")", v.lang);
        if constexpr (std::is_same_v<T, TextDetected>) return fmt::format("TextDetected(\"{}\")", v.lang);
        if constexpr (std::is_same_v<T, TranslatedToEnglish>) return "TranslatedToEnglish";
        return "Unknown";
      },
      s);
}

LanguageSource derive_language_evidence(std::string_view requested, const std::optional<std::string>& hint,
                                        const std::vector<std::string>& langs, bool translated) {
  if (translated) return TranslatedToEnglish{};
  if (hint && !hint->empty() && *hint != "auto") {
    if (requested == "auto") return ModelConstrained{*hint};
    if (language_packs::base_language(requested) == language_packs::base_language(*hint)) return UserSelected{*hint};
    return ModelConstrained{*hint};
  }
  if (langs.size() == 1) return ModelConstrained{langs.front()};
  return Unknown{};
}

std::string clean_transcript(std::string_view raw, const settings::AppSettings& s, bool whisper_native,
                             LanguageSource source, const std::vector<std::string>& langs) {
  std::string text(raw);
  if (!s.custom_words.empty() && !whisper_native)
    text = text::apply_custom_words(text, s.custom_words, s.word_correction_threshold);
  if (std::holds_alternative<Unknown>(source) && s.filler_word_removal_enabled && !s.custom_filler_words) {
    if (auto lang = text::detect_text_language(text, langs)) {
      log::debug(kTarget, "Text-based language detection resolved '{}'", *lang);
      source = TextDetected{*lang};
    }
  }
  std::optional<std::string> lang = std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TranslatedToEnglish>) return std::string("en");
        else if constexpr (std::is_same_v<T, Unknown>) return std::nullopt;
        else return v.lang;
      },
      source);
  return text::filter_transcript_text(text, s.filler_word_removal_enabled, lang, s.custom_filler_words);
}

}  // namespace bf::transcription
