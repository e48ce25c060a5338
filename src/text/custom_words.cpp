#include "text/custom_words.hpp"

#include <algorithm>
#include <optional>

#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text {

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string phonetic_code(std::string_view key) {
  if (key.empty()) return {};
  auto code = [](char c) -> char {
    switch (c) {
      case 'b': case 'f': case 'p': case 'v': return '1';
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
      case 'd': case 't': return '3';
      case 'l': return '4';
      case 'm': case 'n': return '5';
      case 'r': return '6';
      case 'h': case 'w': return '9';
      default: return '0';
    }
  };
  std::string digits;
  for (std::size_t i = 1; i < key.size(); ++i) {
    char d = code(key[i]);
    if (d == '9') continue;
    if (!digits.empty() && digits.back() == d) continue;
    digits += d;
  }
  std::string out(1, key[0]);
  for (char d : digits)
    if (d != '0') out += d;
  out.resize(4, '0');
  return out;
}

namespace {

// Letters and digits of `word`, each fully lower-cased; everything else dropped.
std::u32string normalize(std::string_view word) {
  std::u32string out;
  for (char32_t c : uni::to_u32(word))
    if (uni::is_alphanumeric(c)) out += uni::lower_char(c);
  return out;
}

bool ascii_alnum(std::u32string_view key) {
  return std::all_of(key.begin(), key.end(), [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
  });
}
bool ascii_letters(std::u32string_view key) {
  return std::all_of(key.begin(), key.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; });
}

std::string ascii(std::u32string_view key) { return std::string(key.begin(), key.end()); }

struct Key {
  std::u32string key;
  std::string code;  // phonetic code when the key is letters only
  std::size_t word;  // index into the custom word list
};

std::vector<Key> build_keys(const std::vector<std::string>& words) {
  std::vector<Key> keys;
  auto add = [&](std::u32string k, std::size_t i) {
    if (k.empty() || !ascii_alnum(k)) return;
    std::string code = ascii_letters(k) ? phonetic_code(ascii(k)) : std::string();
    keys.push_back({std::move(k), std::move(code), i});
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::u32string first = normalize(words[i]);
    add(first, i);
    if (words[i].find('&') != std::string::npos) {
      std::string replaced;
      for (char c : words[i]) replaced += c == '&' ? std::string(" and ") : std::string(1, c);
      std::u32string second = normalize(replaced);
      if (second != first) add(std::move(second), i);
    }
  }
  return keys;
}

// Leading and trailing runs of characters that are neither letters nor digits.
struct Edges {
  std::string_view prefix, suffix;
};
Edges edges(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e) {
    auto ch = uni::decode_at(word, b);
    if (uni::is_alphanumeric(ch.cp)) break;
    b = ch.end;
  }
  if (b == e) return {word, word};
  while (e > b) {
    auto ch = uni::decode_before(word, e);
    if (uni::is_alphanumeric(ch.cp)) break;
    e = ch.begin;
  }
  return {word.substr(0, b), word.substr(e)};
}

bool all_upper_letters(std::string_view word) {
  if (word.empty()) return false;
  for (char32_t c : uni::to_u32(word))
    if (!uni::is_alphabetic(c) || !uni::is_uppercase(c)) return false;
  return true;
}

std::string recase(std::string_view transcribed, const std::string& custom) {
  if (all_upper_letters(transcribed)) return uni::to_upper(custom);
  auto first = uni::decode_at(transcribed, 0);
  if (uni::is_alphabetic(first.cp) && uni::is_uppercase(first.cp) && !custom.empty()) {
    auto c = uni::decode_at(custom, 0);
    return uni::to_utf8(uni::upper_char(c.cp)) + custom.substr(c.end);
  }
  return custom;
}

struct Match {
  double score;
  std::size_t word;
};

}  // namespace

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold) {
  const std::vector<Key> keys = build_keys(custom_words);
  const std::vector<std::string> words = split_words(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < words.size()) {
    std::optional<Match> best;
    std::size_t best_k = 0;
    for (std::size_t k = 3; k >= 1; --k) {
      if (i + k > words.size()) continue;
      bool glued = false;
      for (std::size_t w = i; w + 1 < i + k; ++w)
        if (!edges(words[w]).suffix.empty()) glued = true;
      if (glued) continue;
      std::u32string wkey;
      for (std::size_t w = i; w < i + k; ++w) wkey += normalize(words[w]);
      // A window without letters or digits, or ending in a bare mark, is no misheard word:
      // matching it would turn punctuation into a custom word or glue a mark to one.
      if (wkey.empty() || normalize(words[i + k - 1]).empty()) continue;
      if (wkey.size() > 50 || !ascii_alnum(wkey)) continue;
      const bool letters = ascii_letters(wkey);
      const std::string wcode = letters ? phonetic_code(ascii(wkey)) : std::string();
      std::optional<Match> win;
      for (const auto& key : keys) {
        const double m = static_cast<double>(std::max(wkey.size(), key.key.size()));
        const double diff = std::abs(static_cast<double>(wkey.size()) - static_cast<double>(key.key.size()));
        if (diff > std::max(m * 0.25, 2.0)) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(edit_distance(wkey, key.key)) / m;
        if (letters && !key.code.empty() && wcode == key.code) score *= 0.3;
        if (score < threshold && (!win || score < win->score)) win = Match{score, key.word};
      }
      if (win && (!best || win->score < best->score)) {
        best = win;
        best_k = k;
      }
    }
    if (best) {
      std::string item(edges(words[i]).prefix);
      item += recase(words[i], custom_words[best->word]);
      item += edges(words[i + best_k - 1]).suffix;
      out.push_back(std::move(item));
      i += best_k;
    } else {
      out.push_back(words[i]);
      ++i;
    }
  }
  return join_words(out);
}

}  // namespace bf::text
