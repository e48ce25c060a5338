#include "scribe/capture/pretty.hpp"

#include <cmath>
#include <fmt/format.h>

#include "scribe/capture/session_state.hpp"

namespace bf::scribe {

namespace json_text {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) out += fmt::format("\\u{:04x}", u);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // "1e+21" -> "1e21", "1e-07" -> "1e-7"
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace json_text

namespace pretty {

W str(std::string_view s) { return W::raw_text(json_text::quote(s)); }
W opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
W num(double v) { return W::raw_text(json_text::number(v)); }
W opt_num(const std::optional<double>& v) { return v ? num(*v) : null(); }
W integer(long long v) { return W::raw_text(fmt::format("{}", v)); }
W uinteger(unsigned long long v) { return W::raw_text(fmt::format("{}", v)); }
W boolean(bool b) { return W::raw_text(b ? "true" : "false"); }
W opt_bool(const std::optional<bool>& b) { return b ? boolean(*b) : null(); }
W null() { return W::raw_text("null"); }

static void indent(int level, std::string& out) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void render(const W& w, int level, std::string& out) {
  switch (w.kind) {
    case W::Kind::Raw:
      out += w.raw;
      return;
    case W::Kind::Array:
      if (w.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < w.items.size(); ++i) {
        indent(level + 1, out);
        render(w.items[i], level + 1, out);
        if (i + 1 < w.items.size()) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += ']';
      return;
    case W::Kind::Object:
      if (w.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < w.members.size(); ++i) {
        indent(level + 1, out);
        out += json_text::quote(w.members[i].first);
        out += ": ";
        render(w.members[i].second, level + 1, out);
        if (i + 1 < w.members.size()) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += '}';
      return;
  }
}

std::string render(const W& w) {
  std::string out;
  out.reserve(128);
  render(w, 0, out);
  return out;
}

}  // namespace pretty
}  // namespace bf::scribe
