// Type descriptions of the records, unions and event payloads that cross to the pages.
//
// Each described C++ type has one Describe<T> specialisation: its name, declaration place and
// either its fields (member pointers, in wire order) or its union values. From that one
// descriptor come the JSON encoder (encode), the decoder (decode, with the decoder's usual
// fault wording), and the entry in the TypeRegistry from which the pages' TypeScript
// bindings are generated. Wire rules: records are objects with every key in declaration
// order, nullable fields present as null; string unions are their value text.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace bf::commands::types {

using ojson = nlohmann::ordered_json;

// ---- Shapes and descriptions ----

struct Shape {
  // Object: an object with exactly the listed keys (an optional one may be missing), for
  // payloads that have no described type of their own.
  enum class Kind { Primitive, Nullable, List, Map, Tuple, Ref, Unit, Any, Object };
  struct Key {
    std::string name;
    bool optional = false;
    bool operator==(const Key&) const = default;
  };
  Kind kind = Kind::Any;
  std::string primitive;      // "u32", "string", ...
  std::vector<Shape> items;   // Nullable/List: {inner}; Map: {key, value}; Tuple, Object: elements
  std::string ref_name;       // Ref
  std::uint64_t ref_id = 0;   // Ref
  std::vector<Key> keys;      // Object: one per element of items

  static Shape prim(std::string p) { return {Kind::Primitive, std::move(p), {}, {}, 0, {}}; }
  static Shape nullable(Shape s) { return {Kind::Nullable, {}, {std::move(s)}, {}, 0, {}}; }
  static Shape list(Shape s) { return {Kind::List, {}, {std::move(s)}, {}, 0, {}}; }
  static Shape map(Shape k, Shape v) { return {Kind::Map, {}, {std::move(k), std::move(v)}, {}, 0, {}}; }
  static Shape tuple(std::vector<Shape> items) { return {Kind::Tuple, {}, std::move(items), {}, 0, {}}; }
  static Shape ref(std::string name, std::uint64_t id) { return {Kind::Ref, {}, {}, std::move(name), id, {}}; }
  static Shape unit() { return {Kind::Unit, {}, {}, {}, 0, {}}; }
  static Shape any() { return {Kind::Any, {}, {}, {}, 0, {}}; }
  static Shape object(std::vector<Key> keys, std::vector<Shape> items) {
    return {Kind::Object, {}, std::move(items), {}, 0, std::move(keys)};
  }
  bool operator==(const Shape&) const = default;
};

struct FieldDescription {
  std::string name;
  std::string doc;
  bool optional = false;  // a reader accepts the key as missing
  bool flatten = false;   // never set by this program
  Shape shape;
};

struct VariantDescription {
  std::string name;
  std::string doc;
  std::vector<FieldDescription> fields;  // named fields; empty for a unit variant
};

struct TypeRef {
  std::string name;
  std::uint64_t id = 0;
  bool operator==(const TypeRef&) const = default;
};

struct TypeDescription {
  enum class Kind { Record, Union, NamedMap };
  enum class Tagging { External, Internal };
  std::string name;
  std::string doc;
  std::string decl;  // declaration place
  std::uint64_t id = 0;
  Kind kind = Kind::Record;
  std::vector<FieldDescription> fields;      // Record
  std::vector<VariantDescription> variants;  // Union
  Tagging tagging = Tagging::External;
  std::string tag;                           // Internal tagging: the tag key
  std::optional<Shape> map_shape;            // NamedMap: the map it stands for
  // A record the core always sends whole and reads in part: the name of its partial form.
  std::string patch_name;
  // Decodes a JSON value of this type and encodes it again; the decoder's fault otherwise.
  std::function<Result<ojson>(const ojson&)> roundtrip;

  bool is_string_union() const {
    if (kind != Kind::Union) return false;
    for (const auto& v : variants)
      if (!v.fields.empty()) return false;
    return true;
  }
};

// The TypeId of a described type: FNV-1a over its name and declaration place.
std::uint64_t type_id(std::string_view name, std::string_view decl);

// Every described type reachable from the commands and events, ordered by name, then id. A
// placeholder stands for a type whose registration is under way, so a type that refers
// back to itself ends.
class TypeRegistry {
 public:
  struct Entry {
    bool placeholder = true;
    TypeDescription description;
  };
  // True when the id was new (the caller then builds the description).
  bool reserve(const TypeRef& ref);
  void complete(TypeDescription d);
  const TypeDescription* find(std::uint64_t id) const;
  const TypeDescription* find_by_name(std::string_view name) const;
  // Complete descriptions, by name then id.
  std::vector<const TypeDescription*> all() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> by_id_;
};

