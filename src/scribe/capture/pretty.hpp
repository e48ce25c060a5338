// The pretty-printed layout of the meeting records: two spaces per level, one member or
// element per line, "[]" for an empty array, no line break after the final brace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf::scribe::pretty {

struct WMember;

struct W {
  enum class Kind { Raw, Array, Object } kind = Kind::Raw;
  std::string raw;
  std::vector<W> items;
  std::vector<WMember> members;

  static W raw_text(std::string t);
  static W array();
  static W object();
  W& add(std::string key, W v);
  W& push(W v);
};

// A pair of its own: std::pair would need W complete inside W's own definition.
struct WMember {
  std::string first;
  W second;
  WMember(std::string k, W v) : first(std::move(k)), second(std::move(v)) {}
};

inline W W::raw_text(std::string t) { return W{Kind::Raw, std::move(t), {}, {}}; }
inline W W::array() { return W{Kind::Array, {}, {}, {}}; }
inline W W::object() { return W{Kind::Object, {}, {}, {}}; }
inline W& W::add(std::string key, W v) {
  members.emplace_back(std::move(key), std::move(v));
  return *this;
}
inline W& W::push(W v) {
  items.push_back(std::move(v));
  return *this;
}

W str(std::string_view s);
W opt_str(const std::optional<std::string>& s);
W num(double v);  // shortest round trip, always a point or exponent; null when not finite
W opt_num(const std::optional<double>& v);
W integer(long long v);
W uinteger(unsigned long long v);
W boolean(bool b);
W opt_bool(const std::optional<bool>& b);
W null();

void render(const W& w, int level, std::string& out);
std::string render(const W& w);

}  // namespace bf::scribe::pretty
