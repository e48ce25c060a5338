// The English pronunciation pipeline over the tokenizer, tagger, word list, number reader and
// fallback network. Words are resolved from the last to the first so that each lookup knows
// whether the following word begins with a vowel.
#include "read/engine/g2p/english.hpp"

#include <algorithm>
#include <tuple>

#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/tokenizer.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

constexpr std::u32string_view kConsonants = U"bdfhjklmnpstvwzðŋɡɹɾʃʒʤʧθ";
constexpr std::u32string_view kDoubleWeight = U"AIOQWYʤʧ";
constexpr std::u32string_view kPause = U";:,.!?—…";
constexpr std::u32string_view kKept = U";:,.!?—…\"“”";
constexpr std::u32string_view kJoiners = U"',-._‘’/";
bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

struct Tok {
  std::string text;
  std::string tag;
  std::optional<std::string> phonemes;
  std::optional<std::string> alias;
  std::optional<char32_t> currency;
  bool whitespace = false;
  bool word_start = true;
  bool space_before = false;
};

struct Word {
  bool group = false;
  std::vector<Tok> members;  // one for a plain token
};

bool apostrophe(char32_t c) { return c == U'\'' || c == U'‘' || c == U'’'; }
bool letter(char32_t c) { return uni::is_alphabetic(c); }
bool upper(char32_t c) { return uni::is_uppercase(c); }
bool lower(char32_t c) { return uni::is_lowercase(c); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// "Dr." and "St." are titles before a name ("Dr. Smith", "St. Louis") and the street after one
// ("Elm Dr.", "Baker St."); the word list has one reading for each, so the next word decides.
std::optional<std::string> abbreviation_in_context(std::string_view word, const TaggedToken* next) {
  static constexpr struct {
    std::string_view word, title, street;
  } kRows[] = {{"Dr.", "doctor", "drive"}, {"Dr", "doctor", "drive"}, {"St.", "saint", "street"}, {"St", "saint", "street"}};
  for (const auto& r : kRows) {
    if (word != r.word) continue;
    const auto n = next ? uni::decode(next->text) : std::u32string();
    const bool name_follows = !n.empty() && upper(n[0]);
    return std::string(name_follows ? r.title : r.street);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_subtokens(std::string_view text_utf8) {
  const std::u32string s = uni::decode(text_utf8);
  const std::size_t n = s.size();
  std::vector<std::string> out;
  std::size_t i = 0;
  auto take = [&](std::size_t len) {
    out.push_back(uni::encode(std::u32string_view(s).substr(i, len)));
    i += len;
  };
  while (i < n) {
    // 1. leading apostrophes
    if (i == 0 && apostrophe(s[0])) {
      std::size_t k = 0;
      while (k < n && apostrophe(s[k])) ++k;
      take(k);
      continue;
    }
    // 2. upper, upper, lower: the first letter alone
    if (i + 2 < n && upper(s[i]) && upper(s[i + 1]) && lower(s[i + 2])) {
      take(1);
      continue;
    }
    // 3. a number
    {
      std::size_t k = i;
      if (i == 0 && s[k] == U'-') ++k;
      std::size_t units = 0;
      while (k < n) {
        if (ascii_digit(s[k])) {
          ++k;
          ++units;
        } else if ((s[k] == U',' || s[k] == U'.') && k + 1 < n && ascii_digit(s[k + 1])) {
          k += 2;
          ++units;
        } else {
          break;
        }
      }
      if (units > 0) {
        take(k - i);
        continue;
      }
    }
    // 4. dashes and underscores
    if (s[i] == U'-' || s[i] == U'_') {
      std::size_t k = i;
      while (k < n && (s[k] == U'-' || s[k] == U'_')) ++k;
      take(k - i);
      continue;
    }
    // 5. two or more apostrophes
    if (apostrophe(s[i]) && i + 1 < n && apostrophe(s[i + 1])) {
      std::size_t k = i;
      while (k < n && apostrophe(s[k])) ++k;
      take(k - i);
      continue;
    }
    // 6 and 7. a letter run (an apostrophe followed by a letter continues it)
    if (letter(s[i])) {
      std::size_t k = i;
      while (k < n && (letter(s[k]) || (apostrophe(s[k]) && k + 1 < n && letter(s[k + 1])))) ++k;
      std::size_t cut = k;
      for (std::size_t x = i; x + 1 < k; ++x)
        if (lower(s[x]) && upper(s[x + 1])) {
          cut = x + 1;
          break;
        }
      take(cut - i);
      continue;
    }
    // 8. one other character
    if (!(s[i] == U'-' || s[i] == U'_' || apostrophe(s[i]) || letter(s[i]) || ascii_digit(s[i]))) {
      take(1);
      continue;
    }
    // 9. apostrophes that reach the end
    if (apostrophe(s[i])) {
      std::size_t k = i;
      while (k < n && apostrophe(s[k])) ++k;
      if (k == n) {
        take(k - i);
        continue;
      }
    }
    ++i;  // dropped
  }
  return out;
}

namespace {

std::size_t phoneme_weight(std::string_view ps) {
  std::size_t w = 0;
  for (char32_t c : uni::decode(ps)) w += in(kDoubleWeight, c) ? 2 : 1;
  return w;
}

bool is_junk_only(std::string_view text) {
  for (char32_t c : uni::decode(text))
    if (!in(kJoiners, c)) return false;
  return true;
}

std::string run_text(const std::vector<Tok>& run, std::size_t a, std::size_t b) {
  std::string t;
  for (std::size_t i = a; i < b; ++i) {
    t += run[i].text;
    if (i + 1 < b && run[i].whitespace) t += ' ';
  }
  return t;
}

bool group_needs_spaces(const std::vector<Tok>& m) {
  const std::string t = run_text(m, 0, m.size());
  if (t.find(' ') != std::string::npos || t.find('/') != std::string::npos) return true;
  bool l = false, d = false, o = false;
  for (char32_t c : uni::decode(t)) {
    if (in(kJoiners, c)) continue;
    if (letter(c)) l = true;
    else if (ascii_digit(c)) d = true;
    else o = true;
  }
  return (l + d + o) > 1;
}

Tok merge_token_run(const std::vector<Tok>& m, std::size_t a, std::size_t b, bool with_phonemes) {
  Tok t;
  t.text = run_text(m, a, b);
  std::size_t best = a, best_w = 0;
  for (std::size_t i = a; i < b; ++i) {
    std::size_t w = 0;
    for (char32_t c : uni::decode(m[i].text)) w += uni::lower(std::u32string(1, c)) != std::u32string(1, c) ? 2 : 1;
    if (i == a || w > best_w) {
      best = i;
      best_w = w;
    }
  }
  t.tag = m[best].tag;
  t.whitespace = m[b - 1].whitespace;
  t.word_start = m[a].word_start;
  t.space_before = m[a].space_before;
  for (std::size_t i = a; i < b; ++i)
    if (m[i].currency && (!t.currency || *m[i].currency > *t.currency)) t.currency = m[i].currency;
  if (with_phonemes) {
    std::string ps;
    for (std::size_t i = a; i < b; ++i) {
      if (!m[i].phonemes) continue;
      if (m[i].space_before && !m[i].phonemes->empty() && !ps.empty()) {
        const auto u = uni::decode(ps);
        if (!uni::is_white_space(u.back())) ps += ' ';
      }
      ps += *m[i].phonemes;
    }
    t.phonemes = ps;
  }
  return t;
}

WordContext update_context(std::optional<bool> next_vowel_in, const std::optional<std::string>& ps, const Tok& tok) {
  WordContext c;
  c.next_vowel = next_vowel_in;
  if (ps && !ps->empty()) {
    for (char32_t ch : uni::decode(*ps)) {
      if (in(kPause, ch)) {
        c.next_vowel = std::nullopt;
        break;
      }
      if (is_vowel_symbol(ch)) {
        c.next_vowel = true;
        break;
      }
      if (in(kConsonants, ch)) {
        c.next_vowel = false;
        break;
      }
    }
  }
  c.next_is_to = tok.text == "to" || tok.text == "To" || (tok.text == "TO" && (tok.tag == "TO" || tok.tag == "IN"));
  return c;
}

bool number_test(std::string_view w, bool word_start) {
  if (std::none_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::string_view r = w;
  if (r.ends_with("ing")) r.remove_suffix(3);
  else {
    bool cut = false;
    for (std::string_view e : {"'d", "ed", "'s", "st", "nd", "rd", "th"})
      if (r.ends_with(e)) {
        r.remove_suffix(e.size());
        cut = true;
        break;
      }
    if (!cut && r.ends_with("s")) r.remove_suffix(1);
  }
  for (std::size_t i = 0; i < r.size(); ++i) {
    const char c = r[i];
    if ((c >= '0' && c <= '9') || c == ',' || c == '.') continue;
    if (i == 0 && c == '-' && word_start) continue;
    return false;
  }
  return true;
}

struct Pipeline {
  const EnglishLexicon& lex;
  const BartG2p* net;

  std::optional<std::string> lookup_token(const Tok& tok, const WordContext& ctx) const {
    std::u32string w = uni::decode(tok.alias ? *tok.alias : tok.text);
    for (auto& c : w) {
      if (c == U'‘' || c == U'’') c = U'\'';
      else if (c == U'²') c = U'2';
      else if (c == U'³') c = U'3';
      else if (c == U'¹') c = U'1';
      else if (c == 0x2070) c = U'0';
      else if (c >= 0x2074 && c <= 0x2079) c = U'4' + (c - 0x2074);
      else if (c >= 0xFF10 && c <= 0xFF19) c = U'0' + (c - 0xFF10);
    }
    const std::string word = uni::encode(w);
    std::optional<double> level;
    if (word == uni::lower(word)) level = std::nullopt;
    else if (word == uni::upper(word)) level = 2.0;
    else level = 0.5;
    auto ps = lex.resolve_word(word, tok.tag, level, ctx);
    if (!ps && std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      const std::string folded = fold_accents(word);
      if (folded != word) ps = lex.resolve_word(folded, tok.tag, level, ctx);
    }
    if (ps) {
      if (tok.currency && (*tok.currency == U'$' || *tok.currency == U'€' || *tok.currency == U'£')) {
        const char* unit = *tok.currency == U'$' ? "dollar" : *tok.currency == U'£' ? "pound" : "euro";
        if (auto u = lex.s_form(std::string(unit) + "s", "", std::nullopt, nullptr)) *ps += " " + *u;
      }
      return ps;
    }
    if (number_test(word, tok.word_start)) return lex.read_number(word, tok.currency, tok.word_start);
    return std::nullopt;
  }

  bool resolve_group(std::vector<Tok>& m, WordContext& ctx, bool allow_fallback) const {
    std::size_t left = 0, right = m.size();
    while (left < right) {
      bool candidate = true;
      for (std::size_t i = left; i < right; ++i)
        if (m[i].phonemes || m[i].alias) candidate = false;
      std::optional<std::string> ps;
      Tok cand;
      if (candidate) {
        cand = merge_token_run(m, left, right, false);
        ps = lookup_token(cand, ctx);
      }
      if (ps) {
        m[left].phonemes = ps;
        for (std::size_t i = left + 1; i < right; ++i) m[i].phonemes = std::string();
        ctx = update_context(ctx.next_vowel, ps, cand);
        right = left;
        left = 0;
      } else if (left + 1 < right) {
        ++left;
      } else {
        --right;
        if (!m[right].phonemes) {
          if (is_junk_only(m[right].text)) m[right].phonemes = std::string();
          else if (allow_fallback) return false;
        }
        left = 0;
      }
    }
    const bool spaced = group_needs_spaces(m);
    std::vector<bool> had(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) had[i] = m[i].phonemes.has_value();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i].phonemes) continue;
      const auto u = uni::decode(m[i].text);
      if (i + 1 == m.size() && u.size() == 1 && in(kPause, u[0])) m[i].phonemes = m[i].text;
      else if (is_junk_only(m[i].text)) m[i].phonemes = std::string();
    }
    for (std::size_t i = 1; i < m.size(); ++i)
      if (had[i]) m[i].space_before = spaced;
    if (spaced) return true;
    struct Cand {
      bool primary;
      std::size_t weight, index;
    };
    std::vector<Cand> c;
    for (std::size_t i = 0; i < m.size(); ++i)
      if (m[i].phonemes && !m[i].phonemes->empty())
        c.push_back({m[i].phonemes->find("ˈ") != std::string::npos, phoneme_weight(*m[i].phonemes), i});
    if (c.size() == 2 && uni::decode(m[c[0].index].text).size() == 1) {
      m[c[1].index].phonemes = adjust_stress(m[c[1].index].phonemes, -0.5);
      return true;
    }
    const std::size_t primaries = static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const Cand& x) { return x.primary; }));
    if (c.size() < 2 || primaries <= (c.size() + 1) / 2) return true;
    std::sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) {
      return std::tie(a.primary, a.weight, a.index) < std::tie(b.primary, b.weight, b.index);
    });
    for (std::size_t i = 0; i < c.size() / 2; ++i) m[c[i].index].phonemes = adjust_stress(m[c[i].index].phonemes, -0.5);
    return true;
  }

  std::string run(std::string_view text) const {
    auto tokens = tokenize(text);
    tag_tokens(tokens, lex);
    // Sub-tokens and their rules.
    std::vector<Tok> subs;
    std::vector<std::size_t> token_of;
    std::vector<bool> last_piece;
    std::vector<std::vector<std::string>> pieces(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) pieces[t] = split_subtokens(tokens[t].text);
    std::optional<char32_t> pending;
    std::vector<Word> words;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      // An abbreviation the next word decides is read whole as the word it stands for.
      if (auto a = abbreviation_in_context(tokens[t].text, t + 1 < tokens.size() ? &tokens[t + 1] : nullptr)) {
        Tok s;
        s.text = tokens[t].text;
        s.tag = tokens[t].tag;
        s.whitespace = tokens[t].whitespace;
        s.alias = std::move(a);
        pending.reset();
        words.push_back({false, {s}});
        continue;
      }
      const auto& P = pieces[t];
      for (std::size_t p = 0; p < P.size(); ++p) {
        Tok s;
        s.text = P[p];
        s.whitespace = p + 1 == P.size() ? tokens[t].whitespace : false;
        s.tag = tokens[t].tag;
        if (P.size() > 1) {
          const std::string l = uni::lower(P[p]);
          if (l == "a" || l == "an" || l == "the") s.tag = "DT";
          else if (l == "to") s.tag = "TO";
          else if (is_preposition(l)) s.tag = "IN";
        }
        const auto u = uni::decode(s.text);
        static const char* const kPunctTags[] = {".", ",", "#", "$", ":", "``", "\"\"", "''", "NFP", "-LRB-", "-RRB-"};
        const bool punct_tag = std::any_of(std::begin(kPunctTags), std::end(kPunctTags), [&](const char* x) { return s.tag == x; });
        const bool non_letter = std::any_of(u.begin(), u.end(), [](char32_t c) {
          return !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'));
        });
        if (s.tag == "$" && (s.text == "$" || s.text == "£" || s.text == "€")) {
          pending = u[0];
          s.phonemes = std::string();
        } else if (s.tag == ":" && (s.text == "-" || s.text == "–")) {
          s.phonemes = "—";
        } else if (punct_tag && non_letter) {
          if (s.tag == "``") s.phonemes = "“";
          else if (s.tag == "\"\"" || s.tag == "''") s.phonemes = "”";
          else if (s.tag == "-LRB-") s.phonemes = "(";
          else if (s.tag == "-RRB-") s.phonemes = ")";
          else {
            std::string k;
            for (char32_t c : u)
              if (in(kKept, c)) uni::append(k, c);
            s.phonemes = k;
          }
        } else if (pending) {
          if (s.tag != "CD") pending.reset();
          else if (p + 1 == P.size() && (t + 1 == tokens.size() || tokens[t + 1].tag != "CD")) s.currency = pending;
        } else if (p > 0 && p + 1 < P.size() && s.text == "2") {
          const auto prev = uni::decode(P[p - 1]), next = uni::decode(P[p + 1]);
          if (!prev.empty() && letter(prev.back()) && !next.empty() && letter(next.front())) s.alias = "to";
        }
        // Gathering.
        if (s.phonemes || s.alias) {
          words.push_back({false, {s}});
        } else if (!words.empty() && words.back().group && !words.back().members.back().whitespace) {
          s.word_start = false;
          words.back().members.push_back(s);
        } else {
          words.push_back({!s.whitespace, {s}});
        }
      }
    }
    for (auto& w : words)
      if (w.group && w.members.size() == 1) w.group = false;

    // Resolution, last word first.
    WordContext ctx;
    for (std::size_t wi = words.size(); wi-- > 0;) {
      Word& w = words[wi];
      if (!w.group) {
        Tok& tok = w.members[0];
        if (!tok.phonemes) {
          auto ps = lookup_token(tok, ctx);
          if (!ps) ps = BartG2p::predict(net, tok.text);
          tok.phonemes = ps;
        }
        ctx = update_context(ctx.next_vowel, tok.phonemes, tok);
        continue;
      }
      const std::vector<Tok> saved = w.members;
      const WordContext saved_ctx = ctx;
      if (!resolve_group(w.members, ctx, net != nullptr)) {
        const Tok merged = merge_token_run(saved, 0, saved.size(), false);
        if (auto ps = BartG2p::predict(net, merged.text)) {
          // The word list's matches inside the group still tell the words before it how it
          // begins; the network's reading does not.
          w.members = saved;
          w.members[0].phonemes = ps;
          for (std::size_t i = 1; i < w.members.size(); ++i) w.members[i].phonemes = std::string();
        } else {
          w.members = saved;
          ctx = saved_ctx;
          resolve_group(w.members, ctx, false);
          const bool spaced = group_needs_spaces(w.members);
          for (std::size_t i = 0; i < w.members.size(); ++i) {
            if (w.members[i].phonemes) continue;
            if (auto p = BartG2p::predict(net, w.members[i].text)) {
              w.members[i].phonemes = p;
              w.members[i].space_before = i == 0 ? false : spaced;
            }
          }
        }
      }
    }

    // Joining.
    std::string out;
    for (const auto& w : words) {
      Tok t = w.group ? merge_token_run(w.members, 0, w.members.size(), true) : w.members[0];
      if (t.phonemes) {
        std::string p;
        for (char32_t c : uni::decode(*t.phonemes)) {
          if (c == U'ɾ') c = U'T';
          else if (c == U'ʔ') c = U't';
          uni::append(p, c);
        }
        out += p;
      }
      if (t.whitespace) out += ' ';
    }
    std::string result;
    std::size_t p = 0;
    while (p < out.size()) {
      auto sp = out.find(' ', p);
      if (sp == std::string::npos) sp = out.size();
      if (sp > p) {
        if (!result.empty()) result += ' ';
        result.append(out, p, sp - p);
      }
      p = sp + 1;
    }
    return result;
  }
};

}  // namespace

std::string EnglishG2p::phonemize(std::string_view text) const {
  return Pipeline{*lexicon_, fallback_.get()}.run(text);
}

void flush_english_run(const EnglishG2p& g2p, std::string& pending, std::string& out) {
  const std::string t = uni::trim(pending);
  pending.clear();
  if (t.empty()) return;
  const std::string r = g2p.phonemize(t);
  if (r.empty()) return;
  if (!out.empty() && out.back() != ' ') out += ' ';
  out += r;
}

}  // namespace bf::read