// ---- Descriptor building blocks ----

struct Info {
  std::string_view name;
  std::string_view decl;
  std::string_view doc = {};
};

class TypeRegistry;
struct Shape;

template <class T, class M>
struct FieldSpec {
  std::string_view name;
  M T::*member;
  bool optional = false;
  std::string_view doc = {};
  // The field's shape when it is not the member type's own (a named alias such as SecretMap).
  Shape (*shape)(TypeRegistry&) = nullptr;
};
template <class T, class M>
constexpr FieldSpec<T, M> field(std::string_view name, M T::*member, std::string_view doc = {}) {
  return {name, member, false, doc};
}
// A field whose key a reader accepts as missing (it then keeps its default).
template <class T, class M>
constexpr FieldSpec<T, M> optional_field(std::string_view name, M T::*member, std::string_view doc = {}) {
  return {name, member, true, doc};
}

// Specialised per described type:
//   records:        static constexpr Info info; static constexpr auto fields = std::make_tuple(field(...), ...);
//                   optionally static T defaults() (record-level default; every field optional)
//                   optionally static constexpr std::string_view patch_name (sent whole, read in part)
//   string unions:  static constexpr Info info; static constexpr auto values = std::to_array<std::string_view>({...});
//   hand-written:   static constexpr Info info; static ojson encode(const T&); static Result<T> decode(const ojson&);
//                   static void describe(TypeRegistry&, TypeDescription&);
template <class T>
struct Describe;

