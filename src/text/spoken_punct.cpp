#include "text/spoken_punct.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace bf::text::spoken_punct {

namespace {

bool alnum(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || uni::is_alphanumeric(c);
}
bool alpha(char32_t c) { return (c < 0x80 && std::isalpha(static_cast<int>(c))) || uni::is_alphabetic(c); }
bool upper(char32_t c) { return (c >= U'A' && c <= U'Z') || uni::is_uppercase(c); }

bool in_punct_set(char32_t c) {
  return c == U'!' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'?' || c == U'\u2026';
}
bool in_sentence_end(char32_t c) { return c == U'!' || c == U'.' || c == U'?' || c == U'\u2026'; }

bool has_sentence_end(std::string_view s) {
  for (char32_t c : uni::to_u32(s))
    if (in_sentence_end(c)) return true;
  return false;
}

std::optional<char32_t> last_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return uni::decode_before(s, s.size()).cp;
}

SpokenWord make_word(std::string_view token) {
  SpokenWord w;
  w.token = std::string(token);
  std::size_t b = std::string_view::npos, e = 0;
  for (std::size_t p = 0; p < token.size();) {
    auto ch = uni::decode_at(token, p);
    if (alnum(ch.cp)) {
      if (b == std::string_view::npos) b = p;
      e = ch.end;
    }
    p = ch.end;
  }
  if (b == std::string_view::npos) return w;
  w.core = std::string(token.substr(b, e - b));
  w.trailing = std::string(token.substr(e));
  w.normalized = uni::to_lower(w.core);
  std::replace(w.normalized.begin(), w.normalized.end(), '-', ' ');
  return w;
}

bool holds_hebrew(std::string_view text) {
  for (char32_t c : uni::to_u32(text))
    if (c >= 0x0590 && c <= 0x05FF) return true;
  return false;
}

constexpr std::string_view kKeepBefore[] = {
    "a", "an", "my", "no", "the", "his", "her", "its", "our", "any", "one", "this", "that",
    "your", "each", "some", "what", "long", "rest", "same", "free", "time", "these", "those",
    "their", "every", "which", "short", "brief", "trial", "grace", "given", "whole", "notice",
    "entire", "school", "waiting", "cooling", "billing", "certain", "initial", "extended",
    "reporting", "probation", "transition"};
constexpr std::string_view kKeepAfter[] = {"of", "when", "where", "during", "between"};

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

struct Item {
  enum Kind { keep_word, drop_word, mark } kind = keep_word;
  std::size_t word = 0;   // keep_word: the token; mark: its first token
  std::size_t count = 0;  // mark: tokens covered
  const PunctPhrase* phrase = nullptr;
  std::optional<MarkSpacing> spacing;  // mark: after quote resolution
  bool unresolved = false;             // a bare quote that neither opens nor closes

  static Item keep(std::size_t w) {
    Item it;
    it.kind = keep_word;
    it.word = w;
    return it;
  }
  static Item drop() {
    Item it;
    it.kind = drop_word;
    return it;
  }
  static Item of_mark(std::size_t w, std::size_t n, const PunctPhrase* row) {
    Item it;
    it.kind = mark;
    it.word = w;
    it.count = n;
    it.phrase = row;
    it.spacing = row->spacing;
    return it;
  }
};

bool first_letter_upper(const std::string& core) {
  if (core.empty()) return false;
  return upper(uni::decode_at(core, 0).cp);
}

// Keeps a word's case after a mark that cut a sentence: "I", "I'm" and capitals stay.
bool keeps_case(const std::string& core) {
  if (core == "I" || core.starts_with("I'") || core.starts_with("I\u2019")) return true;
  std::size_t letters = 0;
  bool seen = false;
  for (char32_t c : uni::to_u32(core)) {
    if (alpha(c)) seen = true;
    if (!seen || !alpha(c)) continue;
    ++letters;
    if (!upper(c)) return false;
  }
  return letters >= 2;
}

}  // namespace

std::vector<SpokenWord> words(std::string_view text) {
  std::vector<SpokenWord> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t p = 0; p < text.size();) {
    auto ch = uni::decode_at(text, p);
    if (uni::is_white_space(ch.cp)) {
      if (start != std::string_view::npos) out.push_back(make_word(text.substr(start, p - start)));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = p;
    }
    p = ch.end;
  }
  if (start != std::string_view::npos) out.push_back(make_word(text.substr(start)));
  return out;
}

