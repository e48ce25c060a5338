// The meeting records' JSON as a tree read through nlohmann's SAX parser: unlike its
// map-based values this keeps every member in file order (so a repeated member can be
// named), keeps numbers as their text (so an unsigned field can refuse a fraction), and
// places every value and error " at line {} column {}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf::scribe::jl {

struct Member;

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool b = false;
  std::string text;  // String: the decoded text; Number: the literal
  std::vector<Value> items;
  std::vector<Member> members;
  int line = 1, column = 1;  // where the value starts
};

// A pair of its own: std::pair would need Value complete inside Value's own definition.
struct Member {
  std::string first;
  Value second;
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
};

struct ParseError {
  std::string message;  // with " at line {} column {}"
};

// One value, only whitespace (space, tab, LF, CR) around it. Depth is bounded.
std::optional<Value> parse(std::string_view text, ParseError& err);

std::string where(const Value& v);  // " at line {} column {}"

// Numbers.
std::optional<double> as_double(const Value& v);
std::optional<std::uint64_t> as_u64(const Value& v);  // digits only

}  // namespace bf::scribe::jl
