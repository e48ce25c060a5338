// JSON forms of the settings record. Decoding is strict about what is present and lenient
// about what is absent: a present member of the wrong shape fails the whole decode with a
// message in the decoder's usual wording, so the store can salvage field by field, while a
// missing key takes the field's own missing-key value.
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"

namespace bf::settings {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- Message pieces ----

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
  out += "\"";
  return out;
}

std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEni") == std::string::npos) t += ".0";
  return t;
}

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "unit value";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}
std::unexpected<Error> invalid_value(std::string_view what, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", what, expected));
}
std::unexpected<Error> invalid_length(std::size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

struct Ctx {
  std::int64_t now;  // Unix seconds for upgraded fix-ups
};

// ---- Decoders of the value shapes ----

template <class T> struct IntName;
template <> struct IntName<std::uint16_t> { static constexpr std::string_view v = "u16"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view v = "u32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view v = "u64"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view v = "i32"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view v = "i64"; };

template <class Int>
Result<void> dec_int(const json& v, Int& out, std::string_view name) {
  using L = std::numeric_limits<Int>;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(L::max())) return invalid_value(unexpected(v), name);
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    bool ok = i < 0 ? (L::is_signed && i >= static_cast<std::int64_t>(L::min()))
                    : static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(L::max());
    if (!ok) return invalid_value(unexpected(v), name);
    out = static_cast<Int>(i);
    return {};
  }
  return invalid_type(v, name);
}

Result<void> dec(const json& v, bool& out, const Ctx&) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}
Result<void> dec(const json& v, std::string& out, const Ctx&) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}
template <class Int>
  requires std::is_integral_v<Int>
Result<void> dec(const json& v, Int& out, const Ctx&) {
  return dec_int(v, out, IntName<Int>::v);
}
Result<void> dec(const json& v, float& out, const Ctx&) {
  if (!v.is_number()) return invalid_type(v, "f32");
  out = static_cast<float>(v.get<double>());
  return {};
}
Result<void> dec(const json& v, double& out, const Ctx&) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Result<void> dec(const json& v, E& out, const Ctx&) {
  if constexpr (std::is_same_v<E, LogLevel>) {
    if (!v.is_string()) return invalid_type(v, "a string representing log level");
    auto r = from_variant_name<LogLevel>(v.get_ref<const std::string&>());
    if (!r) return fail(r.error());
    out = *r;
    return {};
  } else {
    std::string text;
    const json* inner = nullptr;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_object()) {
      if (v.size() != 1) return invalid_value("map", "map with a single key");
      text = v.begin().key();
      inner = &v.begin().value();
    } else {
      return invalid_type(v, "string or map");
    }
    auto r = from_variant_name<E>(text);
    if (!r) return fail(r.error());
    if (inner && !inner->is_null()) return invalid_type(*inner, "unit");
    out = *r;
    return {};
  }
}

template <class T>
Result<void> dec(const json& v, std::optional<T>& out, const Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = dec(v, value, c); !r) return r;
  out = std::move(value);
  return {};
}

Result<void> dec(const json& v, PixelPair& out, const Ctx& c) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  if (v.size() < 2) return invalid_length(v.size(), "a tuple of size 2");
  PixelPair p;
  if (auto r = dec(v[0], p.first, c); !r) return r;
  if (auto r = dec(v[1], p.second, c); !r) return r;
  if (v.size() > 2) return invalid_length(v.size(), "fewer elements in array");
  out = p;
  return {};
}

// Sequences and string-keyed maps decode their items with the item's own decoder (found
// when the template is used, so it may be declared later).
template <class T>
Result<void> dec(const json& v, std::vector<T>& out, const Ctx& c) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    T item;
    if (auto r = dec(e, item, c); !r) return r;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

template <class T>
Result<void> dec(const json& v, std::map<std::string, T>& out, const Ctx& c) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, T> map;
  for (const auto& [k, e] : v.items()) {
    T item;
    if (auto r = dec(e, item, c); !r) return r;
    map.emplace(k, std::move(item));
  }
  out = std::move(map);
  return {};
}

// A nested record from an object (members by name, others skipped) or from an array
// (members in declaration order).
struct Member {
  std::string_view name;
  bool required;
  std::function<Result<void>(const json&)> set;
};