std::optional<PhraseMatch> match_phrase(const std::vector<SpokenWord>& tokens, std::size_t position,
                                        bool hebrew_active) {
  for (std::size_t n = 4; n >= 1; --n) {
    if (position + n > tokens.size()) continue;
    bool ok = true;
    std::string joined;
    for (std::size_t i = position; i < position + n && ok; ++i) {
      const auto& t = tokens[i];
      if (i + 1 < position + n && !t.trailing.empty() && t.trailing != ",") ok = false;
      if (t.normalized.empty()) ok = false;
      if (!joined.empty()) joined += ' ';
      joined += t.normalized;
    }
    if (!ok) continue;
    for (const auto& row : PUNCT_PHRASES) {
      if (row.hebrew && !hebrew_active) continue;
      if (row.phrase == joined) return PhraseMatch{&row, n};
    }
  }
  return std::nullopt;
}

std::string recase_first_letter(std::string_view text, bool to_upper) {
  for (std::size_t p = 0; p < text.size();) {
    auto ch = uni::decode_at(text, p);
    if (alpha(ch.cp)) {
      std::string out(text.substr(0, p));
      out += uni::to_utf8(to_upper ? uni::upper_char(ch.cp) : uni::lower_char(ch.cp));
      out += text.substr(ch.end);
      return out;
    }
    p = ch.end;
  }
  return std::string(text);
}

void fix_case_after_mark(std::vector<PunctPiece>& pieces, CaseAction& action, const SpokenWord& word) {
  std::string text = word.token;
  if (action == CaseAction::capitalize) text = recase_first_letter(text, true);
  else if (action == CaseAction::lower_first && !keeps_case(word.core)) text = recase_first_letter(text, false);
  PunctPiece piece;
  piece.text = std::move(text);
  pieces.push_back(std::move(piece));
  action = CaseAction::leave;
}

