// Reads one meeting record from a JSON object (or an array of its members in order): every
// known member through its field reader, unknown ones skipped, the first repeated member
// "duplicate field `{}`", the first missing required one "missing field `{}`". Messages come
// back with " at line {} column {}".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scribe/capture/json_lite.hpp"

namespace bf::scribe::jl {

using FieldRead = std::function<std::optional<std::string>(const Value&)>;  // an error message, or nothing

struct Field {
  const char* name;
  bool required;        // in the object form
  bool array_optional;  // may be left out at the end of the array form
  FieldRead read;
};

// `what` is the record's name as messages give it ("struct Meta").
std::optional<std::string> read_record(const Value& v, const std::string& what, const std::vector<Field>& fields);

std::string type_name(const Value& v);  // "null", "boolean `true`", "string \"x\"", ...
std::string invalid_type(const Value& v, const std::string& expected);

// Field readers that return an error message.
std::optional<std::string> read_string(const Value& v, std::string& out);
std::optional<std::string> read_opt_string(const Value& v, std::optional<std::string>& out);
std::optional<std::string> read_f64(const Value& v, double& out);
std::optional<std::string> read_opt_f64(const Value& v, std::optional<double>& out);
std::optional<std::string> read_u32(const Value& v, std::uint32_t& out);
std::optional<std::string> read_u64(const Value& v, std::uint64_t& out);
std::optional<std::string> read_i64(const Value& v, std::int64_t& out);
std::optional<std::string> read_opt_i64(const Value& v, std::optional<std::int64_t>& out);
std::optional<std::string> read_bool(const Value& v, bool& out);
std::optional<std::string> read_opt_bool(const Value& v, std::optional<bool>& out);

}  // namespace bf::scribe::jl