Result<void> dec_struct(const json& v, std::string_view struct_name, std::vector<Member>& members) {
  if (v.is_object()) {
    std::vector<bool> seen(members.size(), false);
    for (const auto& [k, e] : v.items()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name != k) continue;
        if (auto r = members[i].set(e); !r) return r;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", members[i].name));
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i < v.size()) {
        if (auto r = members[i].set(v[i]); !r) return r;
      } else if (members[i].required) {
        return invalid_length(i, fmt::format("struct {} with {} elements", struct_name, members.size()));
      }
    }
    if (v.size() > members.size()) return invalid_length(v.size(), "fewer elements in array");
    return {};
  }
  return invalid_type(v, fmt::format("struct {}", struct_name));
}

template <class T>
Member member(std::string_view name, bool required, T& field, const Ctx& c) {
  return {name, required, [&field, &c](const json& e) { return dec(e, field, c); }};
}

Result<void> dec(const json& v, ShortcutBinding& out, const Ctx& c) {
  ShortcutBinding b;
  std::vector<Member> m{member("id", true, b.id, c), member("name", true, b.name, c),
                        member("description", true, b.description, c),
                        member("default_binding", true, b.default_binding, c),
                        member("current_binding", true, b.current_binding, c)};
  if (auto r = dec_struct(v, "ShortcutBinding", m); !r) return r;
  out = std::move(b);
  return {};
}

Result<void> dec(const json& v, PostProcessProvider& out, const Ctx& c) {
  PostProcessProvider p;
  std::vector<Member> m{member("id", true, p.id, c), member("label", true, p.label, c),
                        member("base_url", true, p.base_url, c),
                        member("allow_base_url_edit", false, p.allow_base_url_edit, c),
                        member("models_endpoint", false, p.models_endpoint, c),
                        member("supports_structured_output", false, p.supports_structured_output, c)};
  if (auto r = dec_struct(v, "PostProcessProvider", m); !r) return r;
  out = std::move(p);
  return {};
}

Result<void> dec(const json& v, LLMPrompt& out, const Ctx& c) {
  LLMPrompt p;
  std::vector<Member> m{member("id", true, p.id, c), member("name", true, p.name, c),
                        member("prompt", true, p.prompt, c)};
  if (auto r = dec_struct(v, "LLMPrompt", m); !r) return r;
  out = std::move(p);
  return {};
}


// One fix-up: the older [heard, written] pair, or the object with optional `added`/`approx`.
std::optional<ScribeSubstitution> substitution_from_repr(const json& e, const Ctx& c) {
  if (e.is_array()) {
    if (e.size() == 2 && e[0].is_string() && e[1].is_string())
      return ScribeSubstitution{e[0].get<std::string>(), e[1].get<std::string>(), c.now, true};
    return std::nullopt;
  }
  if (!e.is_object()) return std::nullopt;
  auto heard = e.find("heard");
  auto written = e.find("written");
  if (heard == e.end() || written == e.end() || !heard->is_string() || !written->is_string())
    return std::nullopt;
  std::optional<std::int64_t> added;
  if (auto a = e.find("added"); a != e.end() && !a->is_null()) {
    std::int64_t t = 0;
    if (!dec_int(*a, t, "i64")) return std::nullopt;
    added = t;
  }
  bool approx = false;
  if (auto p = e.find("approx"); p != e.end()) {
    if (!p->is_boolean()) return std::nullopt;
    approx = p->get<bool>();
  }
  if (!added) return ScribeSubstitution{heard->get<std::string>(), written->get<std::string>(), c.now, true};
  return ScribeSubstitution{heard->get<std::string>(), written->get<std::string>(), *added, approx};
}

