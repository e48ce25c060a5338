// Transcript guards: three passes over one stream's lines (invented lines, word loops,
// repeated lines) and the two text functions they share with the cross-stream guard.
#include "scribe/capture/guards.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/log.hpp"

namespace bf::scribe {

namespace {

constexpr const char* kTarget = "brook_fen_scribe::cleanup";

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(buf, i, 4, c, err);
  if (!err) out.append(buf, static_cast<std::size_t>(i));
}

std::size_t word_count(const std::string& form) {
  if (form.empty()) return 0;
  return static_cast<std::size_t>(std::count(form.begin(), form.end(), ' ')) + 1;
}

constexpr std::array<std::string_view, 20> kWholeLines = {
    "you", "bye", "thanks", "bye bye", "thank you", "please subscribe", "thank you so much", "see you next time",
    "like and subscribe", "thank you very much", "thanks for watching", "thanks for listening",
    "thank you for watching", "thank you for listening", "subscribe to my channel", "please like and subscribe",
    "thank you for watching and see you next time", "\u05EA\u05D5\u05D3\u05D4", "\u05EA\u05D5\u05D3\u05D4 \u05E8\u05D1\u05D4",
    "\u05EA\u05D5\u05D3\u05D4 \u05E9\u05E6\u05E4\u05D9\u05EA\u05DD"};
// "amara org": the volunteer subtitling community that subtitle credits often name.
constexpr std::array<std::string_view, 14> kLeading = {
    "subtitle by", "subtitles by", "subtitled by", "subtitles made by", "captions by", "captioned by",
    "captioning by", "translated by", "translation by", "transcribed by", "transcription by", "amara org", "www ",
    "copyright"};

bool stock_phrase(const std::string& form) {
  if (form.empty()) return true;
  for (auto w : kWholeLines)
    if (form == w) return true;
  for (auto l : kLeading)
    if (form.size() >= l.size() && form.compare(0, l.size(), l) == 0) return true;
  return false;
}

enum class Script { Latin, Hebrew, Arabic, Cyrillic, Greek, Han, Hangul, Devanagari, Thai, Other, None };

Script expected_script(const std::string& code) {
  std::string base = code.substr(0, code.find_first_of("_-"));
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base.empty() || base == "auto") return Script::None;
  if (base == "he" || base == "yi") return Script::Hebrew;
  if (base == "ar" || base == "fa" || base == "ur") return Script::Arabic;
  for (auto c : {"ru", "uk", "bg", "sr", "mk", "be", "kk"})
    if (base == c) return Script::Cyrillic;
  if (base == "el") return Script::Greek;
  if (base == "zh" || base == "ja" || base == "yue") return Script::Han;
  if (base == "ko") return Script::Hangul;
  if (base == "hi" || base == "mr" || base == "ne") return Script::Devanagari;
  if (base == "th") return Script::Thai;
  return Script::Latin;
}

Script script_of(UChar32 c) {
  auto in = [c](UChar32 a, UChar32 b) { return c >= a && c <= b; };
  if (in(0x41, 0x24F) || in(0x1E00, 0x1EFF)) return Script::Latin;
  if (in(0x590, 0x5FF) || in(0xFB1D, 0xFB4F)) return Script::Hebrew;
  if (in(0x600, 0x6FF) || in(0x750, 0x77F) || in(0xFB50, 0xFDFF) || in(0xFE70, 0xFEFF)) return Script::Arabic;
  if (in(0x400, 0x52F)) return Script::Cyrillic;
  if (in(0x370, 0x3FF)) return Script::Greek;
  if (in(0x3040, 0x30FF) || in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) || in(0xF900, 0xFAFF)) return Script::Han;
  if (in(0xAC00, 0xD7AF) || in(0x1100, 0x11FF)) return Script::Hangul;
  if (in(0x900, 0x97F)) return Script::Devanagari;
  if (in(0xE00, 0xE7F)) return Script::Thai;
  return Script::Other;
}

bool foreign_script(const std::string& text, Script expected) {
  std::size_t letters = 0, foreign = 0;
  for (UChar32 c : code_points(text)) {
    if (!u_isUAlphabetic(c)) continue;
    ++letters;
    Script s = script_of(c);
    if (s != Script::Latin && s != expected) ++foreign;
  }
  return letters > 0 && letters < 2 * foreign;
}

