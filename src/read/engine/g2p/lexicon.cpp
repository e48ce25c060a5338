// The English word list in memory and the rules that read a word from it: special function
// words, symbol words, dotted abbreviations, case folding, tagged entries, spelling letter by
// letter, possessives, and -s, -ed and -ing forms derived from a known stem.
#include "read/engine/g2p/lexicon.hpp"

#include <algorithm>

#include <zlib.h>

#include "base/utf8.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

std::size_t chars(std::string_view s) { return uni::decode(s).size(); }

std::string capitalize_word(std::string_view w) {
  const std::u32string u = uni::decode(w);
  if (u.empty()) return {};
  return uni::encode(uni::upper(std::u32string_view(u).substr(0, 1))) + uni::lower(uni::encode(u.substr(1)));
}

std::string drop_last_chars(std::string_view w, std::size_t n) {
  std::u32string u = uni::decode(w);
  u.resize(u.size() > n ? u.size() - n : 0);
  return uni::encode(u);
}

char32_t last_char(std::string_view s) {
  const auto u = uni::decode(s);
  return u.empty() ? 0 : u.back();
}

bool all_alpha(std::u32string_view u) {
  return !u.empty() && std::all_of(u.begin(), u.end(), [](char32_t c) { return uni::is_alphabetic(c); });
}

bool has_primary(std::string_view s) { return s.find("ˈ") != std::string_view::npos; }

std::string replace_last(std::string s, std::string_view from, std::string_view to) {
  const auto p = s.rfind(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }
constexpr std::u32string_view kFlapsBeforeT = U"AIOWYiuæɑəɛɪɹʊʌ";

}  // namespace

std::shared_ptr<const EnglishLexicon> EnglishLexicon::parse(std::string_view text, bool british) {
  auto lex = std::make_shared<EnglishLexicon>();
  lex->british_ = british;
  std::vector<std::pair<std::string, std::shared_ptr<const LexiconEntry>>> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view word = line.substr(0, tab), value = line.substr(tab + 1);
    LexiconEntry e;
    if (!value.empty() && value[0] == '@') {
      std::vector<TaggedPronunciation> pieces;
      std::string_view rest = value.substr(1);
      std::size_t p = 0;
      while (p <= rest.size()) {
        auto bar = rest.find('|', p);
        std::string_view piece = rest.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
          TaggedPronunciation tp{std::string(piece.substr(0, eq)), std::nullopt};
          if (eq + 1 < piece.size()) tp.phonemes = std::string(piece.substr(eq + 1));
          pieces.push_back(std::move(tp));
        }
        if (bar == std::string_view::npos) break;
        p = bar + 1;
      }
      e = std::move(pieces);
    } else {
      e = std::string(value);
    }
    lines.emplace_back(std::string(word), std::make_shared<const LexiconEntry>(std::move(e)));
  }
  lex->words_.reserve(lines.size() * 2);
  for (const auto& [w, e] : lines) {
    if (chars(w) < 2) continue;
    const std::string lw = uni::lower(w);
    if (w == lw) {
      std::string cap = capitalize_word(w);
      if (cap != w) lex->words_[cap] = e;
    } else if (w == capitalize_word(lw)) {
      lex->words_[lw] = e;
    }
  }
  for (auto& [w, e] : lines) lex->words_[w] = e;
  return lex;
}

const LexiconEntry* EnglishLexicon::entry(std::string_view word) const {
  auto it = words_.find(std::string(word));
  return it == words_.end() ? nullptr : it->second.get();
}

bool EnglishLexicon::is_tagged(std::string_view word) const {
  const auto* e = entry(word);
  return e && std::holds_alternative<std::vector<TaggedPronunciation>>(*e);
}

std::optional<std::string> EnglishLexicon::plain_pronunciation(std::string_view word) const {
  const auto* e = entry(word);
  if (!e || !std::holds_alternative<std::string>(*e)) return std::nullopt;
  return std::get<std::string>(*e);
}

