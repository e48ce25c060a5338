// The registry, the fault texts and the shape language of the type descriptions.
#include "types/describe.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace bf::commands::types {

std::uint64_t type_id(std::string_view name, std::string_view decl) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(name);
  mix("@");
  mix(decl);
  return h;
}

bool TypeRegistry::reserve(const TypeRef& ref) {
  if (by_id_.contains(ref.id)) return false;
  auto key = std::make_pair(ref.name, ref.id);
  by_id_.emplace(ref.id, key);
  entries_.emplace(key, Entry{});
  return true;
}

void TypeRegistry::complete(TypeDescription d) {
  auto key = std::make_pair(d.name, d.id);
  by_id_[d.id] = key;
  entries_[key] = Entry{false, std::move(d)};
}

const TypeDescription* TypeRegistry::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  const auto& e = entries_.at(it->second);
  return e.placeholder ? nullptr : &e.description;
}

const TypeDescription* TypeRegistry::find_by_name(std::string_view name) const {
  auto it = entries_.lower_bound(std::make_pair(std::string(name), std::uint64_t{0}));
  if (it == entries_.end() || it->first.first != name || it->second.placeholder) return nullptr;
  return &it->second.description;
}

std::vector<const TypeDescription*> TypeRegistry::all() const {
  std::vector<const TypeDescription*> out;
  for (const auto& [k, e] : entries_)
    if (!e.placeholder) out.push_back(&e.description);
  return out;
}

// ---- Fault texts ----

namespace {

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEni") == std::string::npos) t += ".0";
  return t;
}

}  // namespace

std::string describe_unexpected(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "unit value";
    case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ojson::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case ojson::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    default: return "unit value";
  }
}

Error invalid_type(const ojson& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected));
}
Error invalid_value(const ojson& v, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected));
}
Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}
Error unknown_variant(std::string_view text, const std::string_view* values, std::size_t count) {
  std::string list;
  if (count == 0) {
    list = "no variants";
  } else if (count == 1) {
    list = fmt::format("`{}`", values[0]);
  } else if (count == 2) {
    list = fmt::format("`{}` or `{}`", values[0], values[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}`{}`", i ? ", " : "", values[i]);
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", text, list));
}
Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

ojson f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

Result<void> check_integer(const ojson& v, std::string_view kind) {
  struct Range {
    std::string_view name;
    bool is_signed;
    std::uint64_t max;
    std::int64_t min;
  };
  static constexpr Range ranges[] = {
      {"u8", false, 0xff, 0},
      {"u16", false, 0xffff, 0},
      {"u32", false, 0xffffffffull, 0},
      {"u64", false, std::numeric_limits<std::uint64_t>::max(), 0},
      {"usize", false, std::numeric_limits<std::uint64_t>::max(), 0},
      {"i8", true, 0x7f, -0x80},
      {"i16", true, 0x7fff, -0x8000},
      {"i32", true, 0x7fffffffull, std::numeric_limits<std::int32_t>::min()},
      {"i64", true, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::min()},
      {"isize", true, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::min()},
  };
  const Range* range = nullptr;
  for (const auto& r : ranges)
    if (r.name == kind) range = &r;
  if (!range) return fail(Error(fmt::format("no integer kind {}", kind)));
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > range->max) return fail(invalid_value(v, kind));
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 ? (!range->is_signed || i < range->min) : static_cast<std::uint64_t>(i) > range->max)
      return fail(invalid_value(v, kind));
    return {};
  }
  return fail(invalid_type(v, kind));
}

// ---- The shape language ----

namespace {

struct ShapeParser {
  std::string_view s;
  std::size_t pos = 0;
  const TypeRegistry& reg;

