#include "engine/native/tokenizer/unicode.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace transcribe::unicode {
namespace {

struct Range {
  uint32_t start;
  uint16_t flags;
};

constexpr Range kRanges[] = {
#include "engine/native/tokenizer/unicode_ranges.inc"
};

const std::unordered_set<uint32_t> kWhitespaceSet = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

uint16_t range_flags(uint32_t cpt) {
  const Range* end = std::end(kRanges);
  const Range* it =
      std::upper_bound(std::begin(kRanges), end, cpt, [](uint32_t c, const Range& r) { return c < r.start; });
  return it == std::begin(kRanges) ? 0 : (it - 1)->flags;
}

const std::vector<uint16_t>& bmp_table() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(0x10000);
    for (uint32_t c = 0; c < 0x10000; ++c) {
      t[c] = range_flags(c);
      if (kWhitespaceSet.count(c) != 0) t[c] |= kWhitespace;
    }
    return t;
  }();
  return table;
}

struct ByteAlphabet {
  std::array<std::string, 256> text;
  std::unordered_map<uint32_t, uint8_t> back;
};

const ByteAlphabet& alphabet() {
  static const ByteAlphabet a = [] {
    ByteAlphabet r;
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      const uint32_t cpt = printable ? static_cast<uint32_t>(b) : next++;
      r.text[b] = cpt_to_utf8(cpt);
      r.back[cpt] = static_cast<uint8_t>(b);
    }
    return r;
  }();
  return a;
}

bool is_letter(uint32_t c) { return (cpt_flags(c) & kLetter) != 0; }
bool is_number(uint32_t c) { return (cpt_flags(c) & kNumber) != 0; }
bool is_space(uint32_t c) { return (cpt_flags(c) & kWhitespace) != 0; }
bool is_other(uint32_t c) {
  const uint16_t f = cpt_flags(c);
  return f != 0 && (f & (kLetter | kNumber | kWhitespace)) == 0;
}
uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Length of the contraction at i ("'s", "'re", ...), 0 when there is none.
std::size_t contraction(const std::vector<uint32_t>& c, std::size_t i, bool any_case) {
  const std::size_t n = c.size();
  if (c[i] != '\'' || i + 1 >= n) return 0;
  auto low = [&](std::size_t k) { return any_case ? ascii_lower(c[k]) : c[k]; };
  const uint32_t a = low(i + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  if (i + 2 < n) {
    const uint32_t b = low(i + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
  }
  return 0;
}

// End of the whitespace word starting at i: up to the last line break in the run when it
// holds one, else all but the last codepoint when more follows, else the whole run.
std::size_t whitespace_end(const std::vector<uint32_t>& c, std::size_t i, bool line_breaks) {
  const std::size_t n = c.size();
  std::size_t j = i, after_break = 0;
  while (j < n && is_space(c[j])) {
    if (c[j] == '\r' || c[j] == '\n') after_break = j + 1;
    ++j;
  }
  if (line_breaks && after_break != 0) return after_break;
  if (j - i >= 2 && j < n) return j - 1;
  return j;
}

enum class Style { qwen2, granite, gpt2 };

std::vector<std::size_t> word_ends(const std::vector<uint32_t>& c, Style style) {
  std::vector<std::size_t> ends;
  const std::size_t n = c.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = 0;
    if (style == Style::gpt2) {
      if (std::size_t k = contraction(c, i, false)) {
        end = i + k;
      } else {
        const std::size_t j = (c[i] == ' ' && i + 1 < n) ? i + 1 : i;
        auto run = [&](bool (*pred)(uint32_t)) {
          std::size_t e = j;
          while (e < n && pred(c[e])) ++e;
          return e > j ? e : 0;
        };
        if (std::size_t e = run(is_letter)) end = e;
        else if (std::size_t e2 = run(is_number)) end = e2;
        else if (std::size_t e3 = run(is_other)) end = e3;
        else if (is_space(c[i])) end = whitespace_end(c, i, false);
        else end = i + 1;
      }
    } else {
      const uint32_t ch = c[i];
      if (std::size_t k = contraction(c, i, true)) {
        end = i + k;
      } else if (ch != '\r' && ch != '\n' && !is_number(ch) &&
                 (is_letter(ch) || (i + 1 < n && is_letter(c[i + 1])))) {
        end = i + 1;
        while (end < n && is_letter(c[end])) ++end;
      } else if (is_number(ch)) {
        end = i + 1;
        if (style == Style::granite)
          while (end < n && end < i + 3 && is_number(c[end])) ++end;
      } else {
        const std::size_t j = (ch == ' ' && i + 1 < n) ? i + 1 : i;
        if (is_other(c[j])) {
          end = j;
          while (end < n && is_other(c[end])) ++end;
          if (style == Style::qwen2)
            while (end < n && (c[end] == '\r' || c[end] == '\n')) ++end;
        } else if (is_space(ch)) {
          end = whitespace_end(c, i, true);
        } else {
          end = i + 1;
        }
      }
    }
    if (end > i) ends.push_back(end);
    i = std::max(end, i + 1);
  }
  return ends;
}

std::vector<std::string> split(std::string_view text, Style style, bool byte_level) {
  const std::vector<uint32_t> c = utf8_to_cpts(text);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end : word_ends(c, style)) {
    if (end <= start) continue;
    std::string utf8;
    for (std::size_t k = start; k < end; ++k) utf8 += cpt_to_utf8(c[k]);
    if (byte_level) {
      std::string mapped;
      for (unsigned char b : utf8) mapped += byte_to_text(b);
      words.push_back(std::move(mapped));
    } else {
      words.push_back(std::move(utf8));
    }
    start = end;
  }
  return words;
}

}  // namespace

