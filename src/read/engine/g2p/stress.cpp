#include "read/engine/g2p/stress.hpp"

#include <algorithm>
#include <vector>

#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {
constexpr char32_t kPrimary = U'ˈ', kSecondary = U'ˌ';
void erase_char(std::u32string& s, char32_t c) { std::erase(s, c); }
void swap_char(std::u32string& s, char32_t from, char32_t to) { std::replace(s.begin(), s.end(), from, to); }
}  // namespace

bool is_vowel_symbol(char32_t c) {
  return std::u32string_view(U"AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ").find(c) != std::u32string_view::npos;
}

std::string place_stress_marks(std::string_view s) {
  const std::u32string in = uni::decode(s);
  auto is_mark = [](char32_t c) { return c == kPrimary || c == kSecondary; };
  // The marks that move in front of each position's vowel; a mark with no vowel after it
  // stays where it stood.
  std::vector<std::u32string> before(in.size());
  std::vector<bool> stays(in.size(), false);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!is_mark(in[i])) continue;
    std::size_t v = i + 1;
    while (v < in.size() && !is_vowel_symbol(in[v])) ++v;
    if (v < in.size()) before[v].push_back(in[i]);
    else stays[i] = true;
  }
  std::u32string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (is_mark(in[i])) {
      if (stays[i]) out.push_back(in[i]);
      continue;
    }
    std::sort(before[i].begin(), before[i].end());
    out += before[i];
    out.push_back(in[i]);
  }
  return uni::encode(out);
}

std::optional<std::string> adjust_stress(const std::optional<std::string>& ps, std::optional<double> level) {
  if (!ps) return std::nullopt;
  if (!level) return ps;
  std::u32string s = uni::decode(*ps);
  const bool has_vowel = std::any_of(s.begin(), s.end(), is_vowel_symbol);
  const bool has_p = s.find(kPrimary) != std::u32string::npos;
  const bool has_s = s.find(kSecondary) != std::u32string::npos;
  const bool unmarked = !has_p && !has_s;
  const double l = *level;
  if (l < -1) {
    erase_char(s, kPrimary);
    erase_char(s, kSecondary);
    return uni::encode(s);
  }
  if (l == -1 || ((l == 0 || l == -0.5) && has_p)) {
    erase_char(s, kSecondary);
    swap_char(s, kPrimary, kSecondary);
    return uni::encode(s);
  }
  if ((l == 0 || l == 0.5 || l == 1) && unmarked) {
    if (!has_vowel) return ps;
    return place_stress_marks("ˌ" + *ps);
  }
  if (l >= 1 && has_s && !has_p) {
    swap_char(s, kSecondary, kPrimary);
    return uni::encode(s);
  }
  if (l > 1 && unmarked && has_vowel) return place_stress_marks("ˈ" + *ps);
  return ps;
}

}  // namespace bf::read