std::string apply(std::string_view text, const std::vector<std::string>& languages) {
  const bool hebrew = std::find(languages.begin(), languages.end(), "he") != languages.end() &&
                      holds_hebrew(text);
  const std::vector<SpokenWord> tokens = words(text);
  if (tokens.empty()) return std::string(text);

  // Scan.
  std::vector<Item> items;
  auto sentence_start = [&](std::size_t i) {
    if (i == 0) return true;
    if (auto c = last_char(tokens[i - 1].trailing); c && in_sentence_end(*c)) return true;
    if (!items.empty() && items.back().kind == Item::mark) {
      const auto* row = items.back().phrase;
      if (row->spacing == MarkSpacing::line_break) return true;
      auto cps = uni::to_u32(row->mark);
      if (cps.size() == 1 && in_sentence_end(cps[0])) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < tokens.size();) {
    const auto& t = tokens[i];
    if ((t.normalized == "literal" || (hebrew && t.normalized == "מילולית")) && t.trailing.empty()) {
      if (auto next = match_phrase(tokens, i + 1, hebrew)) {
        items.push_back(Item::drop());
        for (std::size_t k = 0; k < next->words; ++k) items.push_back(Item::keep(i + 1 + k));
        i += 1 + next->words;
        continue;
      }
    }
    auto m = match_phrase(tokens, i, hebrew);
    if (!m) {
      items.push_back(Item::keep(i));
      ++i;
      continue;
    }
    const std::size_t after = i + m->words;
    if (m->phrase->english_context) {
      const bool word_before = i > 0 && one_of(kKeepBefore, tokens[i - 1].normalized);
      const bool word_after = after < tokens.size() && one_of(kKeepAfter, tokens[after].normalized);
      const bool capital = !sentence_start(i) && first_letter_upper(t.core);
      if (word_before || word_after || capital) {
        items.push_back(Item::keep(i));
        ++i;
        continue;
      }
    }
    if (m->phrase->hebrew_context && after < tokens.size()) {
      const auto& next = tokens[after];
      const bool is_mark = !tokens[after - 1].trailing.empty() || match_phrase(tokens, after, hebrew) ||
                           (!next.core.empty() && next.core[0] >= 'A' && next.core[0] <= 'Z');
      if (!is_mark) {
        items.push_back(Item::keep(i));
        ++i;
        continue;
      }
    }
    items.push_back(Item::of_mark(i, m->words, m->phrase));
    i = after;
  }

  // Quote resolution.
  int depth = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    auto& it = items[k];
    if (it.kind != Item::mark) continue;
    switch (it.phrase->quote) {
      case QuoteRole::none: break;
      case QuoteRole::opening: ++depth; it.spacing = MarkSpacing::open; break;
      case QuoteRole::closing: depth = std::max(0, depth - 1); it.spacing = MarkSpacing::attach_left; break;
      case QuoteRole::either:
        if (depth > 0) {
          --depth;
          it.spacing = MarkSpacing::attach_left;
        } else {
          bool later = std::any_of(items.begin() + static_cast<std::ptrdiff_t>(k) + 1, items.end(), [](const Item& x) {
            return x.kind == Item::mark &&
                   (x.phrase->quote == QuoteRole::closing || x.phrase->quote == QuoteRole::either);
          });
          if (later) {
            depth = 1;
            it.spacing = MarkSpacing::open;
          } else {
            it.unresolved = true;
          }
        }
        break;
    }
  }

  // Rendering.
  std::vector<PunctPiece> pieces;
  CaseAction action = CaseAction::leave;
  bool changed = false;
  auto keep = [&](std::size_t w) {
    fix_case_after_mark(pieces, action, tokens[w]);
    pieces.back().token = w;
  };
  for (const auto& it : items) {
    if (it.kind == Item::keep_word) {
      keep(it.word);
      continue;
    }
    if (it.kind == Item::drop_word) {
      changed = true;
      continue;
    }
    if (it.unresolved) {
      for (std::size_t w = it.word; w < it.word + it.count; ++w) keep(w);
      continue;
    }
    const PunctPhrase& row = *it.phrase;
    const std::u32string mark = uni::to_u32(row.mark);
    const bool punct = in_punct_set(mark[0]);
    const bool single = punct && mark.size() == 1;
    const bool line_break = row.spacing == MarkSpacing::line_break;
    bool cut = false;
    changed = true;

    // The recogniser's own punctuation on the word before the phrase gives way to a spoken
    // punctuation mark; a bracket, a symbol or a line break leaves it where it is.
    if (punct && !pieces.empty() && !pieces.back().spacing && it.word > 0 &&
        pieces.back().token == it.word - 1) {
      std::string& prev = pieces.back().text;
      std::size_t run = prev.size();
      while (run > 0) {
        auto ch = uni::decode_before(prev, run);
        if (!in_punct_set(ch.cp)) break;
        run = ch.begin;
      }
      const std::string tail = prev.substr(run);
      prev.resize(run);
      if (single) cut = has_sentence_end(tail);
      // A token that was nothing but that punctuation leaves no piece behind; an empty
      // word piece would still be spaced as a word.
      if (prev.empty()) pieces.pop_back();
    }

    // The phrase's own trailing punctuation.
    std::string kept;
    const std::string& trailing = tokens[it.word + it.count - 1].trailing;
    if (single) {
      if (has_sentence_end(trailing)) cut = true;
      for (char32_t c : uni::to_u32(trailing))
        if (!in_punct_set(c)) uni::append_utf8(kept, c);
    } else if (!line_break) {
      for (char32_t c : uni::to_u32(trailing))
        if (c != U',' && c != U':' && c != U';') uni::append_utf8(kept, c);
    }

    // The case of the next word.
    if (line_break) {
      const PunctPiece* last = nullptr;
      for (auto p = pieces.rbegin(); p != pieces.rend(); ++p)
        if (!p->text.empty()) {
          last = &*p;
          break;
        }
      auto lc = last ? last_char(last->text) : std::nullopt;
      action = (!last || in_sentence_end(*lc) || *lc == U'\n' || row.breaks == 2) ? CaseAction::capitalize
                                                                                : CaseAction::leave;
    } else if (single && (mark[0] == U'.' || mark[0] == U'!' || mark[0] == U'?')) {
      action = CaseAction::capitalize;
    } else if (single && mark[0] == U'\u2026') {
      // unchanged
    } else if (cut) {
      action = CaseAction::lower_first;
    }

    // A repeated or weaker mark right after a mark.
    if (single && kept.empty() && !pieces.empty() && pieces.back().mark_char) {
      const char32_t prev = *pieces.back().mark_char;
      const char32_t now = mark[0];
      if (now == prev || (now == U'.' && (prev == U'!' || prev == U'?' || prev == U'\u2026'))) continue;
      if ((prev == U',' || prev == U'.') && (now == U'?' || now == U'!')) {
        pieces.back().text = std::string(row.mark);
        pieces.back().mark_char = now;
        continue;
      }
    }

    PunctPiece piece;
    piece.text = std::string(row.mark) + kept;
    if (single && kept.empty()) piece.mark_char = mark[0];
    piece.spacing = it.spacing;
    piece.breaks = row.breaks;
    pieces.push_back(std::move(piece));
  }

  if (!changed) return std::string(text);

  // Joining.
  const std::string_view inner = uni::trim(text);
  const std::size_t lead = static_cast<std::size_t>(inner.data() - text.data());
  std::string out(text.substr(0, lead));
  auto left_spaced = [](const PunctPiece& p) {
    return !p.spacing || *p.spacing == MarkSpacing::attach_left || *p.spacing == MarkSpacing::standalone;
  };
  auto right_spaced = [](const PunctPiece& p) {
    return !p.spacing || *p.spacing == MarkSpacing::open || *p.spacing == MarkSpacing::standalone ||
           *p.spacing == MarkSpacing::prefix;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0 && left_spaced(pieces[k - 1]) && right_spaced(pieces[k])) out += ' ';
    out += pieces[k].text;
  }
  out += text.substr(lead + inner.size());
  return out;
}

}  // namespace bf::text::spoken_punct