int utf8_len(uint8_t lead) {
  static constexpr int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLen[lead >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
  std::string s;
  if (cpt <= 0x7F) {
    s += static_cast<char>(cpt);
  } else if (cpt <= 0x7FF) {
    s += static_cast<char>(0xC0 | (cpt >> 6));
    s += static_cast<char>(0x80 | (cpt & 0x3F));
  } else if (cpt <= 0xFFFF) {
    s += static_cast<char>(0xE0 | (cpt >> 12));
    s += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cpt & 0x3F));
  } else if (cpt <= 0x10FFFF) {
    s += static_cast<char>(0xF0 | (cpt >> 18));
    s += static_cast<char>(0x80 | ((cpt >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cpt & 0x3F));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return s;
}

uint32_t utf8_next_cpt(std::string_view text, std::size_t& pos) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    if (!cont(pos + 1)) throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
    const uint32_t c = ((b0 & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
    pos += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0) {
    if (!cont(pos + 1) || !cont(pos + 2))
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
    const uint32_t c = ((b0 & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
    pos += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0) {
    if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3))
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
    const uint32_t c = ((b0 & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
                       ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
    pos += 4;
    return c;
  }
  throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_cpts(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next_cpt(text, pos));
  return out;
}

uint16_t cpt_flags(uint32_t cpt) {
  if (cpt < 0x10000) return bmp_table()[cpt];
  if (cpt > 0x10FFFF) return 0;
  uint16_t f = range_flags(cpt);
  if (kWhitespaceSet.count(cpt) != 0) f |= kWhitespace;
  return f;
}

const std::string& byte_to_text(uint8_t byte) { return alphabet().text[byte]; }

int byte_decode(std::string_view text) {
  if (text.empty()) return -1;
  try {
    std::size_t pos = 0;
    const uint32_t c = utf8_next_cpt(text, pos);
    if (pos != text.size()) return -1;
    const auto& back = alphabet().back;
    auto it = back.find(c);
    return it == back.end() ? -1 : it->second;
  } catch (const std::invalid_argument&) {
    return -1;
  }
}

std::vector<std::string> split_qwen2(std::string_view text) { return split(text, Style::qwen2, true); }
std::vector<std::string> split_granite(std::string_view text) { return split(text, Style::granite, true); }
std::vector<std::string> split_gpt2(std::string_view text) { return split(text, Style::gpt2, true); }
std::vector<std::string> split_gpt2_raw(std::string_view text) { return split(text, Style::gpt2, false); }

}  // namespace transcribe::unicode