template <class T>
concept DescribedRecord = requires { Describe<T>::fields; };
template <class T>
concept DescribedUnion = std::is_enum_v<T> && requires { Describe<T>::values; };
template <class T>
concept DescribedCustom = requires(const T& v, const ojson& j) {
  { Describe<T>::encode(v) } -> std::same_as<ojson>;
  { Describe<T>::decode(j) } -> std::same_as<Result<T>>;
};
template <class T>
concept Described = DescribedRecord<T> || DescribedUnion<T> || DescribedCustom<T>;
template <class T>
concept HasDefaults = requires { { Describe<T>::defaults() } -> std::same_as<T>; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
Shape shape_of(TypeRegistry& r);
// A field described as the named type `Named` (whose wire form is the member's own).
template <class Named, class T, class M>
constexpr FieldSpec<T, M> named_field(std::string_view name, M T::*member) {
  return {name, member, false, {}, &shape_of<Named>};
}

// ---- Fault texts in the JSON reader's wording ----

std::string describe_unexpected(const ojson& v);  // "integer `5`", "string \"x\"", "map", ...
Error invalid_type(const ojson& v, std::string_view expected);
Error invalid_value(const ojson& v, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error unknown_variant(std::string_view text, const std::string_view* values, std::size_t count);
Error missing_field(std::string_view name);
// A 32-bit float as the shortest decimal that reads back to it; null when not finite.
ojson f32_json(float v);

template <class Int>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  else return "integer";
}

// Range check of a JSON integer for an integer kind given by name ("u16", "i64", "usize").
Result<void> check_integer(const ojson& v, std::string_view kind);

// ---- Encoding ----

template <class T>
ojson encode(const T& v);

namespace detail {
template <class T, class Tuple, std::size_t... I>
void encode_fields(const T& v, const Tuple& fields, ojson& out, std::index_sequence<I...>) {
  ((out[std::string(std::get<I>(fields).name)] = encode(v.*(std::get<I>(fields).member))), ...);
}
}  // namespace detail

template <class T>
ojson encode(const T& v) {
  if constexpr (std::is_same_v<T, ojson>) {
    return v;
  } else if constexpr (DescribedCustom<T>) {
    return Describe<T>::encode(v);
  } else if constexpr (DescribedUnion<T>) {
    return std::string(Describe<T>::values[static_cast<std::size_t>(v)]);
  } else if constexpr (DescribedRecord<T>) {
    ojson out = ojson::object();
    constexpr auto& f = Describe<T>::fields;
    detail::encode_fields(v, f, out, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(f)>>>{});
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_json(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? ojson(v) : ojson(nullptr);
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    return v ? encode(*v) : ojson(nullptr);
  } else if constexpr (is_vector<T>::value) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(encode(e));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    ojson out = ojson::object();
    for (const auto& [k, e] : v) out[k] = encode(e);
    return out;
  } else if constexpr (is_pair<T>::value) {
    return ojson::array({encode(v.first), encode(v.second)});
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

// ---- Decoding ----

// Records that also decode from the array of all their values in field order (specialised
// beside their descriptors).
template <class T>
inline constexpr bool kArrayForm = false;

template <class T>
Result<T> decode(const ojson& v);

namespace detail {
template <class T, class F>
Result<void> decode_field(const ojson& obj, T& out, const F& f, bool all_optional) {
  auto it = obj.find(std::string(f.name));
  if (it == obj.end()) {
    if (f.optional || all_optional) return {};
    return fail(missing_field(f.name));
  }
  using M = std::decay_t<decltype(out.*(f.member))>;
  auto r = decode<M>(*it);
  if (!r) return fail(r.error());
  out.*(f.member) = std::move(*r);
  return {};
}
template <class T, class Tuple, std::size_t... I>
Result<void> decode_fields(const ojson& obj, T& out, const Tuple& fields, bool all_optional,
                           std::index_sequence<I...>) {
  Result<void> r;
  ((r ? (r = decode_field(obj, out, std::get<I>(fields), all_optional), 0) : 0), ...);
  return r;
}
template <class T, class Tuple, std::size_t... I>
Result<void> decode_positions(const ojson& arr, T& out, const Tuple& fields, std::index_sequence<I...>) {
  Result<void> r;
  auto one = [&](const auto& f, std::size_t i) -> Result<void> {
    using M = std::decay_t<decltype(out.*(f.member))>;
    auto got = decode<M>(arr[i]);
    if (!got) return fail(got.error());
    out.*(f.member) = std::move(*got);
    return {};
  };
  ((r ? (r = one(std::get<I>(fields), I), 0) : 0), ...);
  return r;
}
}  // namespace detail

template <class T>
Result<T> decode(const ojson& v) {
  if constexpr (std::is_same_v<T, ojson>) {
    return v;
  } else if constexpr (DescribedCustom<T>) {
    return Describe<T>::decode(v);
  } else if constexpr (DescribedUnion<T>) {
    constexpr auto& values = Describe<T>::values;
    // A unit variant also comes as a one-member object naming it, with a null value.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return decode<T>(ojson(v.begin().key()));
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    const auto& text = v.template get_ref<const std::string&>();
    if constexpr (requires { Describe<T>::parse(text); }) return Describe<T>::parse(text);
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == text) return static_cast<T>(i);
    return fail(unknown_variant(text, values.data(), values.size()));
  } else if constexpr (DescribedRecord<T>) {
    constexpr auto& f = Describe<T>::fields;
    if constexpr (kArrayForm<T>) {
      constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(f)>>;
      if (v.is_array()) {
        // This record also comes as the array of all its values in field order.
        if (v.size() != n)
          return fail(Error("invalid length " + std::to_string(v.size()) + ", expected struct " +
                            std::string(Describe<T>::info.name) + " with " + std::to_string(n) + " elements"));
        T out{};
        auto r = detail::decode_positions(v, out, f, std::make_index_sequence<n>{});
        if (!r) return fail(r.error());
        return out;
      }
    }
    if (!v.is_object()) return fail(invalid_type(v, "struct " + std::string(Describe<T>::info.name)));
    T out{};
    if constexpr (HasDefaults<T>) out = Describe<T>::defaults();
    auto r = detail::decode_fields(v, out, f, HasDefaults<T>,
                                   std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(f)>>>{});
    if (!r) return fail(r.error());
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!v.is_number()) return fail(invalid_type(v, "f32"));
    return static_cast<float>(v.template get<double>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.template get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    if (auto r = check_integer(v, int_name<T>()); !r) return fail(r.error());
    if (v.is_number_unsigned()) return static_cast<T>(v.template get<std::uint64_t>());
    return static_cast<T>(v.template get<std::int64_t>());
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto r = decode<typename T::value_type>(v);
    if (!r) return fail(r.error());
    return T(std::move(*r));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    T out;
    for (const auto& e : v) {
      auto r = decode<typename T::value_type>(e);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    T out;
    for (const auto& [k, e] : v.items()) {
      auto r = decode<typename T::mapped_type>(e);
      if (!r) return fail(r.error());
      out.emplace(k, std::move(*r));
    }
    return out;
  } else if constexpr (is_pair<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) return fail(invalid_length(v.size(), "a tuple of size 2"));
    auto a = decode<typename T::first_type>(v[0]);
    if (!a) return fail(a.error());
    auto b = decode<typename T::second_type>(v[1]);
    if (!b) return fail(b.error());
    return T(std::move(*a), std::move(*b));
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

// ---- Registration ----

template <class T>
TypeRef type_description(TypeRegistry& r);

namespace detail {
template <class T, class Tuple, std::size_t... I>
std::vector<FieldDescription> describe_fields(TypeRegistry& r, const Tuple& fields, std::index_sequence<I...>) {
  std::vector<FieldDescription> out;
  (out.push_back(FieldDescription{
       std::string(std::get<I>(fields).name), std::string(std::get<I>(fields).doc),
       std::get<I>(fields).optional || HasDefaults<T>, false,
       std::get<I>(fields).shape
           ? std::get<I>(fields).shape(r)
           : shape_of<std::decay_t<decltype(std::declval<T>().*(std::get<I>(fields).member))>>(r)}),
   ...);
  return out;
}
}  // namespace detail

template <class T>
TypeRef type_description(TypeRegistry& r) {
  constexpr auto& info = Describe<T>::info;
  TypeRef ref{std::string(info.name), type_id(info.name, info.decl)};
  if (!r.reserve(ref)) return ref;
  TypeDescription d;
  d.name = ref.name;
  d.id = ref.id;
  d.doc = std::string(info.doc);
  d.decl = std::string(info.decl);
  if constexpr (requires { Describe<T>::patch_name; }) d.patch_name = std::string(Describe<T>::patch_name);
  if constexpr (DescribedCustom<T>) {
    Describe<T>::describe(r, d);
  } else if constexpr (DescribedUnion<T>) {
    d.kind = TypeDescription::Kind::Union;
    for (auto v : Describe<T>::values) d.variants.push_back({std::string(v), {}, {}});
  } else {
    d.kind = TypeDescription::Kind::Record;
    constexpr auto& f = Describe<T>::fields;
    d.fields = detail::describe_fields<T>(r, f, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(f)>>>{});
  }
  d.roundtrip = [](const ojson& j) -> Result<ojson> {
    auto v = decode<T>(j);
    if (!v) return fail(v.error());
    return encode(*v);
  };
  r.complete(std::move(d));
  return ref;
}

template <class T>
Shape shape_of(TypeRegistry& r) {
  if constexpr (std::is_same_v<T, ojson>) {
    return Shape::any();
  } else if constexpr (Described<T>) {
    auto ref = type_description<T>(r);
    return Shape::ref(ref.name, ref.id);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Shape::prim("bool");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Shape::prim("string");
  } else if constexpr (std::is_same_v<T, float>) {
    return Shape::prim("f32");
  } else if constexpr (std::is_same_v<T, double>) {
    return Shape::prim("f64");
  } else if constexpr (std::is_integral_v<T>) {
    return Shape::prim(std::string(int_name<T>()));
  } else if constexpr (is_optional<T>::value) {
    return Shape::nullable(shape_of<typename T::value_type>(r));
  } else if constexpr (is_vector<T>::value) {
    return Shape::list(shape_of<typename T::value_type>(r));
  } else if constexpr (is_string_map<T>::value) {
    return Shape::map(Shape::prim("string"), shape_of<typename T::mapped_type>(r));
  } else if constexpr (is_pair<T>::value) {
    return Shape::tuple({shape_of<typename T::first_type>(r), shape_of<typename T::second_type>(r)});
  } else {
    static_assert(sizeof(T) == 0, "no shape for this type");
  }
}

// ---- Shapes written as text (the command signatures) ----

// "string", "u32", "bool", "null", "any", "T?" (nullable), "T[]" (list),
// "map<string,T>", "(i32,i32)", "{key: T, other?: U}" (an object of exactly those keys), or
// the name of a registered type.
Result<Shape> parse_shape(std::string_view text, const TypeRegistry& r);

// Checks a JSON value against a shape; the decoder's fault text otherwise.
Result<void> check_value(const ojson& v, const Shape& shape, const TypeRegistry& r);

}  // namespace bf::commands::types
