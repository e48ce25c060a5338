#include "scribe/meeting/language_pack.hpp"

#include <cctype>
#include <cmath>

#include "text/unicode.hpp"

namespace bf::scribe {

namespace lp = transcription::language_packs;

namespace {

// Floats in a total order: -0 below +0, not-a-number above every number.
int total_cmp(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  if (a < b) return -1;
  if (a > b) return 1;
  bool sa = std::signbit(a), sb = std::signbit(b);
  return sa == sb ? 0 : (sa ? -1 : 1);
}

// A strictly better than B.
bool better(const lp::PackCandidate& a, const lp::PackCandidate& b) {
  if (int c = total_cmp(a.accuracy, b.accuracy)) return c > 0;
  if (a.downloaded != b.downloaded) return a.downloaded;
  if (int c = total_cmp(a.speed, b.speed)) return c > 0;
  if (a.size_mb != b.size_mb) return a.size_mb < b.size_mb;
  return a.id < b.id;
}

const lp::PackCandidate* best_of(const std::vector<const lp::PackCandidate*>& packs) {
  const lp::PackCandidate* cur = nullptr;
  for (const auto* p : packs)
    if (!cur || !better(*cur, *p)) cur = p;
  return cur;
}

}  // namespace

std::string resolve_ui_language(std::string_view app_language, const std::optional<std::string>& system_locale) {
  if (!app_language.empty() && app_language != "system") return std::string(app_language);
  if (!system_locale || system_locale->empty()) return "en";
  // A POSIX locale's encoding and modifier ("de_DE.UTF-8@euro") are no part of its language,
  // and "C" or "POSIX" (a container's or a service's locale) names none.
  std::string out = system_locale->substr(0, system_locale->find_first_of(".@"));
  if (out.empty() || out == "C" || out == "POSIX") return "en";
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string meeting_language(const settings::AppSettings& s, const std::optional<std::string>& system_locale) {
  std::string_view trimmed = text::uni::trim(s.scribe_language);
  if (!trimmed.empty()) return std::string(trimmed);
  std::string app = resolve_ui_language(s.app_language, system_locale);
  std::string primary = app.substr(0, app.find_first_of("_-"));
  for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return primary.empty() ? "en" : primary;
}

MeetingPack pick_meeting_pack(const std::vector<lp::PackCandidate>& candidates, std::string_view language,
                              std::string_view dictation_pack, std::string_view dictation_language,
                              MeetingModels* models) {
  MeetingPack view;
  view.language = std::string(language);
  view.dictation_language = std::string(dictation_language);
  std::vector<const lp::PackCandidate*> eligible;
  for (const auto& c : candidates)
    if (models && models->is_meeting_model(c.id) && lp::pack_supports_language(c, language)) eligible.push_back(&c);
  if (eligible.empty()) return view;
  const lp::PackCandidate* best = best_of(eligible);
  std::vector<const lp::PackCandidate*> near;
  for (const auto* p : eligible)
    if (p->downloaded && p->accuracy + GOOD_ENOUGH >= best->accuracy) near.push_back(p);
  const lp::PackCandidate* chosen = near.empty() ? best : best_of(near);
  float top = 0.0f;
  for (const auto* p : eligible)
    if (!std::isnan(p->accuracy) && p->accuracy > top) top = p->accuracy;
  view.pack_id = chosen->id;
  view.installed = chosen->downloaded;
  view.most_accurate = chosen->accuracy >= top;
  view.size_mb = chosen->size_mb;
  view.accuracy = chosen->accuracy;
  view.speed = chosen->speed;
  view.same_as_dictation = !dictation_pack.empty() && dictation_pack == chosen->id;
  return view;
}

}  // namespace bf::scribe