Result<void> dec(const json& v, std::vector<ScribeSubstitution>& out, const Ctx& c) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<ScribeSubstitution> list;
  for (const auto& e : v) {
    auto s = substitution_from_repr(e, c);
    if (!s) return fail("data did not match any variant of untagged enum Repr");
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

// ---- Encoders; J is json (stored form) or ordered_json (wire form) ----

template <class J>
constexpr bool kWire = std::is_same_v<J, ojson>;

template <class J> J enc(bool b) { return J(b); }
template <class J> J enc(const std::string& s) { return J(s); }
template <class J, class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
J enc(Int i) { return J(i); }
template <class J> J enc(double d) {
  if (!std::isfinite(d)) return J(nullptr);
  return J(d);
}
template <class J> J enc(float f) {
  if (!std::isfinite(f)) return J(nullptr);
  // The store widens an f32 to 64 bits; the pages get the shortest text of the f32.
  if constexpr (kWire<J>) return J(std::strtod(fmt::format("{}", f).c_str(), nullptr));
  else return J(static_cast<double>(f));
}
template <class J, class E>
  requires std::is_enum_v<E>
J enc(E e) { return J(std::string(to_wire(e))); }
template <class J, class T> J enc(const std::optional<T>& o);
template <class J> J enc(const PixelPair& p) { return J::array({p.first, p.second}); }
template <class J> J enc(const ShortcutBinding& b) {
  J o = J::object();
  o["id"] = b.id;
  o["name"] = b.name;
  o["description"] = b.description;
  o["default_binding"] = b.default_binding;
  o["current_binding"] = b.current_binding;
  return o;
}
template <class J> J enc(const PostProcessProvider& p) {
  J o = J::object();
  o["id"] = p.id;
  o["label"] = p.label;
  o["base_url"] = p.base_url;
  o["allow_base_url_edit"] = p.allow_base_url_edit;
  o["models_endpoint"] = p.models_endpoint ? J(*p.models_endpoint) : J(nullptr);
  o["supports_structured_output"] = p.supports_structured_output;
  return o;
}
template <class J> J enc(const LLMPrompt& p) {
  J o = J::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["prompt"] = p.prompt;
  return o;
}
template <class J> J enc(const ScribeSubstitution& s) {
  J o = J::object();
  o["heard"] = s.heard;
  o["written"] = s.written;
  o["added"] = s.added;
  o["approx"] = s.approx;
  return o;
}
template <class J, class T> J enc(const std::vector<T>& list) {
  J a = J::array();
  for (const auto& e : list) a.push_back(enc<J>(e));
  return a;
}
template <class J, class V> J enc(const std::map<std::string, V>& map) {
  J o = J::object();
  for (const auto& [k, e] : map) o[k] = enc<J>(e);
  return o;
}
template <class J, class T> J enc(const std::optional<T>& o) {
  if (!o) return J(nullptr);
  return enc<J>(*o);
}

// ---- The field table ----

#define BF_APP_SETTINGS_FIELDS(X, XU) \
  X(settings_schema_version) \
  X(bindings) \
  X(shortcut_activation) \
  X(auto_stop_silence_secs) \
  X(hold_threshold_ms) \
  X(audio_feedback) \
  X(audio_feedback_volume) \
  X(noise_reduction) \
  X(sound_theme) \
  X(start_hidden) \
  X(autostart_enabled) \
  X(update_checks_enabled) \
  X(show_whats_new_on_update) \
  X(whats_new_last_seen_version) \
  X(selected_model) \
  X(onboarding_completed) \
  X(always_on_microphone) \
  X(selected_microphone) \
  X(selected_channel) \
  X(clamshell_microphone) \
  X(selected_output_device) \
  X(translate_to_english) \
  X(selected_language) \
  X(overlay_position) \
  X(debug_mode) \
  X(log_level) \
  X(custom_words) \
  X(model_unload_timeout) \
  X(word_correction_threshold) \
  XU(history_limit) \
  X(recording_retention_period) \
  X(paste_method) \
  X(clipboard_handling) \
  X(auto_submit) \
  X(auto_submit_key) \
  X(post_process_enabled) \
  X(post_process_provider_id) \
  X(post_process_providers) \
  X(post_process_api_keys) \
  X(post_process_models) \
  X(post_process_prompts) \
  X(post_process_selected_prompt_id) \
  X(mute_while_recording) \
  X(pause_media_while_recording) \
  X(pause_media_listen_requested) \
  X(pause_media_verified) \
  X(output_language) \
  X(alt_input_language) \
  X(alt_output_language) \
  X(translation_speaker) \
  X(translator_model) \
  X(append_trailing_space) \
  X(app_language) \
  X(theme) \
  X(experimental_enabled) \
  X(lazy_stream_close) \
  X(keyboard_implementation) \
  X(show_tray_icon) \
  X(paste_delay_ms) \
  X(paste_delay_after_ms) \
  X(reliable_paste) \
  X(typing_tool) \
  X(external_script_path) \
  X(filler_word_removal_enabled) \
  X(spoken_punctuation_enabled) \
  X(custom_filler_words) \
  X(transcribe_accelerator) \
  X(ort_accelerator) \
  X(transcribe_gpu_device) \
  X(extra_recording_buffer_ms) \
  X(vad_enabled) \
  X(vad_backend) \
  X(overlay_style) \
  X(read_voice) \
  X(read_speed) \
  X(read_volume) \
  X(read_bar_mode) \
  X(read_show_bar) \
  X(read_follow_caption) \
  X(read_hide_from_capture) \
  X(typing_wpm) \
  X(read_bar_position) \
  X(read_bar_size) \
  X(read_player_position) \
  X(read_prefer_natural) \
  X(read_enabled) \
  X(scribe_enabled) \
  X(scribe_model) \
  X(scribe_language) \
  X(scribe_destination) \
  X(scribe_destination_bookmark) \
  X(scribe_vault_root) \
  X(scribe_capture_loopback) \
  X(scribe_loopback_device) \
  X(scribe_loopback_permission_requested) \
  X(scribe_microphone) \
  X(scribe_label_me) \
  X(scribe_label_them) \
  X(scribe_substitutions) \
  X(scribe_hide_from_capture) \
  X(scribe_announce_prompt) \
  X(scribe_suggest_on_meeting) \
  X(scribe_audio_keep_days) \
  X(scribe_check_in_minutes) \
  X(scribe_pill_position) \
  X(scribe_pill_mode) \
  X(scribe_separate_speakers) \
  X(scribe_person_label) \
  X(auto_fix_transcripts) \
  X(learn_from_auto_fixes) \
  X(last_update_check)

struct Field {
  std::string_view key;
  Result<void> (*decode)(const json&, AppSettings&, const Ctx&);
  void (*put_store)(const AppSettings&, json&);
  void (*put_wire)(const AppSettings&, ojson&);
};

#define BF_FIELD(f)                                                                      \
  Field{#f, [](const json& v, AppSettings& s, const Ctx& c) { return dec(v, s.f, c); },  \
        [](const AppSettings& s, json& o) { o[#f] = enc<json>(s.f); },                    \
        [](const AppSettings& s, ojson& o) { o[#f] = enc<ojson>(s.f); }},
// history_limit counts entries, so its decoder names the platform's size type.
#define BF_FIELD_USIZE(f)                                                                          \
  Field{#f, [](const json& v, AppSettings& s, const Ctx&) { return dec_int(v, s.f, "usize"); }, \
        [](const AppSettings& s, json& o) { o[#f] = enc<json>(s.f); },                              \
        [](const AppSettings& s, ojson& o) { o[#f] = enc<ojson>(s.f); }},

// Never destroyed: detached threads may still read settings while the process exits.
const std::vector<Field>& fields() {
  static const auto* table = new std::vector<Field>{BF_APP_SETTINGS_FIELDS(BF_FIELD, BF_FIELD_USIZE)};
  return *table;
}
#undef BF_FIELD
#undef BF_FIELD_USIZE

const Field* find_field(std::string_view key) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Field*>;
    for (const auto& f : fields()) m->emplace(f.key, &f);
    return m;
  }();
  auto it = index->find(key);
  return it == index->end() ? nullptr : it->second;
}

json to_sorted(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      json o = json::object();
      for (const auto& [k, e] : v.items()) o[k] = to_sorted(e);
      return o;
    }
    case ojson::value_t::array: {
      json a = json::array();
      for (const auto& e : v) a.push_back(to_sorted(e));
      return a;
    }
    case ojson::value_t::string: return v.get<std::string>();
    case ojson::value_t::boolean: return v.get<bool>();
    case ojson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case ojson::value_t::number_integer: return v.get<std::int64_t>();
    case ojson::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

Result<AppSettings> decode_record(const json& v, const Ctx& c) {
  // Missing-key values: the fresh defaults, except that bindings start empty (the store
  // merges the defaults in) and the two switches that an upgrade must not turn on.
  AppSettings s;
  s.append_trailing_space = false;
  s.auto_fix_transcripts = false;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      const Field* f = find_field(k);
      if (!f) continue;
      if (auto r = f->decode(e, s, c); !r) return fail(r.error());
    }
    return s;
  }
  if (v.is_array()) {
    const auto& table = fields();
    for (std::size_t i = 0; i < table.size() && i < v.size(); ++i)
      if (auto r = table[i].decode(v[i], s, c); !r) return fail(r.error());
    if (v.size() > table.size()) return invalid_length(v.size(), "fewer elements in array");
    return s;
  }
  return invalid_type(v, "struct AppSettings");
}

}  // namespace

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> wire) {
  std::string list;
  if (wire.empty()) {
    list = "there are no variants";
  } else if (wire.size() == 1) {
    list = fmt::format("`{}`", wire[0]);
  } else if (wire.size() == 2) {
    list = fmt::format("`{}` or `{}`", wire[0], wire[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < wire.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", wire[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

template <>
Result<LogLevel> from_variant_name<LogLevel>(std::string_view text) {
  // The wire texts are ASCII and no non-ASCII letter lower-cases onto them, so ASCII
  // lower-casing matches what a full Unicode lower-casing would.
  std::string lower(text);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const auto& wire = EnumInfo<LogLevel>::wire;
  for (std::size_t i = 0; i < wire.size(); ++i)
    if (wire[i] == lower) return static_cast<LogLevel>(i);
  return fail(unknown_variant_message(text, wire));
}

nlohmann::json AppSettings::to_value() const {
  json o = json::object();
  for (const auto& f : fields()) f.put_store(*this, o);
  return o;
}

nlohmann::ordered_json AppSettings::to_wire_json() const {
  ojson o = ojson::object();
  for (const auto& f : fields()) f.put_wire(*this, o);
  return o;
}

std::string AppSettings::serialize() const {
  return to_wire_json().dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<AppSettings> AppSettings::from_value(const nlohmann::json& value, const Clock& clock) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return decode_record(value, Ctx{static_cast<std::int64_t>(now)});
}

Result<AppSettings> AppSettings::from_value(const nlohmann::json& value) {
  return from_value(value, *Clock::system());
}

Result<AppSettings> AppSettings::from_value(const nlohmann::ordered_json& value) {
  return from_value(to_sorted(value));
}

template <class T>
nlohmann::json serialize(const T& value) {
  return enc<json>(value);
}
template <class T>
nlohmann::ordered_json serialize_wire(const T& value) {
  return enc<ojson>(value);
}
template <class T>
Result<T> deserialize(const nlohmann::json& value) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 Clock::system()->wall_now().time_since_epoch()).count();
  T out{};
  if constexpr (std::is_same_v<T, ScribeSubstitution>) {
    auto s = substitution_from_repr(value, Ctx{static_cast<std::int64_t>(now)});
    if (!s) return fail("data did not match any variant of untagged enum Repr");
    out = std::move(*s);
  } else {
    if (auto r = dec(value, out, Ctx{static_cast<std::int64_t>(now)}); !r) return fail(r.error());
  }
  return out;
}

Result<std::vector<ScribeSubstitution>> deserialize_substitutions(const nlohmann::json& value, const Clock& clock) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  std::vector<ScribeSubstitution> out;
  if (auto r = dec(value, out, Ctx{static_cast<std::int64_t>(now)}); !r) return fail(r.error());
  return out;
}

#define BF_SETTINGS_VALUE_TYPE(T)                                   \
  template nlohmann::json serialize<T>(const T&);                   \
  template nlohmann::ordered_json serialize_wire<T>(const T&);      \
  template Result<T> deserialize<T>(const nlohmann::json&);
BF_SETTINGS_VALUE_TYPE(ShortcutActivation)
BF_SETTINGS_VALUE_TYPE(SoundTheme)
BF_SETTINGS_VALUE_TYPE(LogLevel)
BF_SETTINGS_VALUE_TYPE(ModelUnloadTimeout)
BF_SETTINGS_VALUE_TYPE(RecordingRetentionPeriod)
BF_SETTINGS_VALUE_TYPE(PasteMethod)
BF_SETTINGS_VALUE_TYPE(ClipboardHandling)
BF_SETTINGS_VALUE_TYPE(AutoSubmitKey)
BF_SETTINGS_VALUE_TYPE(SpeakerGender)
BF_SETTINGS_VALUE_TYPE(Theme)
BF_SETTINGS_VALUE_TYPE(KeyboardImplementation)
BF_SETTINGS_VALUE_TYPE(TypingTool)
BF_SETTINGS_VALUE_TYPE(TranscribeAcceleratorSetting)
BF_SETTINGS_VALUE_TYPE(OrtAcceleratorSetting)
BF_SETTINGS_VALUE_TYPE(VadBackend)
BF_SETTINGS_VALUE_TYPE(OverlayPosition)
BF_SETTINGS_VALUE_TYPE(OverlayStyle)
BF_SETTINGS_VALUE_TYPE(ReadBarMode)
BF_SETTINGS_VALUE_TYPE(ReadPlayerPosition)
BF_SETTINGS_VALUE_TYPE(ScribePillMode)
BF_SETTINGS_VALUE_TYPE(ShortcutBinding)
BF_SETTINGS_VALUE_TYPE(PostProcessProvider)
BF_SETTINGS_VALUE_TYPE(LLMPrompt)
BF_SETTINGS_VALUE_TYPE(ScribeSubstitution)
#undef BF_SETTINGS_VALUE_TYPE

}  // namespace bf::settings