std::string coarse_tag(std::string_view tag) {
  if (chars(tag) < 2) return std::string(tag);
  if (tag.starts_with("VB")) return "VERB";
  if (tag.starts_with("NN")) return "NOUN";
  if (tag.starts_with("ADV") || tag.starts_with("RB")) return "ADV";
  if (tag.starts_with("ADJ") || tag.starts_with("JJ")) return "ADJ";
  return std::string(tag);
}

bool EnglishLexicon::knows(std::string_view word) const {
  if (contains(word)) return true;
  if (word == "%" || word == "&" || word == "+" || word == "@") return true;
  if (word.empty()) return false;
  for (unsigned char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  if (word.size() == 1) return true;
  const std::string_view rest = word.substr(1);
  return rest == uni::upper(rest);
}

std::optional<std::string> EnglishLexicon::spell_letters(std::string_view word) const {
  std::string out;
  bool any = false;
  for (char32_t c : uni::decode(word)) {
    if (!uni::is_alphabetic(c)) continue;
    auto p = plain_pronunciation(uni::encode(uni::upper(std::u32string(1, c))));
    if (!p) return std::nullopt;
    out += *p;
    any = true;
  }
  if (!any) return std::nullopt;
  auto s = adjust_stress(out, 0.0);
  return replace_last(*s, "ˌ", "ˈ");
}

std::optional<std::string> EnglishLexicon::lookup(std::string_view word_in, std::string_view tag,
                                                  std::optional<double> stress, const WordContext* ctx) const {
  std::string word(word_in);
  bool nnp_upper = false;
  if (word == uni::upper(word) && !contains(word)) {
    word = uni::lower(word);
    nnp_upper = tag == "NNP";
  }
  std::optional<std::string> ps;
  if (const auto* e = entry(word)) {
    if (const auto* plain = std::get_if<std::string>(e)) {
      ps = *plain;
    } else {
      const auto& pieces = std::get<std::vector<TaggedPronunciation>>(*e);
      auto has = [&](std::string_view t) {
        return std::any_of(pieces.begin(), pieces.end(), [&](const auto& p) { return p.tag == t; });
      };
      std::string chosen;
      if (ctx && !ctx->next_vowel && has("None")) chosen = "None";
      else if (has(tag)) chosen = std::string(tag);
      else chosen = coarse_tag(tag);
      if (!has(chosen)) chosen = "DEFAULT";
      for (const auto& p : pieces)
        if (p.tag == chosen) {
          ps = p.phonemes;
          break;
        }
    }
  }
  if (!ps || (nnp_upper && !has_primary(*ps))) {
    if (auto sp = spell_letters(word_in)) return sp;
  }
  return adjust_stress(ps, stress);
}

std::optional<std::string> append_s(const std::optional<std::string>& ps, bool british) {
  if (!ps || ps->empty()) return std::nullopt;
  const char32_t l = last_char(*ps);
  if (in_set(l, U"ptkfθ")) return *ps + "s";
  if (in_set(l, U"szʃʒʧʤ")) return *ps + (british ? "ɪz" : "ᵻz");
  return *ps + "z";
}

std::optional<std::string> append_ed(const std::optional<std::string>& ps, bool british) {
  if (!ps || ps->empty()) return std::nullopt;
  const std::u32string u = uni::decode(*ps);
  const char32_t l = u.back();
  if (in_set(l, U"pkfθʃsʧ")) return *ps + "t";
  if (l == U'd') return *ps + (british ? "ɪd" : "ᵻd");
  if (l != U't') return *ps + "d";
  if (british || u.size() == 1) return *ps + "ɪd";
  if (in_set(u[u.size() - 2], kFlapsBeforeT)) return uni::encode(std::u32string_view(u).substr(0, u.size() - 1)) + "ɾᵻd";
  return *ps + "ᵻd";
}

std::optional<std::string> append_ing(const std::optional<std::string>& ps, bool british) {
  if (!ps || ps->empty()) return std::nullopt;
  const std::u32string u = uni::decode(*ps);
  if (british && (u.back() == U'ə' || u.back() == U'ː')) return std::nullopt;
  if (!british && u.size() >= 2 && u.back() == U't' && in_set(u[u.size() - 2], kFlapsBeforeT))
    return uni::encode(std::u32string_view(u).substr(0, u.size() - 1)) + "ɾɪŋ";
  return *ps + "ɪŋ";
}

std::optional<std::string> EnglishLexicon::s_form(std::string_view w, std::string_view tag, std::optional<double> stress,
                                                  const WordContext* ctx) const {
  const std::size_t n = chars(w);
  if (n < 3 || !w.ends_with("s")) return std::nullopt;
  std::vector<std::string> stems;
  if (!w.ends_with("ss")) stems.push_back(drop_last_chars(w, 1));
  if (w.ends_with("'s")) stems.push_back(drop_last_chars(w, 2));
  if (w.ends_with("es") && !w.ends_with("ies") && n >= 5) stems.push_back(drop_last_chars(w, 2));
  if (w.ends_with("ies") && n >= 5) stems.push_back(drop_last_chars(w, 3) + "y");
  for (const auto& s : stems)
    if (knows(s)) return append_s(lookup(s, tag, stress, ctx), british_);
  return std::nullopt;
}

std::optional<std::string> EnglishLexicon::ed_form(std::string_view w, std::string_view tag, std::optional<double> stress,
                                                   const WordContext* ctx) const {
  const std::size_t n = chars(w);
  if (n < 4 || !w.ends_with("d")) return std::nullopt;
  std::vector<std::string> stems;
  if (!w.ends_with("dd")) stems.push_back(drop_last_chars(w, 1));
  if (w.ends_with("ed") && !w.ends_with("eed") && n >= 5) stems.push_back(drop_last_chars(w, 2));
  for (const auto& s : stems)
    if (knows(s)) return append_ed(lookup(s, tag, stress, ctx), british_);
  return std::nullopt;
}

std::optional<std::string> EnglishLexicon::ing_form(std::string_view w, std::string_view tag, std::optional<double> stress,
                                                    const WordContext* ctx) const {
  const std::u32string u = uni::decode(w);
  const std::size_t n = u.size();
  if (n < 5 || !w.ends_with("ing")) return std::nullopt;
  std::vector<std::string> stems;
  if (n >= 6) stems.push_back(drop_last_chars(w, 3));
  stems.push_back(drop_last_chars(w, 3) + "e");
  if (n >= 6 && (w.ends_with("cking") || (u[n - 4] == u[n - 5] && in_set(u[n - 4], U"bcdgklmnprstvxz"))))
    stems.push_back(drop_last_chars(w, 4));
  for (const auto& s : stems)
    if (knows(s)) return append_ing(lookup(s, tag, stress, ctx), british_);
  return std::nullopt;
}

std::optional<std::string> EnglishLexicon::resolve_word(std::string_view word_in, std::string_view tag,
                                                        std::optional<double> stress, const WordContext& ctx) const {
  std::string word(word_in);
  if (tag == "ADD" && (word == "." || word == "/")) return lookup(word == "." ? "dot" : "slash", "", -0.5, &ctx);
  if (word == "%") return lookup("percent", "", std::nullopt, &ctx);
  if (word == "&") return lookup("and", "", std::nullopt, &ctx);
  if (word == "+") return lookup("plus", "", std::nullopt, &ctx);
  if (word == "@") return lookup("at", "", std::nullopt, &ctx);
  {
    std::string_view core = word;
    while (!core.empty() && core.front() == '.') core.remove_prefix(1);
    while (!core.empty() && core.back() == '.') core.remove_suffix(1);
    if (core.find('.') != std::string_view::npos) {
      std::string bare;
      bool short_pieces = true;
      std::size_t piece = 0;
      for (char32_t c : uni::decode(word)) {
        if (c == U'.') {
          piece = 0;
          continue;
        }
        uni::append(bare, c);
        if (++piece > 2) short_pieces = false;
      }
      if (short_pieces && all_alpha(uni::decode(bare))) return spell_letters(word);
    }
  }
  // Special words.
  if (word == "a" || word == "A") return std::string(tag == "DT" ? "ɐ" : "ˈA");
  bool fall_through = false;
  if (word == "I" && tag == "PRP") return std::string("ˌI");
  if (word == "am" || word == "Am" || word == "AM") {
    if (tag.starts_with("NN")) return spell_letters(word);
    if (!ctx.next_vowel || word != "am" || (stress && *stress > 0)) {
      if (auto p = plain_pronunciation("am")) return p;
      fall_through = true;
    } else {
      return std::string("ɐm");
    }
  }
  if (!fall_through) {
    if (word == "AN" && tag.starts_with("NN")) return spell_letters(word);
    if (word == "an" || word == "An" || word == "AN") return std::string("ɐn");
    if ((word == "by" || word == "By" || word == "BY") && coarse_tag(tag) == "ADV") return std::string("bˈI");
    if (word == "to" || word == "To" || (word == "TO" && (tag == "TO" || tag == "IN"))) {
      if (ctx.next_vowel) return std::string(*ctx.next_vowel ? "tʊ" : "tə");
      if (auto p = plain_pronunciation("to")) return p;
    } else if (word == "in" || word == "In" || (word == "IN" && tag != "NNP")) {
      return std::string(tag == "IN" && ctx.next_vowel ? "ɪn" : "ˈɪn");
    } else if (word == "the" || word == "The" || (word == "THE" && tag == "DT")) {
      return std::string(ctx.next_vowel && *ctx.next_vowel ? "ði" : "ðə");
    } else if ((uni::lower(word) == "vs" || uni::lower(word) == "vs.") && tag == "IN") {
      return lookup("versus", "", std::nullopt, &ctx);
    } else if (word == "used" || word == "Used" || word == "USED") {
      const std::string want = (tag == "VBD" || tag == "JJ") && ctx.next_is_to ? "VBD" : "DEFAULT";
      if (const auto* e = entry("used"); e && std::holds_alternative<std::vector<TaggedPronunciation>>(*e)) {
        for (const auto& p : std::get<std::vector<TaggedPronunciation>>(*e))
          if (p.tag == want) return p.phonemes;
      } else if (e) {
        return std::get<std::string>(*e);
      }
    }
  }
  // Case folding.
  {
    const std::string wl = uni::lower(word);
    const std::u32string u = uni::decode(word);
    std::u32string no_apos;
    for (char32_t c : u)
      if (c != U'\'') no_apos.push_back(c);
    const bool tail_lower = [&] {
      for (std::size_t i = 1; i < u.size(); ++i)
        if (!uni::is_lowercase(u[i])) return false;
      return true;
    }();
    if (u.size() > 1 && all_alpha(no_apos) && word != wl && (tag != "NNP" || u.size() > 7) && !contains(word) &&
        (word == uni::upper(word) || tail_lower) &&
        (contains(wl) || s_form(wl, tag, stress, &ctx) || ed_form(wl, tag, stress, &ctx) || ing_form(wl, tag, stress, &ctx)))
      word = wl;
  }
  if (knows(word)) return lookup(word, tag, stress, &ctx);
  if (word.ends_with("s'")) {
    const std::string f = drop_last_chars(word, 2) + "'s";
    if (knows(f)) return lookup(f, tag, stress, &ctx);
  }
  if (word.ends_with("'")) {
    const std::string f = drop_last_chars(word, 1);
    if (knows(f)) return lookup(f, tag, stress, &ctx);
  }
  const std::optional<double> st = stress ? stress : std::optional<double>(0.5);
  if (auto r = s_form(word, tag, st, &ctx)) return r;
  if (auto r = ed_form(word, tag, st, &ctx)) return r;
  return ing_form(word, tag, st, &ctx);
}

std::expected<std::shared_ptr<const EnglishLexicon>, std::string> lexicon_from_deflate(std::string_view compressed,
                                                                                         bool british) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(std::string("English word list is valid DEFLATE"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string text;
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    text.append(buf, sizeof buf - zs.avail_out);
    // A damaged stream must not grow without bound: the lists are a few megabytes.
    if (text.size() > (64u << 20)) {
      rc = Z_DATA_ERROR;
      break;
    }
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("English word list is valid DEFLATE"));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("English word list is UTF-8"));
  return EnglishLexicon::parse(text, british);
}

}  // namespace bf::read
