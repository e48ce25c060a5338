// Person labels of the far end and the interruption note of a recovered page.
#include "scribe/writer/labels.hpp"

#include <cmath>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace bf::scribe {

std::uint32_t resolve_merged_person(const std::map<std::uint32_t, std::uint32_t>& merged, std::uint32_t person) {
  std::uint32_t cur = person;
  for (int step = 0; step < 16; ++step) {
    auto it = merged.find(cur);
    if (it == merged.end() || it->second == cur) return cur;
    cur = it->second;
  }
  return cur;
}

std::string person_label(std::string_view pattern, std::uint32_t person) {
  std::string_view p = pattern.find("{n}") == std::string_view::npos ? std::string_view("Person {n}") : pattern;
  std::string num = std::to_string(person), out;
  for (std::size_t i = 0; i < p.size();) {
    if (p.substr(i, 3) == "{n}") {
      out += num;
      i += 3;
    } else {
      out += p[i++];
    }
  }
  return out;
}

std::string person_display_label(const SpeakersFile& file, std::uint32_t person, std::string_view pattern) {
  std::uint32_t resolved = resolve_merged_person(file.merged, person);
  auto it = file.people.find(resolved);
  if (it != file.people.end() && it->second.name && !bf::text::uni::trim(*it->second.name).empty())
    return *it->second.name;
  return person_label(pattern, resolved);
}

std::string interruption_note(const Interruption& in) {
  std::string when = fmt::format("{} on {}", format_local(in.stopped_at, "%H:%M"), format_local(in.stopped_at, "%Y-%m-%d"));
  double s = std::isnan(in.saved_secs) || in.saved_secs < 0 ? 0.0 : in.saved_secs;
  std::string much;
  if (s < 60) {
    much = fmt::format("{} seconds", static_cast<std::uint64_t>(std::round(s)));
  } else {
    auto m = static_cast<std::uint64_t>(std::round(s / 60.0));
    much = m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  }
  std::string how = in.reason == "quit" ? "Recording stopped when the app closed"
                                        : "Recording interrupted: the app stopped unexpectedly";
  return fmt::format("{} at {}. This transcript covers the {} of audio saved until then.", how, when, much);
}

}  // namespace bf::scribe
