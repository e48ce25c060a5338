#include "scribe/capture/json_lite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bf::scribe::jl {
namespace {

using T = Value::Type;

std::string at(const Value& v) { return fmt::format("{}:{}", v.line, v.column); }

TEST(RecordJson, KeepsMemberOrderNumberTextAndPlaces) {
  const std::string text =
      "{\n"
      "  \"b\": [-0, 2.0, 1e2, 1E-2,\n"
      "        12345678901234567890123, 18446744073709551615, -9223372036854775808],\n"
      "  \"a\": {\"k\": \"x\\u00e9\\ud83d\\ude00\\n\\\"\", \"k\": null},\n"
      "\t\"b\"  :  true ,\"c\":false\r\n"
      "}\n";
  ParseError err;
  auto v = parse(text, err);
  ASSERT_TRUE(v) << err.message;
  ASSERT_EQ(v->type, T::Object);
  EXPECT_EQ(at(*v), "1:1");

  // Every member, repeated ones too, in file order.
  std::vector<std::string> keys;
  for (const auto& m : v->members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));

  const Value& nums = v->members[0].second;
  ASSERT_EQ(nums.type, T::Array);
  EXPECT_EQ(at(nums), "2:8");
  struct Num {
    std::string text, place;
  } want[] = {{"-0", "2:9"},
              {"2.0", "2:13"},
              {"1e2", "2:18"},
              {"1E-2", "2:23"},
              {"12345678901234567890123", "3:9"},
              {"18446744073709551615", "3:34"},
              {"-9223372036854775808", "3:56"}};
  ASSERT_EQ(nums.items.size(), std::size(want));
  for (std::size_t i = 0; i < nums.items.size(); ++i) {
    EXPECT_EQ(nums.items[i].type, T::Number) << i;
    EXPECT_EQ(nums.items[i].text, want[i].text) << i;
    EXPECT_EQ(at(nums.items[i]), want[i].place) << want[i].text;
  }

  const Value& inner = v->members[1].second;
  EXPECT_EQ(at(inner), "4:8");
  ASSERT_EQ(inner.members.size(), 2u);
  EXPECT_EQ(inner.members[0].second.text, "x\xC3\xA9\xF0\x9F\x98\x80\n\"");
  EXPECT_EQ(at(inner.members[0].second), "4:14");
  EXPECT_EQ(inner.members[1].second.type, T::Null);
  EXPECT_EQ(at(inner.members[1].second), "4:46");

  EXPECT_EQ(v->members[2].second.type, T::Bool);
  EXPECT_TRUE(v->members[2].second.b);
  EXPECT_EQ(at(v->members[2].second), "5:10");
  EXPECT_FALSE(v->members[3].second.b);
  EXPECT_EQ(at(v->members[3].second), "5:20");
  EXPECT_EQ(where(v->members[3].second), " at line 5 column 20");

  // Numbers as the field readers see them.
  EXPECT_EQ(as_u64(nums.items[5]), std::uint64_t{18446744073709551615ull});
  EXPECT_FALSE(as_u64(nums.items[0]));  // "-0" is not digits only
  EXPECT_FALSE(as_u64(nums.items[4]));  // past 64 bits
  EXPECT_DOUBLE_EQ(*as_double(nums.items[3]), 0.01);
  EXPECT_TRUE(std::signbit(*as_double(nums.items[0])));
}

// The line and column of a byte offset, counted as the reader counts them.
std::string place_of(const std::string& text, std::size_t offset) {
  int line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  return fmt::format("{}:{}", line, offset - start + 1);
}

TEST(RecordJson, SyntaxErrorsAtNlohmannsPosition) {
  struct Case {
    std::string text, message, place;
    bool nlohmann_place;  // the place is the byte nlohmann's own parser stops at
  } cases[] = {
      {"", "EOF while parsing a value", "1:1", true},
      {"  \n ", "EOF while parsing a value", "2:2", true},
      {"[", "EOF while parsing a value", "1:2", true},
      {"[1", "EOF while parsing a list", "1:3", true},
      {"[1 2]", "expected `,` or `]`", "1:4", true},
      {"[1,]", "expected value", "1:4", true},
      {"{", "EOF while parsing an object", "1:2", true},
      {"{\"a\":1", "EOF while parsing an object", "1:7", true},
      {"{\"a\" 1}", "expected `:`", "1:6", true},
      {"{\"a\":1\n \"b\":2}", "expected `,` or `}`", "2:4", true},
      {"{a:1}", "key must be a string", "1:2", true},
      {"{\"a\":1,}", "key must be a string", "1:8", true},
      {"\"abc", "EOF while parsing a string", "1:5", true},
      {"\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string", "1:4", true},
      {"\"a\\qb\"", "invalid escape", "1:4", true},
      {"\"a\\u12G4\"", "invalid escape", "1:7", true},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", "1:7", true},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape", "1:8", true},
      {"\"\xFF\"", "invalid unicode code point", "1:2", true},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", "1:3", true},
      {"-a", "invalid number", "1:2", true},
      {"[1.e3]", "invalid number", "1:4", true},
      {"1e+", "invalid number", "1:4", true},
      {"tru", "expected value", "1:4", true},
      {"{} x", "trailing characters", "1:4", true},
      // Trailing text is placed where it starts, not where its token ends.
      {"{}\n  12", "trailing characters", "2:3", false},
      {"01", "trailing characters", "1:2", false},
      {"\"a\"\"b\"", "trailing characters", "1:4", false},
      // Too large for a double: refused where the number starts, even in a member nobody reads.
      {"{\"future\":\n 1e400}", "number out of range", "2:2", false},
      // nlohmann would skip it; the records never carry one.
      {"\xEF\xBB\xBF{}", "expected value", "1:1", false},
  };
  for (const auto& c : cases) {
    ParseError err;
    EXPECT_FALSE(parse(c.text, err)) << c.text;
    EXPECT_EQ(err.message, fmt::format("{} at line {} column {}", c.message, c.place.substr(0, c.place.find(':')),
                                       c.place.substr(c.place.find(':') + 1)))
        << c.text;
    if (!c.nlohmann_place) continue;
    try {
      const auto doc = nlohmann::json::parse(c.text);
      ADD_FAILURE() << "nlohmann accepts " << c.text << " as " << doc.dump();
    } catch (const nlohmann::json::parse_error& e) {
      ASSERT_GT(e.byte, 0u) << c.text;
      EXPECT_EQ(place_of(c.text, e.byte - 1), c.place) << c.text << ": " << e.what();
    }
  }
}

TEST(RecordJson, NestingIsBounded) {
  auto nested = [](std::size_t n, const std::string& core) {
    return std::string(n, '[') + core + std::string(n, ']');
  };
  ParseError err;
  auto deep = parse(nested(129, ""), err);
  ASSERT_TRUE(deep) << err.message;
  EXPECT_TRUE(parse(nested(128, "1"), err)) << err.message;

  struct Case {
    std::string text, message;
  } cases[] = {
      {nested(130, ""), "recursion limit exceeded at line 1 column 130"},
      {nested(129, "1"), "recursion limit exceeded at line 1 column 130"},
      {"{\"a\":" + nested(129, "") + "}", "recursion limit exceeded at line 1 column 134"},
      // Far past the bound: refused without building (or later destroying) the tree.
      {nested(200000, ""), "recursion limit exceeded at line 1 column 130"},
  };
  for (const auto& c : cases) {
    ParseError e;
    EXPECT_FALSE(parse(c.text, e)) << c.text.substr(0, 20);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace bf::scribe::jl
