#include "managers/models/engine_names.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "base/log.hpp"

namespace bf::models {

const re2::RE2& engine_name_pattern() {
  static const re2::RE2* pattern = [] {
    std::string words;
    for (const auto& [word, code] : ENGINE_NAME_CODES) {
      if (!words.empty()) words += '|';
      words += word;
    }
    auto* re = new re2::RE2("(?i)(" + words + ")");
    if (!re->ok()) {
      std::fputs("engine name pattern\n", stderr);
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

namespace {
std::string_view code_for(std::string_view match) {
  std::string lower(match);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("transcribe")) return "e12";
  for (const auto& [word, code] : ENGINE_NAME_CODES)
    if (word == lower) return code;
  return "e00";
}
}  // namespace

std::string mask_engine_names(std::string text) {
  const re2::RE2& re = engine_name_pattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  std::string out;
  bool any = false;
  while (pos <= input.size() &&
         re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - input.data());
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    out.append(input.data() + pos, start - pos);
    out.append(code_for(std::string_view(match.data(), match.size())));
    // The words are never empty, so every match moves forward.
    pos = start + match.size();
  }
  if (!any) return text;
  out.append(input.data() + pos, input.size() - pos);
  return out;
}

void install_engine_name_mask() {
  engine_name_pattern();
  log::set_message_mask([](std::string m) { return mask_engine_names(std::move(m)); });
}

}  // namespace bf::models
