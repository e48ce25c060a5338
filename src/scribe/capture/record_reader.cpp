#include "scribe/capture/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace bf::scribe::jl {

std::string type_name(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number: return fmt::format("number `{}`", v.text);
    case Value::Type::String: return fmt::format("string \"{}\"", v.text);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}{}", type_name(v), expected, where(v));
}

std::optional<std::string> read_record(const Value& v, const std::string& what, const std::vector<Field>& fields) {
  if (v.type == Value::Type::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, val] : v.members) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (key != fields[k].name) continue;
        if (seen[k]) return fmt::format("duplicate field `{}`{}", key, where(val));
        seen[k] = true;
        if (auto e = fields[k].read(val)) return e;
        break;
      }
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (!seen[k] && fields[k].required) return fmt::format("missing field `{}`{}", fields[k].name, where(v));
    return std::nullopt;
  }
  if (v.type == Value::Type::Array) {
    const std::string expected = fmt::format("{} with {} elements", what, fields.size());
    if (v.items.size() > fields.size())
      return fmt::format("invalid length {}, expected {}{}", v.items.size(), expected, where(v));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k >= v.items.size()) {
        if (!fields[k].array_optional)
          return fmt::format("invalid length {}, expected {}{}", v.items.size(), expected, where(v));
        continue;
      }
      if (auto e = fields[k].read(v.items[k])) return e;
    }
    return std::nullopt;
  }
  return invalid_type(v, what);
}

std::optional<std::string> read_string(const Value& v, std::string& out) {
  if (v.type != Value::Type::String) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}
std::optional<std::string> read_opt_string(const Value& v, std::optional<std::string>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_string(v, s)) return e;
  out = std::move(s);
  return std::nullopt;
}
std::optional<std::string> read_f64(const Value& v, double& out) {
  auto d = as_double(v);
  if (!d) return invalid_type(v, "f64");
  if (!std::isfinite(*d)) return fmt::format("number out of range{}", where(v));
  out = *d;
  return std::nullopt;
}
std::optional<std::string> read_opt_f64(const Value& v, std::optional<double>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  double d;
  if (auto e = read_f64(v, d)) return e;
  out = d;
  return std::nullopt;
}
static bool is_integer_text(const std::string& t) {
  return t.find_first_of(".eE") == std::string::npos;
}
std::optional<std::string> read_u64(const Value& v, std::uint64_t& out) {
  if (v.type != Value::Type::Number) return invalid_type(v, "u64");
  if (!is_integer_text(v.text)) return fmt::format("invalid type: floating point `{}`, expected u64{}", v.text, where(v));
  if (!v.text.empty() && v.text[0] == '-')
    return fmt::format("invalid value: integer `{}`, expected u64{}", v.text, where(v));
  auto n = as_u64(v);
  if (!n) return fmt::format("number out of range{}", where(v));
  out = *n;
  return std::nullopt;
}
std::optional<std::string> read_u32(const Value& v, std::uint32_t& out) {
  if (v.type != Value::Type::Number) return invalid_type(v, "u32");
  if (!is_integer_text(v.text)) return fmt::format("invalid type: floating point `{}`, expected u32{}", v.text, where(v));
  if (!v.text.empty() && v.text[0] == '-')
    return fmt::format("invalid value: integer `{}`, expected u32{}", v.text, where(v));
  auto n = as_u64(v);
  if (!n || *n > 0xFFFFFFFFull) return fmt::format("invalid value: integer `{}`, expected u32{}", v.text, where(v));
  out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}
std::optional<std::string> read_i64(const Value& v, std::int64_t& out) {
  if (v.type != Value::Type::Number || !is_integer_text(v.text)) return invalid_type(v, "i64");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return fmt::format("number out of range{}", where(v));
  out = n;
  return std::nullopt;
}
std::optional<std::string> read_opt_i64(const Value& v, std::optional<std::int64_t>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  std::int64_t n;
  if (auto e = read_i64(v, n)) return e;
  out = n;
  return std::nullopt;
}
std::optional<std::string> read_bool(const Value& v, bool& out) {
  if (v.type != Value::Type::Bool) return invalid_type(v, "a boolean");
  out = v.b;
  return std::nullopt;
}
std::optional<std::string> read_opt_bool(const Value& v, std::optional<bool>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  bool b;
  if (auto e = read_bool(v, b)) return e;
  out = b;
  return std::nullopt;
}

}  // namespace bf::scribe::jl
