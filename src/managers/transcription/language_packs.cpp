#include "managers/transcription/language_packs.hpp"

#include <algorithm>
#include <compare>

#include "base/log.hpp"

namespace bf::transcription::language_packs {

namespace {
constexpr std::string_view kTarget = "brook_fen_lib::managers::transcription::language_packs";

std::string_view primary_subtag(std::string_view tag) {
  auto cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

// True when a is better than b.
bool better(const PackCandidate& a, const PackCandidate& b) {
  if (auto c = std::strong_order(a.accuracy, b.accuracy); c != 0) return c > 0;
  if (auto c = std::strong_order(a.speed, b.speed); c != 0) return c > 0;
  return a.id < b.id;
}

bool better_fallback(const PackCandidate& a, const PackCandidate& b) {
  bool am = a.languages.size() > 1, bm = b.languages.size() > 1;
  if (am != bm) return am;
  return better(a, b);
}

const PackCandidate* best_supporting(const std::vector<PackCandidate>& cs, std::string_view lang) {
  const PackCandidate* best = nullptr;
  for (const auto& c : cs)
    if (pack_supports_language(c, lang) && (!best || better(c, *best))) best = &c;
  return best;
}

const PackCandidate* find(const std::vector<PackCandidate>& cs, std::string_view id) {
  for (const auto& c : cs)
    if (c.id == id) return &c;
  return nullptr;
}
}  // namespace

std::string base_language(std::string_view tag) {
  auto p = primary_subtag(tag);
  if (p == "fil") return "tl";
  if (p == "nb") return "no";
  return std::string(p);
}

bool pack_supports_language(const PackCandidate& c, std::string_view language) {
  if (language.empty() || c.languages.empty()) return true;
  const auto& list = c.narrow() ? c.primary_languages : c.languages;
  if (language == "auto") return !c.narrow();
  if (language == "he-x-mixed")
    return std::any_of(list.begin(), list.end(), [](const std::string& l) { return base_language(l) == "he"; });
  auto want = base_language(language);
  return std::any_of(list.begin(), list.end(), [&](const std::string& l) { return base_language(l) == want; });
}

std::vector<PackCandidate> pack_candidates(ModelRegistry& registry) {
  std::vector<PackCandidate> out;
  for (const auto& m : registry.get_available_models()) {
    out.push_back({m.id, m.supported_languages, registry.primary_languages(m.id), m.size_mb, m.accuracy_score,
                   m.speed_score, m.is_downloaded});
  }
  return out;
}

PackChoice pick_pack_for_language(const std::vector<PackCandidate>& cs, std::string_view current,
                                  std::string_view language) {
  if (cs.empty()) return KeepCurrent{};
  const PackCandidate* cur = find(cs, current);
  if (!cur || pack_supports_language(*cur, language)) return KeepCurrent{};
  const PackCandidate* best = nullptr;
  for (const auto& c : cs)
    if (c.downloaded && pack_supports_language(c, language) && (!best || better(c, *best))) best = &c;
  if (best) return Switch{best->id};

  Download d;
  if (cur->narrow()) {
    const PackCandidate* fb = nullptr;
    for (const auto& c : cs)
      if (c.downloaded && !c.narrow() && (!fb || better_fallback(c, *fb))) fb = &c;
    if (fb) d.fallback = fb->id;
  }
  auto preferred = [&](std::string_view id) -> const PackCandidate* {
    auto* c = find(cs, id);
    return c && pack_supports_language(*c, language) ? c : nullptr;
  };
  const PackCandidate* wanted = nullptr;
  if (language == "he" || language == "he-x-mixed") {
    wanted = preferred("dictation-he-1");
  } else {
    wanted = preferred("dictation-multi-2");
    if (!wanted) wanted = preferred("dictation-multi-25");
  }
  if (!wanted) wanted = best_supporting(cs, language);
  if (wanted) d.wanted = wanted->id;
  return d;
}

std::string into_model_id(const PackChoice& choice, std::string_view current) {
  if (auto* s = std::get_if<Switch>(&choice)) return s->id;
  if (auto* d = std::get_if<Download>(&choice); d && d->fallback) return *d->fallback;
  return std::string(current);
}

std::string resolve_model_for_language(const std::vector<PackCandidate>& cs, std::string_view current,
                                       std::string_view configured, const std::optional<std::string>& ov) {
  std::string_view lang = ov ? std::string_view(*ov) : configured;
  return into_model_id(pick_pack_for_language(cs, current, lang), current);
}

std::optional<std::string> repair_language(SettingsPort& settings, ModelRegistry& registry, std::string_view reason) {
  auto s = settings.read();
  if (s.selected_model.empty()) return std::nullopt;
  auto id = into_model_id(pick_pack_for_language(pack_candidates(registry), s.selected_model, s.selected_language),
                          s.selected_model);
  if (id == s.selected_model) return std::nullopt;
  settings.update([&](settings::AppSettings& a) { a.selected_model = id; });
  log::info(kTarget, "language repair: {} → {} for {} ({})", s.selected_model, id, s.selected_language, reason);
  return id;
}

}  // namespace bf::transcription::language_packs
