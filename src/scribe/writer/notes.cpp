// Extractive notes. Sentences are scored by how central their content words are to the whole
// transcript; action items come from fixed commitment and cue patterns per clause.
#include "scribe/writer/notes.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = bf::text::uni;

#include "scribe/writer/words.inc"

namespace {

template <std::size_t N>
const std::unordered_set<std::string_view>& set_of(const char* const (&words)[N]) {
  static const std::unordered_set<std::string_view> s(std::begin(words), std::end(words));
  return s;
}

const RE2& re(const char* pattern) {
  // One compiled expression per pattern text, built on first use.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_unique<RE2>(pattern);
  return *slot;
}

constexpr const char* kSentenceToken = R"(([\p{L}\p{N}][\p{L}\p{N}\p{M}'’]*))";  // one group: the token
constexpr const char* kClauseSplit = R"((?i),\s+(?:and|but|so|then)\s+|;\s+|\s+[—–]\s+)";
constexpr const char* kLeadingFiller =
    R"((?i)^(?:(?:action items?|next steps?|to-?dos?|follow-?ups?|takeaways?)\s*[,:.;\-–—]\s*|(?:and|so|then|also|okay|ok|alright|great|right|well|um|uh|oh|plus|finally|first|second|third|next|lastly)\b[,.]?\s+))";
constexpr const char* kFirstPerson =
    R"((?i)^(?:i will|i'll|i'm going to|i am going to|i'm gonna|i need to|i have to|i shall|i can take|i'll make sure to)\s+(.+)$)";
constexpr const char* kWe = R"((?i)^(?:we'll|we will|we need to|we have to|we must|we're going to|we are going to)\s)";
constexpr const char* kNamedOwner =
    R"(^(\p{Lu}[\p{L}'-]+)\s+(?:will|'ll|is going to|is gonna|needs to|has to|is to|should)\s+(.+)$)";
constexpr const char* kActionCue =
    R"((?i)\b(?:we'll|we will|we need to|we have to|we must|we're going to|we are going to|needs to|need to|action item|follow up on|follow-up|to-?do|assigned to|in charge of|take care of|owner|owns|deadline|by (?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|tomorrow|tonight|eod|end of (?:the )?(?:day|week|month)|next (?:week|month))|this week)\b|צריכ(?:ה|ים|ות)?\s+ל|צריך\s+ל|עד (?:יום|מחר|סוף)|השבוע|משימ|אחראי|אדאג|נדאג|אשלח|אעדכן|אכין)";
constexpr const char* kActionHeading = R"((?i)^(?:action items?|next steps?|to-?dos?|follow-?ups?)\b)";

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
bool is_letter_or_digit(char32_t c) { return is_ascii_alnum(c) || uni::is_alphanumeric(c); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = uni::decode_at(s, i).end) ++n;
  return n;
}

std::string_view trim_end_chars(std::string_view s, std::u32string_view extra) {
  while (!s.empty()) {
    auto c = uni::decode_before(s, s.size());
    if (!uni::is_white_space(c.cp) && extra.find(c.cp) == std::u32string_view::npos) break;
    s = s.substr(0, c.begin);
  }
  return s;
}

bool in_lists(const std::string& folded) {
  return is_common_word(folded) || is_meeting_filler_word(folded) || is_non_person_subject(folded);
}

const char kTooLittle[] = "_(too little speech to summarize)_";

}  // namespace

bool is_common_word(std::string_view w) { return set_of(kCommonWords).contains(w); }
bool is_meeting_filler_word(std::string_view w) { return set_of(kMeetingFillerWords).contains(w); }
bool is_hebrew_common_word(std::string_view w) { return set_of(kHebrewCommonWords).contains(w); }
bool is_non_person_subject(std::string_view w) { return set_of(kNonPersonSubjects).contains(w); }

std::vector<Sentence> split_sentences(const std::vector<TranscriptLine>& lines) {
  std::vector<Sentence> out;
  auto keep = [&](std::string_view s, const std::string& label) {
    auto t = uni::trim(s);
    if (!t.empty()) out.push_back(Sentence{label, std::string(t)});
  };
  for (const auto& line : lines) {
    std::string_view text = line.text;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
      auto c = uni::decode_at(text, i);
      i = c.end;
      bool end = false;
      if (c.cp == U'\u3002' || c.cp == U'\uFF01' || c.cp == U'\uFF1F') {
        end = true;
      } else if (c.cp == U'.' || c.cp == U'!' || c.cp == U'?' || c.cp == U'\u2026' || c.cp == U'\u061F') {
        if (i >= text.size()) {
          end = true;
        } else {
          char32_t n = uni::decode_at(text, i).cp;
          end = uni::is_white_space(n) || n == U'"' || n == U'\u201D';
        }
      }
      if (end) {
        keep(text.substr(start, i - start), line.label);
        start = i;
      }
    }
    keep(text.substr(start), line.label);
  }
  return out;
}