std::vector<std::string> split_ws(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (UChar32 c : code_points(text)) {
    if (u_isUWhiteSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      append_utf8(cur, c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string trim_ws(const std::string& s) {
  auto cps = code_points(s);
  std::size_t a = 0, b = cps.size();
  while (a < b && u_isUWhiteSpace(cps[a])) ++a;
  while (b > a && u_isUWhiteSpace(cps[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) append_utf8(out, cps[i]);
  return out;
}

}  // namespace

std::string normalize_words(const std::vector<Word>& words) {
  std::string all;
  for (const auto& w : words) all += w.text;
  return trim_ws(all);
}

std::vector<bool> find_repeats(const std::vector<std::string>& forms) {
  const std::size_t n = forms.size();
  std::vector<bool> keep(n, true);
  std::size_t i = 0;
  while (i < n) {
    bool moved = false;
    for (std::size_t g = 1; g <= (n - i) / 2; ++g) {
      bool all_empty = true;
      for (std::size_t k = 0; k < g; ++k) all_empty = all_empty && forms[i + k].empty();
      if (all_empty) continue;
      std::size_t c = 1;
      while (i + (c + 1) * g <= n) {
        bool same = true;
        for (std::size_t k = 0; k < g && same; ++k) same = forms[i + c * g + k] == forms[i + k];
        if (!same) break;
        ++c;
      }
      if ((g <= 3 && c >= 4) || (g >= 4 && c >= 2)) {
        for (std::size_t k = i + g; k < i + g * c; ++k) keep[k] = false;
        i += g * c;
        moved = true;
        break;
      }
    }
    if (!moved) ++i;
  }
  return keep;
}

std::vector<MeetingSegment> guard_stream(std::vector<MeetingSegment> lines, const std::optional<std::string>& language,
                                         GuardReport& report) {
  const Script expected = language ? expected_script(*language) : Script::None;
  // Pass 1: lines invented from weak evidence.
  std::vector<MeetingSegment> kept;
  for (auto& line : lines) {
    if (!line.weak) {
      kept.push_back(std::move(line));
      continue;
    }
    const std::string form = normalize_for_match(line.text);
    const std::size_t words = word_count(form);
    bool drop = false;
    if (stock_phrase(form)) drop = true;
    else if (expected != Script::None && foreign_script(line.text, expected)) drop = true;
    else if (words < 3) {
      drop = line.faint;
      if (!drop) log::info(kTarget, "meeting guard: kept a short line at {:.1f}s ({} words, weak but not faint speech)", line.t0, words);
    }
    if (words < 3) report.short_lines.push_back({line.text, line.t0, words, line.faint, drop});
    if (drop) {
      ++report.fabricated;
      log::info(kTarget, "meeting guard: dropped a fabricated line at {:.1f}s ({} chars, {} speech)", line.t0,
                code_points(line.text).size(), line.faint ? "faint" : "weak");
      continue;
    }
    kept.push_back(std::move(line));
  }
  // Pass 2: word loops.
  for (auto& line : kept) {
    std::vector<std::string> tokens;
    if (!line.words.empty())
      for (const auto& w : line.words) tokens.push_back(w.text);
    else
      tokens = split_ws(line.text);
    std::vector<std::string> forms;
    for (const auto& t : tokens) forms.push_back(normalize_for_match(t));
    auto keep = find_repeats(forms);
    const auto cleared = static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), false));
    if (cleared == 0) continue;
    report.repeated_words += cleared;
    if (!line.words.empty()) {
      std::vector<Word> ws;
      for (std::size_t k = 0; k < keep.size(); ++k)
        if (keep[k]) ws.push_back(line.words[k]);
      line.words = std::move(ws);
      line.text = normalize_words(line.words);
      if (!line.words.empty()) {
        line.t0 = std::min(line.t0, line.words.front().t0);
        line.t1 = std::max(line.words.back().t1, line.words.front().t0);
      }
    } else {
      std::string text;
      for (std::size_t k = 0; k < keep.size(); ++k)
        if (keep[k]) text += (text.empty() ? "" : " ") + tokens[k];
      line.text = std::move(text);
    }
  }
  // Pass 3: the same line again within half a minute.
  struct Remembered {
    std::string form;
    double end;
  };
  std::vector<Remembered> memory;
  std::vector<MeetingSegment> out;
  for (auto& line : kept) {
    const std::string form = normalize_for_match(line.text);
    if (word_count(form) < 3) {
      out.push_back(std::move(line));
      continue;
    }
    bool dup = false;
    for (auto& m : memory) {
      if (line.t0 - m.end > 30.0) continue;
      if (line_similarity(m.form, form) >= 0.9) {
        m.end = std::max(m.end, line.t1);
        ++report.duplicate_lines;
        dup = true;
        break;
      }
    }
    if (dup) continue;
    memory.push_back({form, line.t1});
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace bf::scribe
