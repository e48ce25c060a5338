#include "read/engine/g2p/tokenizer.hpp"

#include <algorithm>
#include <array>

#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

bool letter(char32_t c) {
  return (c < 0x80 && ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'))) || (c >= 0xAA && uni::is_alphabetic(c));
}
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool alnum(char32_t c) { return letter(c) || digit(c) || (c >= 0xB2 && uni::is_numeric(c)); }

const std::array<std::string_view, 49> kAbbreviations{
    "Mr.",   "Mrs.", "Ms.",  "Dr.",  "St.",   "Jr.",  "Sr.",  "Mt.",  "Prof.", "Gen.",    "Col.",  "Lt.", "Sgt.",
    "Capt.", "Rev.", "Hon.", "Inc.", "Ltd.",  "Co.",  "Corp.", "No.", "Jan.",  "Feb.",    "Mar.",  "Apr.", "Jun.",
    "Jul.",  "Aug.", "Sep.", "Sept.", "Oct.", "Nov.", "Dec.", "Ave.", "Blvd.", "vs.",     "etc.",  "e.g.", "i.e.",
    "a.m.",  "p.m.", "approx.", "dept.", "est.", "fig.", "vol.", "Fig.", "Vol.", "Dept."};

bool leading_mark(char32_t c, char32_t next) {
  if (c == U'\'') return !digit(next);
  return std::u32string_view(U"\"#$(*[{¡£¥«¿‘“€‹").find(c) != std::u32string_view::npos;
}

bool trailing_mark(char32_t c) {
  return std::u32string_view(U"!\"%')*,:;?]}»’”.›").find(c) != std::u32string_view::npos;
}

// An even number of characters in letter-"." pairs (U.S., e.g., F.).
bool letter_dot_pairs(std::u32string_view r) {
  if (r.size() < 2 || r.size() % 2) return false;
  for (std::size_t i = 0; i < r.size(); i += 2)
    if (!letter(r[i]) || r[i + 1] != U'.') return false;
  return true;
}

std::string punct_tag(const std::string& t, bool opening) {
  if (t.size() == 1) {
    switch (t[0]) {
      case '!': case '.': case '?': return ".";
      case ',': return ",";
      case '-': case ':': case ';': return ":";
      case '(': case '[': case '{': return "-LRB-";
      case ')': case ']': case '}': return "-RRB-";
      case '$': return "$";
      case '#': return "#";
      case '%': return "NN";
      case '&': return "CC";
      case '+': case '/': case '<': case '=': case '>': case '@': case '\\': case '^': case '~': return "SYM";
      case '"': case '\'': return opening ? "``" : "''";
      default: return "NFP";
    }
  }
  if (t == "?!" || t == "!?") return ".";
  if (t == "--") return ":";
  if (t == "«") return "``";
  if (t == "»") return "''";
  if (t == "£" || t == "¥") return "$";
  if (t == "—" || t == "–" || t == "..." || t == "…") return ":";
  if (t == "“" || t == "‘" || t == "‹") return "``";
  if (t == "”" || t == "’" || t == "›") return "''";
  if (t == "€") return "$";
  return "NFP";
}

}  // namespace

bool is_url_or_email(std::string_view word) {
  const std::string s = uni::lower(word);
  if (s.starts_with("http://") || s.starts_with("https://") || s.starts_with("www.")) return true;
  if (s.find('@') != std::string::npos && s.find('.') != std::string::npos && !s.starts_with("@")) return true;
  const auto last = s.rfind('.');
  if (last == std::string::npos || last == 0) return false;
  std::string tld = s.substr(last + 1);
  if (auto slash = tld.find('/'); slash != std::string::npos) tld = tld.substr(0, slash);
  static const std::array<std::string_view, 12> tlds{"com", "org", "net", "app", "dev", "edu",
                                                     "gov", "io",  "ai",  "co",  "uk",  "il"};
  if (std::find(tlds.begin(), tlds.end(), tld) == tlds.end()) return false;
  for (char32_t c : uni::decode(std::string_view(s).substr(0, last)))
    if (!(alnum(c) || c == U'-' || c == U'.')) return false;
  return true;
}