std::vector<std::string> sentence_tokens(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size()), m;
  const RE2& r = re(kSentenceToken);
  while (RE2::FindAndConsume(&in, r, &m)) {
    if (m.empty()) break;
    out.emplace_back(m.data(), m.size());
  }
  return out;
}

std::string fold_word(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    auto c = uni::decode_at(token, i);
    i = c.end;
    if (is_letter_or_digit(c.cp))
      for (char32_t l : uni::lower_char(c.cp)) uni::append_utf8(out, l);
  }
  return out;
}

std::string stem_word(std::string_view w) {
  bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || w.size() < 4) return std::string(w);
  if (w.size() > 4 && w.ends_with("ies")) return fmt::format("{}y", w.substr(0, w.size() - 3));
  if (w.ends_with("s") && !w.ends_with("ss") && !w.ends_with("us") && !w.ends_with("is"))
    return std::string(w.substr(0, w.size() - 1));
  return std::string(w);
}

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& tok : sentence_tokens(text)) {
    std::string f = fold_word(tok);
    if (char_count(f) < 3) continue;
    bool all_digits = true;
    for (std::size_t i = 0; i < f.size();) {
      auto c = uni::decode_at(f, i);
      i = c.end;
      if (!((c.cp >= U'0' && c.cp <= U'9') || uni::is_numeric(c.cp))) all_digits = false;
    }
    if (all_digits) continue;
    if (is_common_word(f) || is_meeting_filler_word(f) || is_hebrew_common_word(f)) continue;
    out.push_back(stem_word(f));
  }
  return out;
}

bool is_question(std::string_view text) {
  std::string_view t = trim_end_chars(text, U"\"\u201D");
  if (t.empty()) return false;
  char32_t c = uni::decode_before(t, t.size()).cp;
  return c == U'?' || c == U'\u061F' || c == U'\uFF1F';
}

std::string finish_sentence(std::string_view text) {
  std::string_view t = uni::trim(text);
  if (!t.empty() && is_letter_or_digit(uni::decode_before(t, t.size()).cp)) return fmt::format("{}.", t);
  return std::string(t);
}

std::string clean_clause(std::string_view clause) {
  std::string_view t = trim_end_chars(uni::trim(clause), U" !,.:;\u2026");
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    auto c = uni::decode_at(t, i);
    if (c.cp == U'\u2019') out += '\'';
    else out.append(t.substr(c.begin, c.end - c.begin));
    i = c.end;
  }
  return out;
}

std::string strip_fillers(std::string_view clause) {
  std::string cur(uni::trim(clause));
  const RE2& r = re(kLeadingFiller);
  while (true) {
    re2::StringPiece m;
    if (cur.empty() || !r.Match(cur, 0, cur.size(), RE2::ANCHOR_START, &m, 1) || m.empty()) break;
    cur = std::string(uni::trim(std::string_view(cur).substr(m.size())));
  }
  return cur;
}

bool is_commitment(std::string_view clause) {
  std::string rest = strip_fillers(clean_clause(clause));
  if (RE2::PartialMatch(rest, re(kFirstPerson)) || RE2::PartialMatch(rest, re(kWe))) return true;
  std::string name, task;
  if (RE2::PartialMatch(rest, re(kNamedOwner), &name, &task)) return !in_lists(fold_word(name));
  return false;
}

std::vector<std::string> split_clauses(std::string_view sentence) {
  std::vector<std::string> pieces;
  {
    re2::StringPiece in(sentence.data(), sentence.size()), m;
    const RE2& r = re(kClauseSplit);
    std::size_t pos = 0;
    while (pos <= sentence.size() && r.Match(in, pos, sentence.size(), RE2::UNANCHORED, &m, 1)) {
      std::size_t b = static_cast<std::size_t>(m.data() - sentence.data());
      pieces.emplace_back(sentence.substr(pos, b - pos));
      pos = b + m.size();
      if (m.empty()) ++pos;
    }
    pieces.emplace_back(sentence.substr(std::min(pos, sentence.size())));
  }
  std::vector<std::string> clauses;
  for (const auto& piece : pieces) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
      std::size_t at = piece.find(", ", start);
      std::string part = piece.substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (first || is_commitment(part)) clauses.push_back(part);
      else clauses.back() += ", " + part;
      first = false;
      if (at == std::string::npos) break;
      start = at + 2;
    }
  }
  std::vector<std::string> out;
  for (auto& c : clauses)
    if (!uni::trim(c).empty()) out.push_back(std::move(c));
  return out;
}

std::string extract_action_item(std::string_view clause, std::string_view label) {
  std::string rest = strip_fillers(clean_clause(clause));
  if (sentence_tokens(rest).size() < 3) return {};
  std::string name, task;
  if (RE2::PartialMatch(rest, re(kNamedOwner), &name, &task) && !in_lists(fold_word(name))) {
    std::string_view t = uni::trim(task);
    if (sentence_tokens(t).size() >= 2) return fmt::format("{}: {}", name, t);
  }
  std::string own;
  if (RE2::PartialMatch(rest, re(kFirstPerson), &own)) {
    std::string_view t = uni::trim(own);
    if (sentence_tokens(t).size() >= 2) return fmt::format("{}: {}", label, t);
  }
  if (RE2::PartialMatch(rest, re(kActionCue))) {
    auto c = uni::decode_at(rest, 0);
    return fmt::format("{}: {}{}", label, uni::to_upper(rest.substr(0, c.end)), rest.substr(c.end));
  }
  return {};
}

