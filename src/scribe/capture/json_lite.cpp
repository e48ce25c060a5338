#include "scribe/capture/json_lite.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

namespace bf::scribe::jl {

namespace {

constexpr int kMaxDepth = 128;

struct Parser {
  std::string_view s;
  std::size_t i = 0;
  int line = 1;
  std::size_t line_start = 0;
  ParseError* err;

  int col() const { return static_cast<int>(i - line_start) + 1; }
  bool fail(const std::string& what) {
    if (err->message.empty()) err->message = fmt::format("{} at line {} column {}", what, line, col());
    return false;
  }
  void ws() {
    while (i < s.size()) {
      char c = s[i];
      if (c == '\n') {
        ++i;
        ++line;
        line_start = i;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else {
        break;
      }
    }
  }
  bool literal(std::string_view w) {
    if (s.substr(i, w.size()) != w) return fail("expected value");
    i += w.size();
    return true;
  }
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(std::uint32_t& v) {
    if (i + 4 > s.size()) return fail("EOF while parsing a string");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }
  // Checks one UTF-8 sequence starting at i and copies it.
  bool utf8_char(std::string& out) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return fail("invalid unicode code point");
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d >> 6) != 2) return fail("invalid unicode code point");
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("invalid unicode code point");
    out.append(s.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
    return true;
  }
  bool string(std::string& out) {
    ++i;  // opening quote
    while (true) {
      if (i >= s.size()) return fail("EOF while parsing a string");
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i;
        if (i >= s.size()) return fail("EOF while parsing a string");
        char e = s[i++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t v;
            if (!hex4(v)) return false;
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (s.substr(i, 2) != "\\u") return fail("unexpected end of hex escape");
              i += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else if (v >= 0xDC00 && v <= 0xDFFF) {
              return fail("lone leading surrogate in hex escape");
            }
            put_utf8(out, v);
            break;
          }
          default:
            --i;
            return fail("invalid escape");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
      } else if (!utf8_char(out)) {
        return false;
      }
    }
  }
  bool number(Value& v) {
    std::size_t b = i;
    if (s[i] == '-') ++i;
    if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    v.type = Value::Type::Number;
    v.text = std::string(s.substr(b, i - b));
    return true;
  }
  bool value(Value& v, int depth) {
    ws();
    if (i >= s.size()) return fail("EOF while parsing a value");
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    v.line = line;
    v.column = col();
    char c = s[i];
    if (c == '{') {
      v.type = Value::Type::Object;
      ++i;
      ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return true;
      }
      while (true) {
        ws();
        if (i >= s.size()) return fail("EOF while parsing an object");
        if (s[i] != '"') return fail("key must be a string");
        std::string key;
        if (!string(key)) return false;
        ws();
        if (i >= s.size() || s[i] != ':') return fail("expected `:`");
        ++i;
        Value m;
        if (!value(m, depth + 1)) return false;
        v.members.emplace_back(std::move(key), std::move(m));
        ws();
        if (i >= s.size()) return fail("EOF while parsing an object");
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == '}') {
          ++i;
          return true;
        }
        return fail("expected `,` or `}`");
      }
    }
    if (c == '[') {
      v.type = Value::Type::Array;
      ++i;
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return true;
      }
      while (true) {
        Value m;
        if (!value(m, depth + 1)) return false;
        v.items.push_back(std::move(m));
        ws();
        if (i >= s.size()) return fail("EOF while parsing a list");
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == ']') {
          ++i;
          return true;
        }
        return fail("expected `,` or `]`");
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      return string(v.text);
    }
    if (c == 't') {
      v.type = Value::Type::Bool;
      v.b = true;
      return literal("true");
    }
    if (c == 'f') {
      v.type = Value::Type::Bool;
      return literal("false");
    }
    if (c == 'n') {
      v.type = Value::Type::Null;
      return literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return fail("expected value");
  }
};

}  // namespace

std::optional<Value> parse(std::string_view text, ParseError& err) {
  Parser p{text, 0, 1, 0, &err};
  Value v;
  if (!p.value(v, 0)) return std::nullopt;
  p.ws();
  if (p.i != text.size()) {
    p.fail("trailing characters");
    return std::nullopt;
  }
  return v;
}

std::string where(const Value& v) { return fmt::format(" at line {} column {}", v.line, v.column); }

std::optional<double> as_double(const Value& v) {
  if (v.type != Value::Type::Number) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.text.c_str(), &end);
  if (end != v.text.c_str() + v.text.size()) return std::nullopt;
  return d;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.type != Value::Type::Number) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return out;
}

}  // namespace bf::scribe::jl
