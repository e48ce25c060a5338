// English numbers: ordinals, years, digit groups, dotted pieces, currency amounts, cardinals
// and decimals, as number words looked up in the word list. A value the word reader cannot say
// (10^21 and above, or beyond 128 bits) is read digit by digit rather than as a wrong number.
#include <algorithm>
#include <array>

#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

using u128 = unsigned __int128;

const std::array<const char*, 20> kOnes{"zero",    "one",     "two",       "three",    "four",
                                        "five",    "six",     "seven",     "eight",    "nine",
                                        "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                        "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const std::array<const char*, 10> kTens{"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const std::array<const char*, 7> kScales{"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};

const u128 kSayable = [] {
  u128 v = 1;
  for (int i = 0; i < 21; ++i) v *= 10;
  return v;
}();

std::optional<u128> parse_u128(std::string_view s) {
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~static_cast<u128>(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_commas(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != ',') r.push_back(c);
  return r;
}

}  // namespace

std::vector<std::string> cardinal_words(u128 n) {
  if (n == 0) return {"zero"};
  std::vector<unsigned> groups;
  while (n > 0) {
    groups.push_back(static_cast<unsigned>(n % 1000));
    n /= 1000;
  }
  std::vector<std::string> out;
  for (std::size_t gi = groups.size(); gi-- > 0;) {
    const unsigned g = groups[gi];
    if (g == 0) continue;
    if (g >= 100) {
      out.emplace_back(kOnes[g / 100]);
      out.emplace_back("hundred");
    }
    const unsigned r = g % 100;
    if (r >= 20) {
      out.emplace_back(kTens[r / 10]);
      if (r % 10) out.emplace_back(kOnes[r % 10]);
    } else if (r) {
      out.emplace_back(kOnes[r]);
    }
    if (gi > 0 && gi < kScales.size()) out.emplace_back(kScales[gi]);
  }
  return out;
}

std::vector<std::string> ordinal_words(u128 n) {
  auto w = cardinal_words(n);
  std::string& last = w.back();
  static const std::pair<const char*, const char*> repl[] = {
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"four", "fourth"},  {"five", "fifth"},   {"six", "sixth"},
      {"seven", "seventh"}, {"eight", "eighth"}, {"nine", "ninth"}, {"ten", "tenth"}, {"eleven", "eleventh"}, {"twelve", "twelfth"}};
  for (auto [a, b] : repl)
    if (last == a) {
      last = b;
      return w;
    }
  if (last.ends_with("y")) last = last.substr(0, last.size() - 1) + "ieth";
  else last += "th";
  return w;
}

namespace {

// Cardinal words of a digit string, or the words of its digits one by one when the value is too
// large to say.
std::vector<std::string> say_digits(std::string_view digits, bool ordinal = false) {
  auto v = parse_u128(digits);
  if (v && *v < kSayable) return ordinal ? ordinal_words(*v) : cardinal_words(*v);
  std::vector<std::string> w;
  for (char c : digits)
    if (c >= '0' && c <= '9') w.emplace_back(kOnes[c - '0']);
  if (ordinal && !w.empty()) {
    std::string& last = w.back();
    auto o = ordinal_words(static_cast<u128>(std::find(kOnes.begin(), kOnes.end(), last) - kOnes.begin()));
    last = o.back();
  }
  return w;
}

}  // namespace

std::optional<std::vector<std::string>> decimal_words(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ip = text.substr(0, dot), fp = text.substr(dot + 1);
  if (!ip.empty() && ip[0] == '+') {
    ip.remove_prefix(1);
    if (ip.empty() && fp.empty()) return std::nullopt;
  }
  if (!ip.empty() && !all_digits(ip)) return std::nullopt;
  if (!fp.empty() && !all_digits(fp)) return std::nullopt;
  while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
  std::vector<std::string> w = ip.empty() ? cardinal_words(0) : say_digits(ip);
  if (!fp.empty()) {
    w.emplace_back("point");
    for (char c : fp) w.emplace_back(kOnes[c - '0']);
  }
  return w;
}

namespace {

void lookup_number_words(const EnglishLexicon& lex, const std::vector<std::string>& words, std::vector<std::string>& pieces) {
  for (const auto& w : words) {
    if (w == "and") continue;
    auto p = lex.lookup(w, "", w == "point" ? std::optional<double>(-2.0) : std::nullopt, nullptr);
    pieces.push_back(p ? *p : std::string());
  }
}

void read_digit_string(const EnglishLexicon& lex, std::string_view text, std::vector<std::string>& pieces) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (all_digits(t)) {
    lookup_number_words(lex, say_digits(t), pieces);
    return;
  }
  std::vector<std::string> w;
  for (char c : text)
    if (c >= '0' && c <= '9') w.emplace_back(kOnes[c - '0']);
  lookup_number_words(lex, w, pieces);
}

struct Currency {
  char32_t symbol;
  const char* major;
  const char* minor;
};
constexpr Currency kCurrencies[] = {{U'$', "dollar", "cent"}, {U'£', "pound", "pence"}, {U'€', "euro", "cent"}};

}  // namespace