bool is_agenda_sentence(std::string_view sentence) {
  std::vector<std::string> w;
  for (const auto& t : sentence_tokens(sentence)) w.push_back(fold_word(t));
  if (w.empty()) return false;
  static const std::set<std::string_view> lead = {"first", "second", "third", "fourth", "fifth",
                                                  "final", "finally", "next", "last"};
  static const std::set<std::string_view> topic = {"agenda", "topic", "items", "point", "up", "item"};
  if (lead.contains(w[0]) && ((w.size() > 1 && topic.contains(w[1])) || (w.size() > 2 && topic.contains(w[2]))))
    return true;
  return w[0] == "action" && w.size() < 4;
}

bool first_clause_is_commitment(std::string_view sentence) {
  auto c = split_clauses(sentence);
  return is_commitment(c.empty() ? std::string_view() : std::string_view(c.front()));
}

MeetingNotes summarize(const std::vector<TranscriptLine>& lines) {
  MeetingNotes notes;
  auto sentences = split_sentences(lines);
  const std::size_t n_sent = sentences.size();
  std::vector<bool> question(n_sent);
  std::vector<std::vector<std::string>> clauses(n_sent);
  for (std::size_t i = 0; i < n_sent; ++i) {
    question[i] = is_question(sentences[i].text);
    clauses[i] = split_clauses(sentences[i].text);
  }

  std::set<std::string> seen_items;
  for (std::size_t i = 0; i < n_sent; ++i) {
    if (!question[i])
      for (const auto& c : clauses[i]) {
        std::string item = extract_action_item(c, sentences[i].label);
        if (!item.empty() && seen_items.insert(item).second) notes.action_items.push_back(std::move(item));
      }
    if (notes.action_items.size() >= 10) break;
  }

  std::map<std::string, std::size_t> freq;
  std::vector<std::vector<std::string>> content(n_sent);
  for (std::size_t i = 0; i < n_sent; ++i) {
    content[i] = content_words(sentences[i].text);
    for (const auto& s : content[i]) ++freq[s];
  }
  if (freq.empty()) {
    notes.summary = kTooLittle;
    return notes;
  }

  std::size_t lead = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.2 * static_cast<double>(n_sent))));
  struct Cand {
    std::size_t index;
    double score;
  };
  std::vector<Cand> cands;
  for (std::size_t i = 0; i < n_sent; ++i) {
    const auto& text = sentences[i].text;
    if (question[i]) continue;
    std::size_t n = sentence_tokens(text).size();
    if (n < 4 || n > 60) continue;
    std::set<std::string> distinct(content[i].begin(), content[i].end());
    if (distinct.size() < 2) continue;
    if (RE2::PartialMatch(std::string(uni::trim(text)), re(kActionHeading))) continue;
    std::size_t k = clauses[i].size(), a = 0;
    for (const auto& c : clauses[i])
      if (!extract_action_item(c, sentences[i].label).empty()) ++a;
    if (k > 0 && k < 2 * a) continue;
    double s = 0;
    for (const auto& d : distinct) s += static_cast<double>(freq[d]);
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) s += 2;
    s /= std::sqrt(static_cast<double>(n));
    if (i < lead) s *= 1.2;
    if (is_agenda_sentence(text)) s *= 0.3;
    if (first_clause_is_commitment(text)) s *= 0.6;
    cands.push_back({i, s});
  }

  if (cands.empty()) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n_sent; ++i)
      if (!question[i] && (!best || content[i].size() >= content[*best].size())) best = i;
    notes.summary = best ? finish_sentence(sentences[*best].text) : kTooLittle;
    return notes;
  }

  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  std::size_t c = cands.size();
  std::size_t take = std::min<std::size_t>((c + 1) / 2, 5);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < take; ++i) chosen.push_back(cands[i].index);
  std::sort(chosen.begin(), chosen.end());
  for (std::size_t i : chosen) {
    if (!notes.summary.empty()) notes.summary += ' ';
    notes.summary += finish_sentence(sentences[i].text);
  }
  if (c >= 12) {
    std::set<std::size_t> in_summary(chosen.begin(), chosen.end());
    std::vector<std::size_t> points;
    for (const auto& cand : cands) {
      if (points.size() == 3) break;
      const auto& text = sentences[cand.index].text;
      if (in_summary.contains(cand.index) || is_agenda_sentence(text) || first_clause_is_commitment(text)) continue;
      points.push_back(cand.index);
    }
    std::sort(points.begin(), points.end());
    for (std::size_t i : points) notes.key_points.push_back(finish_sentence(sentences[i].text));
  }
  return notes;
}

}  // namespace bf::scribe
