// Script detection and the small text helpers that every language-model stage applies to
// the answers it gets back.
#include <array>
#include <utility>

#include "dictation/post_process_context.hpp"
#include "text/unicode.hpp"

namespace bf::dictation {

namespace {

constexpr std::array<std::string_view, 8> kScripts = {"latin",      "greek", "cyrillic", "hebrew",
                                                      "arabic",     "devanagari", "cjk", "hangul"};

int script_of(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F)) return 0;
  if (c >= 0x370 && c <= 0x3FF) return 1;
  if (c >= 0x400 && c <= 0x4FF) return 2;
  if (c >= 0x590 && c <= 0x5FF) return 3;
  if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F)) return 4;
  if (c >= 0x900 && c <= 0x97F) return 5;
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return 6;
  if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF)) return 7;
  return -1;
}

}  // namespace

std::optional<std::string> detect_script(std::string_view text) {
  std::array<std::size_t, kScripts.size()> counts{};
  std::size_t total = 0;
  for (char32_t c : text::uni::to_u32(text)) {
    int s = script_of(c);
    if (s < 0) continue;
    ++counts[static_cast<std::size_t>(s)];
    ++total;
  }
  if (total == 0) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i] > counts[best]) best = i;
  if (counts[best] * 2 <= total) return std::nullopt;
  return std::string(kScripts[best]);
}

std::optional<std::string> expected_script(std::string_view language) {
  auto cut = language.find_first_of("-_");
  std::string_view p = language.substr(0, cut);
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"hebrew", {"he", "yi"}},
      {"arabic", {"ar", "fa", "ur", "ps", "sd"}},
      {"cyrillic", {"ru", "uk", "bg", "sr", "mk", "be", "kk", "mn", "tg"}},
      {"greek", {"el"}},
      {"cjk", {"zh", "ja", "yue"}},
      {"hangul", {"ko"}},
      {"devanagari", {"hi", "mr", "ne", "sa"}},
      {"latin", {"en", "de", "es", "fr", "it", "pt", "nl", "sv", "da", "no", "fi", "pl", "cs", "tr", "ro", "hu", "id",
                 "ms", "vi", "ca", "hr", "sk", "sl", "et", "lv", "lt", "af", "sw", "tl", "eu", "gl", "cy", "is", "sq"}},
  };
  for (const auto& [script, codes] : table)
    for (auto c : codes)
      if (c == p) return std::string(script);
  return std::nullopt;
}

std::string strip_zero_width(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto ch = text::uni::decode_at(text, i);
    bool zw = ch.cp == 0x200B || ch.cp == 0x200C || ch.cp == 0x200D || ch.cp == 0xFEFF;
    if (!zw) out.append(text.substr(ch.begin, ch.end - ch.begin));
    i = ch.end;
  }
  return out;
}

void emit_stream_phase(const PostProcessContext& app, std::string_view kind) {
  if (!app.events) return;
  nlohmann::ordered_json payload;
  payload["phase"] = "working";
  payload["kind"] = kind;
  app.events->emit("stream-phase-event", payload);
}

}  // namespace bf::dictation
