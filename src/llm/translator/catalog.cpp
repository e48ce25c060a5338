// The two translation packs, the pack choice from the language settings, and "pack.json".
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "llm/translator/translator.hpp"

namespace bf::translator {

const std::vector<TranslatorModel>& builtin_models() {
  static const std::vector<TranslatorModel> models = {
      {"translation-multi-1", "Many languages", "100+ languages, smallest download.", "translation-multi-1.gguf",
       "/ggml-org/gemma-3-4b-it-GGUF/resolve/d0976223747697cb51e056d85c532013931fe52e/gemma-3-4b-it-Q4_K_M.gguf",
       "882e8d2db44dc554fb0ea5077cb7e4bc49e7342a1f0da57901c0802ea21a0863", {}, 2489757856ULL},
      {"translation-he-en-1", "Hebrew and English", "Noticeably better Hebrew, larger download.",
       "translation-he-en-1.gguf",
       "/dicta-il/dictalm2.0-instruct-GGUF/resolve/9ed3346a1440643825287abf86e28800005ec9b3/"
       "dictalm2.0-instruct.Q4_K_M.gguf",
       "dc53cc29a30444677a7760af31f807a61999477c526cdbe6552803259a94c735", {"he"}, 4374991808ULL},
  };
  return models;
}

namespace {
std::string base_language(std::string_view tag) {
  auto cut = tag.find_first_of("-_");
  return std::string(cut == std::string_view::npos ? tag : tag.substr(0, cut));
}
}  // namespace

const std::vector<TranslatorModel>& Translator::catalog() const {
  return cfg_.catalog ? *cfg_.catalog : builtin_models();
}

const TranslatorModel& Translator::auto_pack() const {
  const auto& models = catalog();
  auto s = cfg_.settings->read_settings();
  const std::string langs[] = {s.selected_language, s.output_language, s.alt_input_language, s.alt_output_language};
  for (const auto& m : models) {
    if (m.languages.empty()) continue;
    for (const auto& l : langs) {
      auto base = base_language(l);
      if (std::find(m.languages.begin(), m.languages.end(), base) != m.languages.end()) return m;
    }
  }
  return models.front();
}

const TranslatorModel& Translator::selected_pack() const {
  auto s = cfg_.settings->read_settings();
  for (const auto& m : catalog())
    if (m.id == s.translator_model) return m;
  return auto_pack();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

Result<std::string> manifest_json(const PackManifest& m) {
  nlohmann::ordered_json j;
  j["engine_tag"] = m.engine_tag;
  j["servers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m.servers) j["servers"][k] = v;
  j["mode"] = m.mode;
  j["model_id"] = m.model_id;
  j["model_file"] = m.model_file;
  j["installed_at"] = m.installed_at;
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {
// Rejects duplicate keys at any depth, which nlohmann would silently merge.
bool has_duplicate_keys(std::string_view text) {
  bool dup = false;
  std::vector<std::set<std::string>> stack;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) stack.emplace_back();
    else if (ev == E::object_end) {
      if (!stack.empty()) stack.pop_back();
    } else if (ev == E::key && !stack.empty()) {
      if (!stack.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    return true;
  };
  try {
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), cb);
    (void)parsed;
  } catch (...) {
    return false;
  }
  return dup;
}

Result<std::string> text_field(const nlohmann::json& v, const char* name) {
  if (!v.is_string()) return fail(fmt::format("{}: expected a string", name));
  return v.get<std::string>();
}
}  // namespace

Result<PackManifest> parse_manifest(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (has_duplicate_keys(text)) return fail("duplicate key");
  PackManifest m;
  auto servers = [&](const nlohmann::json& v) -> Result<void> {
    if (!v.is_object()) return fail("servers: expected an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return fail("servers: expected string values");
      m.servers[it.key()] = it.value().get<std::string>();
    }
    return {};
  };
  if (j.is_array()) {
    if (j.size() != 6) return fail("expected six values");
    auto a = text_field(j[0], "engine_tag");
    if (!a) return fail(a.error());
    m.engine_tag = *a;
    if (auto r = servers(j[1]); !r) return fail(r.error());
    for (auto [i, dst, name] : {std::tuple{2, &m.mode, "mode"}, {3, &m.model_id, "model_id"},
                                {4, &m.model_file, "model_file"}, {5, &m.installed_at, "installed_at"}}) {
      auto v = text_field(j[i], name);
      if (!v) return fail(v.error());
      *dst = *v;
    }
    return m;
  }
  if (!j.is_object()) return fail("expected an object");
  for (auto [dst, name, required] : {std::tuple{&m.engine_tag, "engine_tag", true}, {&m.mode, "mode", false},
                                     {&m.model_id, "model_id", false}, {&m.model_file, "model_file", true},
                                     {&m.installed_at, "installed_at", true}}) {
    if (!j.contains(name)) {
      if (required) return fail(fmt::format("missing field `{}`", name));
      continue;
    }
    auto v = text_field(j[name], name);
    if (!v) return fail(v.error());
    *dst = *v;
  }
  if (j.contains("servers"))
    if (auto r = servers(j["servers"]); !r) return fail(r.error());
  return m;
}

}  // namespace bf::translator