std::optional<std::string> EnglishLexicon::read_number(std::string_view word, std::optional<char32_t> currency,
                                                       bool word_start) const {
  std::size_t cut = word.size();
  while (cut > 0 && ((word[cut - 1] >= 'a' && word[cut - 1] <= 'z') || word[cut - 1] == '\'')) --cut;
  const std::string suffix(word.substr(cut));
  std::string number(word.substr(0, cut));
  std::vector<std::string> pieces;
  bool minus = false;
  if (number.starts_with("-")) {
    auto m = lookup("minus", "", std::nullopt, nullptr);
    pieces.push_back(m ? *m : std::string());
    number.erase(0, 1);
    minus = true;
  }
  const bool ordinal_suffix = suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th";
  const std::size_t dots = static_cast<std::size_t>(std::count(number.begin(), number.end(), '.'));
  const Currency* cur = nullptr;
  if (currency)
    for (const auto& c : kCurrencies)
      if (c.symbol == *currency) cur = &c;

  if (ordinal_suffix && all_digits(number)) {
    lookup_number_words(*this, say_digits(number, true), pieces);
  } else if (!minus && number.size() == 4 && all_digits(number) && !cur) {
    const unsigned v = static_cast<unsigned>(std::stoul(number));
    const unsigned high = v / 100, low = v % 100;
    std::vector<std::string> w;
    auto add = [&](unsigned x) {
      auto c = cardinal_words(x);
      w.insert(w.end(), c.begin(), c.end());
    };
    if (v < 100) add(v);
    else if (high % 10 == 0) {
      if (low < 10) add(v);
      else {
        add(high);
        add(low);
      }
    } else {
      add(high);
      if (low == 0) w.emplace_back("hundred");
      else if (low < 10) {
        w.emplace_back("oh");
        add(low);
      } else {
        add(low);
      }
    }
    lookup_number_words(*this, w, pieces);
  } else if (!word_start && dots == 0) {
    const std::string s = without_commas(number);
    if (s.starts_with("0") || uni::decode(s).size() >= 4) {
      for (char32_t c : uni::decode(s)) read_digit_string(*this, uni::encode(c), pieces);
    } else if (s.size() == 3 && !s.ends_with("00")) {
      read_digit_string(*this, s.substr(0, 1), pieces);
      if (s[1] == '0') {
        auto o = lookup("O", "", -2.0, nullptr);
        pieces.push_back(o ? *o : std::string());
        read_digit_string(*this, s.substr(2, 1), pieces);
      } else {
        read_digit_string(*this, s.substr(1, 2), pieces);
      }
    } else {
      read_digit_string(*this, s, pieces);
    }
  } else if (!word_start || dots >= 2) {
    const std::string s = without_commas(number);
    std::size_t p = 0;
    while (p <= s.size()) {
      auto d = s.find('.', p);
      std::string piece = s.substr(p, d == std::string::npos ? std::string::npos : d - p);
      if (!piece.empty()) {
        const bool nonzero_after_first =
            piece.size() > 1 && std::any_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '1' && c <= '9'; });
        if (piece[0] == '0' || (piece.size() != 2 && nonzero_after_first)) {
          for (char32_t c : uni::decode(piece)) read_digit_string(*this, uni::encode(c), pieces);
        } else {
          read_digit_string(*this, piece, pieces);
        }
      }
      if (d == std::string::npos) break;
      p = d + 1;
    }
  } else if (word_start && dots <= 1 && cur &&
             (dots == 0 || uni::decode(number.substr(number.find('.') + 1)).size() <= 2)) {
    const std::string s = without_commas(number);
    const auto d = s.find('.');
    auto amount = [](std::string_view t) -> u128 {
      auto v = parse_u128(t);
      return v ? *v : 0;
    };
    std::vector<std::pair<u128, const char*>> pairs{{amount(s.substr(0, d)), cur->major}};
    const std::string major_text = s.substr(0, d);
    if (d != std::string::npos) {
      pairs.emplace_back(amount(s.substr(d + 1)), cur->minor);
      if (pairs[1].first == 0) pairs.pop_back();
      else if (pairs[0].first == 0) pairs.erase(pairs.begin());
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i == 1) {
        auto a = lookup("and", "", std::nullopt, nullptr);
        pieces.push_back(a ? *a : std::string());
      }
      const auto [amt, unit] = pairs[i];
      if (pairs[i].second == cur->major && amt == 0 && !major_text.empty() && !parse_u128(major_text))
        lookup_number_words(*this, say_digits(major_text), pieces);  // too large: digit by digit
      else
        lookup_number_words(*this, amt < kSayable ? cardinal_words(amt) : std::vector<std::string>{"zero"}, pieces);
      std::optional<std::string> u;
      if (amt == 1) u = lookup(unit, "", std::nullopt, nullptr);
      else if (std::string_view(unit) == "pence") u = lookup("pence", "", std::nullopt, nullptr);
      else u = s_form(std::string(unit) + "s", "", std::nullopt, nullptr);
      pieces.push_back(u ? *u : std::string());
    }
  } else {
    if (all_digits(number)) {
      lookup_number_words(*this, say_digits(number), pieces);
    } else if (dots == 0) {
      const std::string s = without_commas(number);
      lookup_number_words(*this, say_digits(s, ordinal_suffix), pieces);
    } else {
      const std::string s = without_commas(number);
      if (s.starts_with(".")) {
        std::vector<std::string> w{"point"};
        for (char c : s.substr(1))
          if (c >= '0' && c <= '9') w.emplace_back(kOnes[c - '0']);
        lookup_number_words(*this, w, pieces);
      } else if (auto w = decimal_words(s)) {
        lookup_number_words(*this, *w, pieces);
      }
    }
  }
  if (pieces.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += ' ';
    joined += pieces[i];
  }
  std::optional<std::string> r = joined;
  if (suffix == "s" || suffix == "'s") r = append_s(r, british_);
  else if (suffix == "ed" || suffix == "'d") r = append_ed(r, british_);
  else if (suffix == "ing") r = append_ing(r, british_);
  return r;
}

}  // namespace bf::read
