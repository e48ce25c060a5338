// "words.json" and "speakers.json". The reader follows the JSON grammar strictly where the
// format says so (a key given twice is an error, a missing required key names itself,
// integers must be whole and in range) and skips keys it does not know.
#include "scribe/writer/speakers_file.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace bf::scribe {

namespace {

using json = nlohmann::ordered_json;

struct Bad {
  std::string reason;
};

// Parses with duplicate keys refused.
std::expected<json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string dup;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && dup.empty())
          dup = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (!dup.empty()) return std::unexpected(fmt::format("duplicate field `{}`", dup));
  if (j.is_discarded()) {
    try {
      [[maybe_unused]] json again = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
      std::string m = e.what();
      auto at = m.find("] ");
      return std::unexpected(at == std::string::npos ? m : m.substr(at + 2));
    }
    return std::unexpected("invalid JSON");
  }
  return j;
}

const json& field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Bad{fmt::format("missing field `{}`", key)};
  return *it;
}
const json* opt_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& object(const json& v, const char* what) {
  if (!v.is_object()) throw Bad{fmt::format("invalid type: {}, expected {}", v.type_name(), what)};
  return v;
}
const json& array(const json& v, const char* what) {
  if (!v.is_array()) throw Bad{fmt::format("invalid type: {}, expected {}", v.type_name(), what)};
  return v;
}

template <typename T>
T integer(const json& v, const char* key) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
  } else {
    throw Bad{fmt::format("invalid type: {}, expected an integer for `{}`", v.type_name(), key)};
  }
  throw Bad{fmt::format("integer out of range for `{}`", key)};
}
double number(const json& v, const char* key) {
  if (!v.is_number()) throw Bad{fmt::format("invalid type: {}, expected a number for `{}`", v.type_name(), key)};
  return v.get<double>();
}
std::string string(const json& v, const char* key) {
  if (!v.is_string()) throw Bad{fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), key)};
  return v.get<std::string>();
}
bool boolean(const json& v, const char* key) {
  if (!v.is_boolean()) throw Bad{fmt::format("invalid type: {}, expected a boolean for `{}`", v.type_name(), key)};
  return v.get<bool>();
}
std::uint32_t person_key(const std::string& k) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
  if (ec != std::errc() || p != k.data() + k.size() || k.empty() || (k.size() > 1 && k[0] == '0'))
    throw Bad{fmt::format("invalid person number `{}`", k)};
  return n;
}

// A people key: decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> people_key(const std::string& k) {
  std::string_view d = k;
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty() || d.front() < '0' || d.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return n;
}

// Finite doubles only; NaN and infinities are written as 0.
json num(double d) { return std::isfinite(d) ? json(d) : json(0.0); }
// A 32-bit float as the shortest decimal that reads back to it.
json num32(float f) {
  if (!std::isfinite(f)) return json(0.0);
  std::string s = fmt::format("{}", f);
  return json(std::stod(s));
}

Word read_word(const json& w) {
  object(w, "a word");
  Word out;
  out.t0 = number(field(w, "t0"), "t0");
  out.t1 = number(field(w, "t1"), "t1");
  out.text = string(field(w, "text"), "text");
  if (const json* p = opt_field(w, "p"); p && !p->is_null()) out.p = static_cast<float>(number(*p, "p"));
  return out;
}

std::vector<std::vector<Word>> read_stream(const json& v, const char* key) {
  std::vector<std::vector<Word>> out;
  for (const auto& seg : array(v, key)) {
    auto& words = out.emplace_back();
    for (const auto& w : array(seg, "an array of words")) words.push_back(read_word(w));
  }
  return out;
}

json write_stream(const std::vector<std::vector<Word>>& s) {
  json out = json::array();
  for (const auto& seg : s) {
    json a = json::array();
    for (const auto& w : seg) {
      json o = json::object();
      o["t0"] = num(w.t0);
      o["t1"] = num(w.t1);
      o["text"] = w.text;
      if (w.p) o["p"] = num32(*w.p);
      a.push_back(std::move(o));
    }
    out.push_back(std::move(a));
  }
  return out;
}

template <typename T>
Result<T> load_file(const fs::path& path, Result<T> (*decode)(std::string_view)) {
  auto text = read_file(path);
  if (!text) return fail(fmt::format("{}: {}", path.string(), text.error().full()));
  auto r = decode(*text);
  if (!r) return fail(fmt::format("{}: {}", path.string(), r.error().message()));
  return r;
}

Result<void> save_file(const fs::path& path, const std::string& text) {
  auto r = write_file_atomic(path, text);
  if (!r) return fail(fmt::format("{}: {}", path.string(), r.error().full()));
  return {};
}

}  // namespace

std::string WordsFile::encode() const {
  json j = json::object();
  j["version"] = version;
  j["mic"] = write_stream(mic);
  j["loopback"] = write_stream(loopback);
  return j.dump();
}

Result<WordsFile> WordsFile::decode(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return fail(j.error());
  try {
    object(*j, "the words record");
    WordsFile f;
    f.version = integer<std::uint32_t>(field(*j, "version"), "version");
    f.mic = read_stream(field(*j, "mic"), "mic");
    f.loopback = read_stream(field(*j, "loopback"), "loopback");
    return f;
  } catch (const Bad& b) {
    return fail(b.reason);
  }
}

Result<WordsFile> WordsFile::load(const fs::path& dir) { return load_file<WordsFile>(dir / "words.json", &WordsFile::decode); }
Result<void> WordsFile::save(const fs::path& dir, const WordsFile& f) { return save_file(dir / "words.json", f.encode()); }