  void skip() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  bool eat(char c) {
    skip();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  Result<Shape> parse() {
    auto base = atom();
    if (!base) return base;
    Shape out = std::move(*base);
    for (;;) {
      if (eat('?')) {
        out = Shape::nullable(std::move(out));
      } else if (skip(), s.substr(pos).starts_with("[]")) {
        pos += 2;
        out = Shape::list(std::move(out));
      } else {
        return out;
      }
    }
  }
  Result<Shape> atom() {
    skip();
    if (eat('(')) {
      std::vector<Shape> items;
      do {
        auto item = parse();
        if (!item) return item;
        items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(')')) return fail("expected ) in shape " + std::string(s));
      return Shape::tuple(std::move(items));
    }
    if (eat('{')) {
      std::vector<Shape::Key> keys;
      std::vector<Shape> items;
      if (eat('}')) return Shape::object({}, {});
      do {
        skip();
        std::size_t start = pos;
        while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) ++pos;
        Shape::Key key{std::string(s.substr(start, pos - start)), false};
        if (key.name.empty()) return fail("expected a key in shape " + std::string(s));
        key.optional = eat('?');
        if (!eat(':')) return fail("expected : in shape " + std::string(s));
        auto item = parse();
        if (!item) return item;
        keys.push_back(std::move(key));
        items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat('}')) return fail("expected } in shape " + std::string(s));
      return Shape::object(std::move(keys), std::move(items));
    }
    std::size_t start = pos;
    while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) ++pos;
    std::string word(s.substr(start, pos - start));
    if (word.empty()) return fail("expected a type in shape " + std::string(s));
    if (word == "map") {
      if (!eat('<')) return fail("expected < in shape " + std::string(s));
      auto k = parse();
      if (!k) return k;
      if (!eat(',')) return fail("expected , in shape " + std::string(s));
      auto v = parse();
      if (!v) return v;
      if (!eat('>')) return fail("expected > in shape " + std::string(s));
      return Shape::map(std::move(*k), std::move(*v));
    }
    static constexpr std::string_view prims[] = {"i8",  "i16",  "i32",   "i64", "isize", "u8",   "u16",   "u32",
                                                 "u64", "usize", "f32", "f64", "bool",  "char", "string"};
    for (auto p : prims)
      if (word == p) return Shape::prim(word);
    if (word == "null") return Shape::unit();
    if (word == "any") return Shape::any();
    const TypeDescription* d = reg.find_by_name(word);
    if (!d) return fail("unknown type " + word + " in shape " + std::string(s));
    return Shape::ref(d->name, d->id);
  }
};

}  // namespace

Result<Shape> parse_shape(std::string_view text, const TypeRegistry& r) {
  ShapeParser p{text, 0, r};
  auto out = p.parse();
  if (!out) return out;
  p.skip();
  if (p.pos != text.size()) return fail("trailing text in shape " + std::string(text));
  return out;
}

Result<void> check_value(const ojson& v, const Shape& shape, const TypeRegistry& r) {
  using K = Shape::Kind;
  switch (shape.kind) {
    case K::Any: return {};
    case K::Unit:
      if (!v.is_null()) return fail(invalid_type(v, "unit"));
      return {};
    case K::Nullable:
      if (v.is_null()) return {};
      return check_value(v, shape.items[0], r);
    case K::List:
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      for (const auto& e : v)
        if (auto c = check_value(e, shape.items[0], r); !c) return c;
      return {};
    case K::Map:
      if (!v.is_object()) return fail(invalid_type(v, "a map"));
      for (const auto& [k, e] : v.items())
        if (auto c = check_value(e, shape.items[1], r); !c) return c;
      return {};
    case K::Tuple: {
      std::string expected = fmt::format("a tuple of size {}", shape.items.size());
      if (!v.is_array()) return fail(invalid_type(v, expected));
      if (v.size() != shape.items.size()) return fail(invalid_length(v.size(), expected));
      for (std::size_t i = 0; i < shape.items.size(); ++i)
        if (auto c = check_value(v[i], shape.items[i], r); !c) return c;
      return {};
    }
    case K::Object: {
      if (!v.is_object()) return fail(invalid_type(v, "a map"));
      for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        auto it = v.find(shape.keys[i].name);
        if (it == v.end()) {
          if (shape.keys[i].optional) continue;
          return fail(missing_field(shape.keys[i].name));
        }
        if (auto c = check_value(*it, shape.items[i], r); !c) return c;
      }
      for (const auto& [k, e] : v.items()) {
        bool known = false;
        for (const auto& key : shape.keys) known = known || key.name == k;
        if (!known) return fail(fmt::format("unknown field `{}`", k));
      }
      return {};
    }
    case K::Ref: {
      const TypeDescription* d = r.find(shape.ref_id);
      if (!d || !d->roundtrip) return fail("type " + shape.ref_name + " is not registered");
      auto rt = d->roundtrip(v);
      if (!rt) return fail(rt.error());
      return {};
    }
    case K::Primitive: {
      const auto& p = shape.primitive;
      if (p == "bool") {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return {};
      }
      if (p == "string") {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return {};
      }
      if (p == "char") {
        if (!v.is_string()) return fail(invalid_type(v, "a character"));
        return {};
      }
      if (p == "f32" || p == "f64") {
        if (!v.is_number()) return fail(invalid_type(v, p));
        return {};
      }
      return check_integer(v, p);
    }
  }
  return {};
}

}  // namespace bf::commands::types