std::vector<TaggedToken> tokenize(std::string_view sentence) {
  const std::u32string text = uni::decode(sentence);
  std::vector<TaggedToken> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (uni::is_white_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !uni::is_white_space(text[j])) ++j;
    const bool followed_ws = j < n;
    const std::u32string chunk = text.substr(i, j - i);
    i = j;

    std::vector<std::u32string> leading, middle_toks, trailing;
    std::size_t a = 0, b = chunk.size();
    while (a < b && leading_mark(chunk[a], a + 1 < chunk.size() ? chunk[a + 1] : 0)) leading.emplace_back(1, chunk[a++]);
    const bool opened_single = std::any_of(leading.begin(), leading.end(),
                                           [](const std::u32string& t) { return t == U"'" || t == U"‘"; });
    while (a < b) {
      const char32_t c = chunk[b - 1];
      const std::u32string_view r(chunk.data() + a, b - a);
      if (c == U'.') {
        const std::string rs = uni::encode(r);
        if (std::find(kAbbreviations.begin(), kAbbreviations.end(), rs) != kAbbreviations.end() || letter_dot_pairs(r)) break;
      }
      if ((c == U'\'' || c == U'’') && r.size() >= 2 && (r[r.size() - 2] == U's' || r[r.size() - 2] == U'S') && !opened_single)
        break;
      if (!trailing_mark(c)) break;
      if (c == U'.' && r.size() >= 3 && r[r.size() - 2] == U'.' && r[r.size() - 3] == U'.') {
        trailing.push_back(U"...");
        b -= 3;
      } else {
        trailing.emplace_back(1, c);
        b -= 1;
      }
    }
    std::reverse(trailing.begin(), trailing.end());
    const std::u32string mid = chunk.substr(a, b - a);
    constexpr char32_t kRange = 0x2011;
    if (!mid.empty()) {
      bool done = false;
      if (is_url_or_email(uni::encode(mid))) {
        middle_toks.push_back(mid);
        done = true;
      } else if (mid.size() >= 2 && digit(mid[0])) {
        std::size_t p = 0;
        while (p < mid.size() && (digit(mid[p]) || ((mid[p] == U'.' || mid[p] == U',') && p + 1 < mid.size() && digit(mid[p + 1]))))
          ++p;
        if (p < mid.size() && std::all_of(mid.begin() + static_cast<std::ptrdiff_t>(p), mid.end(), letter)) {
          const std::string suf = uni::lower(uni::encode(mid.substr(p)));
          if (!(suf == "s" || suf == "st" || suf == "nd" || suf == "rd" || suf == "th")) {
            middle_toks.push_back(mid.substr(0, p));
            middle_toks.push_back(mid.substr(p));
            done = true;
          }
        }
      }
      if (!done) {
        std::u32string word;
        auto emit_alone = [&](std::u32string t) {
          if (!word.empty()) middle_toks.push_back(word);
          word.clear();
          middle_toks.push_back(std::move(t));
        };
        for (std::size_t k = 0; k < mid.size(); ++k) {
          const char32_t c = mid[k];
          const char32_t p = k ? mid[k - 1] : 0;
          const char32_t q = k + 1 < mid.size() ? mid[k + 1] : 0;
          if (c == U'–' || c == U'—' || c == U'…') emit_alone(std::u32string(1, c));
          else if (c == U',') {
            if (letter(p) && letter(q)) emit_alone(U",");
            else word.push_back(c);
          } else if (c == U'/' || c == U':' || c == U'=') {
            if (alnum(p) && letter(q)) emit_alone(std::u32string(1, c));
            else word.push_back(c);
          } else if (c == U'.' && q == U'.' && k + 2 < mid.size() && mid[k + 2] == U'.') {
            emit_alone(U"...");
            k += 2;
          } else if (c == U'-') {
            if (digit(p) && digit(q)) emit_alone(std::u32string(1, kRange));
            else if (q == U'-') {
              emit_alone(U"--");
              ++k;
            } else word.push_back(c);
          } else {
            word.push_back(c);
          }
        }
        if (!word.empty()) middle_toks.push_back(word);
      }
    }
    std::vector<std::u32string> all;
    all.insert(all.end(), leading.begin(), leading.end());
    all.insert(all.end(), middle_toks.begin(), middle_toks.end());
    all.insert(all.end(), trailing.begin(), trailing.end());
    for (std::size_t k = 0; k < all.size(); ++k) {
      TaggedToken t;
      const bool last = k + 1 == all.size();
      t.whitespace = last && followed_ws;
      if (all[k] == std::u32string(1, kRange)) {
        t.text = "-";
        t.tag = "HYPH";
      } else {
        t.text = uni::encode(all[k]);
        if (!std::any_of(all[k].begin(), all[k].end(), alnum)) {
          bool opening = false;
          if ((t.text == "\"" || t.text == "'") && !last) {
            opening = true;
            for (std::size_t x = 0; x < k; ++x) {
              const std::string prev = uni::encode(all[x]);
              if (!(prev == "\"" || prev == "'" || prev == "(" || prev == "[" || prev == "{" || prev == "«" ||
                    prev == "“" || prev == "‘")) {
                opening = false;
                break;
              }
            }
          }
          t.tag = punct_tag(t.text, opening);
        }
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace bf::read