std::string SpeakersFile::encode() const {
  json j = json::object();
  j["version"] = version;
  j["written"] = json::object({{"transcript_sha256", written.transcript_sha256}, {"notes_sha256", written.notes_sha256}});
  json r = json::object();
  r["status"] = run.status;
  r["model"] = run.model;
  r["count_hint"] = run.count_hint ? json(*run.count_hint) : json(nullptr);
  r["in_room"] = run.in_room;
  r["threshold"] = num(run.threshold);
  r["secs"] = num(run.secs);
  r["app"] = run.app;
  r["error"] = run.error ? json(*run.error) : json(nullptr);
  j["run"] = std::move(r);
  json turns_j = json::array();
  for (const auto& t : turns) {
    json o = json::object();
    o["stream"] = t.stream;
    o["t0"] = num(t.t0);
    o["t1"] = num(t.t1);
    o["person"] = t.person;
    turns_j.push_back(std::move(o));
  }
  j["turns"] = std::move(turns_j);
  // Keys in text order: "10" before "2".
  std::map<std::string, const PersonRec*> people_by_text;
  for (const auto& [n, p] : people) people_by_text[std::to_string(n)] = &p;
  json people_j = json::object();
  for (const auto& [k, p] : people_by_text) {
    json o = json::object();
    o["name"] = p->name ? json(*p->name) : json(nullptr);
    o["source"] = p->source;
    o["seconds"] = num(p->seconds);
    people_j[k] = std::move(o);
  }
  j["people"] = std::move(people_j);
  std::map<std::string, std::uint32_t> merged_by_text;
  for (const auto& [from, to] : merged) merged_by_text[std::to_string(from)] = to;
  json merged_j = json::object();
  for (const auto& [k, to] : merged_by_text) merged_j[k] = to;
  j["merged"] = std::move(merged_j);
  json over = json::array();
  for (const auto& o : line_overrides) {
    json e = json::object();
    e["stream"] = o.stream;
    e["seg"] = o.seg;
    e["person"] = o.person;
    over.push_back(std::move(e));
  }
  j["line_overrides"] = std::move(over);
  return j.dump(2);
}

Result<SpeakersFile> SpeakersFile::decode(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return fail(j.error());
  try {
    object(*j, "the speakers record");
    SpeakersFile f;
    f.version = integer<std::uint32_t>(field(*j, "version"), "version");
    const json& w = object(field(*j, "written"), "the written hashes");
    f.written.transcript_sha256 = string(field(w, "transcript_sha256"), "transcript_sha256");
    f.written.notes_sha256 = string(field(w, "notes_sha256"), "notes_sha256");
    const json& r = object(field(*j, "run"), "the run");
    f.run.status = string(field(r, "status"), "status");
    f.run.model = string(field(r, "model"), "model");
    if (const json* c = opt_field(r, "count_hint"); c && !c->is_null())
      f.run.count_hint = integer<std::uint32_t>(*c, "count_hint");
    if (const json* c = opt_field(r, "in_room")) f.run.in_room = boolean(*c, "in_room");
    f.run.threshold = number(field(r, "threshold"), "threshold");
    f.run.secs = number(field(r, "secs"), "secs");
    f.run.app = string(field(r, "app"), "app");
    if (const json* e = opt_field(r, "error"); e && !e->is_null()) f.run.error = string(*e, "error");
    if (const json* t = opt_field(*j, "turns"))
      for (const auto& e : array(*t, "an array of turns")) {
        object(e, "a turn");
        f.turns.push_back(TurnRec{string(field(e, "stream"), "stream"), number(field(e, "t0"), "t0"),
                                  number(field(e, "t1"), "t1"), integer<std::uint32_t>(field(e, "person"), "person")});
      }
    if (const json* p = opt_field(*j, "people"))
      for (const auto& [k, e] : object(*p, "the people").items()) {
        object(e, "a person");
        PersonRec rec;
        if (const json* n = opt_field(e, "name"); n && !n->is_null()) rec.name = string(*n, "name");
        rec.source = string(field(e, "source"), "source");
        rec.seconds = number(field(e, "seconds"), "seconds");
        // "2" and "+2" are one person, their seconds added; a key that is no number is skipped.
        auto n = people_key(k);
        if (!n) continue;
        auto [it, fresh] = f.people.try_emplace(*n, rec);
        if (!fresh) {
          it->second.seconds += rec.seconds;
          if (!it->second.name && rec.name) {
            it->second.name = rec.name;
            it->second.source = rec.source;
          }
        }
      }
    if (const json* m = opt_field(*j, "merged"))
      for (const auto& [k, e] : object(*m, "the merges").items()) f.merged[person_key(k)] = integer<std::uint32_t>(e, "merged");
    if (const json* o = opt_field(*j, "line_overrides"))
      for (const auto& e : array(*o, "an array of line overrides")) {
        object(e, "a line override");
        f.line_overrides.push_back(LineOverride{string(field(e, "stream"), "stream"),
                                                integer<std::uint64_t>(field(e, "seg"), "seg"),
                                                integer<std::uint32_t>(field(e, "person"), "person")});
      }
    return f;
  } catch (const Bad& b) {
    return fail(b.reason);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<SpeakersFile> SpeakersFile::load(const fs::path& dir) {
  return load_file<SpeakersFile>(dir / "speakers.json", &SpeakersFile::decode);
}
Result<void> SpeakersFile::save(const fs::path& dir, const SpeakersFile& f) {
  return save_file(dir / "speakers.json", f.encode());
}

}  // namespace bf::scribe
