#include "text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace bf::text::uni {

Char decode_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  const int32_t len = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_NEXT(s, i, len, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), pos, static_cast<std::size_t>(i)};
}

Char decode_before(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_PREV(s, 0, i, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), pos};
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  for (std::size_t p = 0; p < text.size();) {
    auto ch = decode_at(text, p);
    out.push_back(ch.cp);
    p = ch.end;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), err);
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

namespace {

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::u32string icu_to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

// ICU's string case mapping replaces invalid bytes; map per well-formed stretch instead so
// that foreign bytes survive.
template <class Map>
std::string map_text(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > run) {
      icu::UnicodeString s = icu::UnicodeString::fromUTF8(
          icu::StringPiece(text.data() + run, static_cast<int32_t>(upto - run)));
      out += from_icu(map(s));
    }
  };
  for (std::size_t p = 0; p < text.size();) {
    auto ch = decode_at(text, p);
    bool invalid = ch.cp == 0xFFFD && !(ch.end - ch.begin == 3 && text.substr(p, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      flush(p);
      out.append(text.substr(ch.begin, ch.end - ch.begin));
      run = ch.end;
    }
    p = ch.end;
  }
  flush(text.size());
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_text(text, [](icu::UnicodeString& s) -> icu::UnicodeString& { return s.toLower(icu::Locale::getRoot()); });
}
std::string to_upper(std::string_view text) {
  return map_text(text, [](icu::UnicodeString& s) -> icu::UnicodeString& { return s.toUpper(icu::Locale::getRoot()); });
}
std::u32string lower_char(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  return icu_to_u32(s.toLower(icu::Locale::getRoot()));
}
std::u32string upper_char(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  return icu_to_u32(s.toUpper(icu::Locale::getRoot()));
}
std::u32string fold_char(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  return icu_to_u32(s.foldCase(U_FOLD_CASE_DEFAULT));
}

std::string_view trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    auto ch = decode_at(text, b);
    if (!is_white_space(ch.cp)) break;
    b = ch.end;
  }
  while (e > b) {
    auto ch = decode_before(text, e);
    if (!is_white_space(ch.cp)) break;
    e = ch.begin;
  }
  return text.substr(b, e - b);
}

std::string re2_class(const char* icu_set_pattern, bool negate) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(icu_set_pattern, -1, US_INV), status);
  if (negate) set.complement();
  std::string out = "[";
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    auto a = set.getRangeStart(i), b = set.getRangeEnd(i);
    // RE2 rejects surrogate code points in classes; UTF-8 text cannot hold them anyway.
    if (a >= 0xD800 && b <= 0xDFFF) continue;
    if (a < 0xD800 && b >= 0xD800 && b <= 0xDFFF) b = 0xD7FF;
    if (a >= 0xD800 && a <= 0xDFFF && b > 0xDFFF) a = 0xE000;
    if (a < 0xD800 && b > 0xDFFF) {
      out += fmt::format("\\x{{{:x}}}-\\x{{{:x}}}\\x{{{:x}}}-\\x{{{:x}}}", a, 0xD7FF, 0xE000, b);
      continue;
    }
    if (a == b) out += fmt::format("\\x{{{:x}}}", a);
    else out += fmt::format("\\x{{{:x}}}-\\x{{{:x}}}", a, b);
  }
  out += "]";
  return out;
}

}  // namespace bf::text::uni
