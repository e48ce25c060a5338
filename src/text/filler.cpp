#include "text/filler.hpp"

#include "base/utf8.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text {

namespace {

// Is byte position `pos` between a word character and a non-word character?
bool word_before(std::string_view text, std::size_t pos) {
  return pos > 0 && uni::is_word_char(uni::decode_before(text, pos).cp);
}
bool word_after(std::string_view text, std::size_t pos) {
  return pos < text.size() && uni::is_word_char(uni::decode_at(text, pos).cp);
}
bool boundary(std::string_view text, std::size_t pos) {
  return word_before(text, pos) != word_after(text, pos);
}

}  // namespace

std::string FillerPattern::remove_all(std::string_view text) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t p = 0;
  while (p <= text.size()) {
    // Match the folded word at p, one whole character at a time.
    std::optional<std::size_t> end;
    if (boundary(text, p)) {
      std::size_t q = p;
      std::u32string seen;
      while (seen.size() < folded_.size() && q < text.size()) {
        auto ch = uni::decode_at(text, q);
        seen += uni::fold_char(ch.cp);
        if (seen.compare(0, std::min(seen.size(), folded_.size()), folded_, 0,
                         std::min(seen.size(), folded_.size())) != 0)
          break;
        q = ch.end;
      }
      if (seen == folded_ && boundary(text, q)) end = q;
    }
    if (!end) {
      if (p == text.size()) break;
      p = uni::decode_at(text, p).end;
      continue;
    }
    std::size_t e = *end;
    if (e < text.size() && (text[e] == ',' || text[e] == '.')) ++e;
    out.append(text.substr(copied, p - copied));
    copied = e;
    if (e == p) {  // an empty match: step over one character
      if (p == text.size()) break;
      p = uni::decode_at(text, p).end;
    } else {
      p = e;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<FillerPattern> filler_word_pattern(std::string_view word) {
  if (!is_valid_utf8(word)) return std::nullopt;
  std::u32string folded;
  for (char32_t c : uni::to_u32(word)) folded += uni::fold_char(c);
  return FillerPattern(std::move(folded));
}

std::vector<std::string> builtin_filler_words(const std::optional<std::string>& language) {
  std::vector<std::string> words = {"uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                    "ahm", "hmm", "hm", "mmm", "хм", "ммм"};
  if (!language) return words;
  std::string_view tag = *language;
  std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
  if (primary == "en") words.insert(words.end(), {"um", "ah", "eh", "ha"});
  else if (primary == "de") words.insert(words.end(), {"äh", "ähm"});
  else if (primary == "fr") words.insert(words.end(), {"euh"});
  return words;
}

namespace {

bool all_letters(const std::string& lowered) {
  if (lowered.empty()) return false;
  for (char32_t c : uni::to_u32(lowered))
    if (!uni::is_alphabetic(c)) return false;
  return true;
}

std::string collapse_stutters(std::string_view text) {
  const auto words = split_words(text);
  std::vector<std::string> lowered;
  lowered.reserve(words.size());
  for (const auto& w : words) lowered.push_back(uni::to_lower(w));
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t run = 1;
    if (all_letters(lowered[i]))
      while (i + run < words.size() && lowered[i + run] == lowered[i]) ++run;
    kept.push_back(words[i]);
    i += run >= 3 ? run : 1;
  }
  return join_words(kept);
}

// Runs of two or more white-space characters become one space; then both ends are trimmed.
std::string squeeze_white_space(std::string_view text) {
  std::string out;
  std::size_t run_start = 0, run_len = 0;
  for (std::size_t p = 0; p < text.size();) {
    auto ch = uni::decode_at(text, p);
    if (uni::is_white_space(ch.cp)) {
      if (run_len == 0) run_start = p;
      ++run_len;
    } else {
      if (run_len == 1) out.append(text.substr(run_start, p - run_start));
      else if (run_len > 1) out += ' ';
      run_len = 0;
      out.append(text.substr(p, ch.end - p));
    }
    p = ch.end;
  }
  if (run_len == 1) out.append(text.substr(run_start));
  else if (run_len > 1) out += ' ';
  return std::string(uni::trim(out));
}

}  // namespace

std::string filter_transcript_text(std::string_view text, bool remove_fillers,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::vector<std::string>>& custom_filler_words) {
  std::string work(text);
  if (remove_fillers) {
    const std::vector<std::string> list =
        custom_filler_words ? *custom_filler_words : builtin_filler_words(language);
    for (const auto& word : list)
      if (auto pattern = filler_word_pattern(word)) work = pattern->remove_all(work);
  }
  work = collapse_stutters(work);
  return squeeze_white_space(work);
}

}  // namespace bf::text
