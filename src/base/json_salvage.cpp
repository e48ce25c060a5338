#include "base/json_salvage.hpp"

#include "base/json_nesting.hpp"

namespace bf {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view t, std::size_t& i) {
  while (i < t.size() && space(t[i])) ++i;
}

// The end of the string starting at t[i] == '"', one past its closing quote; npos when cut.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at t[i]: the first ',' or '}' outside strings and brackets.
// Counting needs no recursion, so any nesting is only measured here.
std::size_t value_end(std::string_view t, std::size_t i) {
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return c == '}' ? i : std::string_view::npos;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<nlohmann::json> salvage_json_object(std::string_view t, int depth) {
  std::size_t i = 0;
  skip_space(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  nlohmann::json out = nlohmann::json::object();
  for (;;) {
    skip_space(t, i);
    if (i >= t.size() || t[i] != '"') break;  // the end, or nothing more that can be read
    const std::size_t key_end = string_end(t, i);
    if (key_end == std::string_view::npos) break;
    const auto key = nlohmann::json::parse(t.substr(i, key_end - i), nullptr, false);
    i = key_end;
    skip_space(t, i);
    if (i >= t.size() || t[i] != ':') break;
    ++i;
    skip_space(t, i);
    const std::size_t end = value_end(t, i);
    const std::string_view value = t.substr(i, end == std::string_view::npos ? t.size() - i : end - i);
    if (key.is_string()) {
      const bool bounded = value.size() <= kJsonMemberLimit && json_nesting_within(value);
      auto parsed = bounded ? nlohmann::json::parse(value, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
      if (!parsed.is_discarded()) {
        out[key.get<std::string>()] = std::move(parsed);
      } else if (depth > 0 && !value.empty() && value.front() == '{') {
        if (auto inner = salvage_json_object(value, depth - 1)) out[key.get<std::string>()] = std::move(*inner);
      }
    }
    if (end == std::string_view::npos || t[end] == '}') break;
    i = end + 1;
  }
  return out;
}

}  // namespace bf
