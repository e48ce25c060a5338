#include <gtest/gtest.h>

#include <string>

#include "base/json_nesting.hpp"

namespace {

std::string nested(std::size_t levels, const std::string& inner = "") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
  s += inner.empty() ? "1" : inner;
  for (std::size_t i = levels; i-- > 0;) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

TEST(JsonNesting, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Row {
    std::string text;
    bool within;
  };
  const Row rows[] = {
      {nested(bf::kJsonNestingLimit), true},
      {nested(bf::kJsonNestingLimit + 1), false},
      {nested(100000), false},
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},           // escaped quote stays inside the string
      {"[\"\\\\\"," + std::string(1000, '[') + "]", false},          // an escaped backslash ends the string
      {std::string(1000, ']') + nested(3), true},                    // stray closers never go negative
      {"", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bf::json_nesting_within(r.text), r.within) << r.text.substr(0, 50);
    auto checked = bf::check_json_nesting(r.text);
    EXPECT_EQ(checked.has_value(), r.within);
    if (!checked) {
      EXPECT_EQ(checked.error().code, "unreadable");
      EXPECT_EQ(checked.error().message(), "the JSON text nests deeper than 64 levels");
    }
  }
}

}  // namespace
