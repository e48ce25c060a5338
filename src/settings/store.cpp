// Loading and storing the settings record. Every call reads the file afresh: there is no
// cached copy, so every reader sees the last write of any thread or store object.
#include "settings/store.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_nesting.hpp"
#include "base/json_salvage.hpp"
#include "base/log.hpp"

namespace bf::settings {

namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "brook_fen_lib::settings";

// One lock for every read-change-write of the settings in the process. Recursive, so a
// change function that reads the settings itself does not deadlock.
std::recursive_mutex& settings_lock() {
  static std::recursive_mutex mu;
  return mu;
}

// The store document, or why it cannot be used. A file that is not a JSON object is moved
// aside first, so the write that follows never destroys it.
struct Document {
  json doc = json::object();
  bool writable = true;
  bool salvaged = false;  // rebuilt from the members that could be read: to be written back
  std::optional<std::filesystem::path> kept;  // where a damaged file was moved just now
};

Document load_document(const std::filesystem::path& path, const Clock& clock) {
  Document d;
  auto text = read_file(path);
  if (!text) {
    if (text.error().code != "not_found") {
      log::error(kTarget, "Cannot read the settings store {} ({}); using defaults and leaving it as it is",
                 path.string(), text.error().full());
      d.writable = false;
    }
    return d;
  }
  json parsed = json_nesting_within(*text) ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
  if (!parsed.is_discarded() && parsed.is_object()) {
    d.doc = std::move(parsed);
    return d;
  }
  auto moved = move_aside_unreadable(path, clock);
  if (!moved) {
    log::error(kTarget, "Settings store {} is not readable and cannot be moved aside ({}); using defaults",
               path.string(), moved.error().full());
    d.writable = false;
    return d;
  }
  // One value the reader cannot hold costs that field only: the rest is read member by member.
  if (auto kept = salvage_json_object(*text); kept && !kept->empty()) {
    log::warn(kTarget, "Settings store {} is damaged; moved to {} and keeping the fields that can be read",
              path.string(), moved->string());
    d.doc = std::move(*kept);
    d.salvaged = true;
    d.kept = *moved;
    return d;
  }
  log::warn(kTarget, "Settings store {} is not readable; moved to {} and starting from defaults", path.string(),
            moved->string());
  d.kept = *moved;
  return d;
}

Result<void> save_document(const std::filesystem::path& path, const json& doc) {
  auto r = write_file_atomic(path, doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  if (!r) log::error(kTarget, "Failed to save the settings store {}: {}", path.string(), r.error().full());
  return r;
}

// Moves the keys into the credential store and leaves empty texts in the record. An empty
// entry removes the provider's item, except for providers in `unread`, whose item could not
// be looked up and so must not be taken for absent. Gives the providers whose key could not
// be saved, each with why.
std::vector<std::pair<std::string, std::string>> move_keys_out(AppSettings& s, platform::CredentialStore& credentials,
                                                               const std::set<std::string>& unread = {}) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& [provider, key] : s.post_process_api_keys) {
    if (!key.empty()) {
      if (auto r = credentials.set(provider, key); !r) {
        log::warn(kTarget, "Failed to keep the API key of provider '{}' in the credential store: {}", provider,
                  r.error().full());
        failed.emplace_back(provider, r.error().full());
      }
      key.clear();
    } else if (!unread.contains(provider)) {
      if (auto r = credentials.remove(provider); !r)
        log::warn(kTarget, "Failed to remove the API key of provider '{}' from the credential store: {}", provider,
                  r.error().full());
    }
  }
  return failed;
}

// A list or map field whose whole value did not read: its items one by one, so that one
// damaged shortcut, prompt or provider costs only itself. A damaged map item keeps the
// default's item of that key. False when the field still does not read.
bool salvage_items(json& working, const std::string& key, const json& value, const std::optional<json>& replaced,
                   const Clock& clock) {
  if (!value.is_object() && !value.is_array()) return false;
  json& field = working[key];
  field = value.is_object() ? json::object() : json::array();
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      field[name] = item;
      if (AppSettings::from_value(working, clock)) continue;
      log::warn(kTarget, "Dropping invalid item '{}' of settings field '{}', keeping its default", name, key);
      if (replaced && replaced->is_object() && replaced->contains(name)) field[name] = (*replaced)[name];
      else field.erase(name);
    }
  } else {
    for (std::size_t i = 0; i < value.size(); ++i) {
      field.push_back(value[i]);
      if (AppSettings::from_value(working, clock)) continue;
      log::warn(kTarget, "Dropping invalid item {} of settings field '{}'", i, key);
      field.erase(field.size() - 1);
    }
  }
  return AppSettings::from_value(working, clock).has_value();
}

AppSettings salvage(const json& stored, const Clock& clock) {
  json working = get_default_settings().to_value();
  for (const auto& [key, value] : stored.items()) {
    std::optional<json> replaced;
    if (auto it = working.find(key); it != working.end()) replaced = *it;
    working[key] = value;
    if (AppSettings::from_value(working, clock)) continue;
    if (salvage_items(working, key, value, replaced, clock)) continue;
    log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", key);
    if (replaced) working[key] = std::move(*replaced);
    else working.erase(key);
  }
  auto r = AppSettings::from_value(working, clock);
  if (r) return std::move(*r);
  log::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", r.error().full());
  return get_default_settings();
}

bool has_old_substitutions(const json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find("scribe_substitutions");
  if (it == stored.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_array()) return true;
  return false;
}

// Brings a decoded record up to date; true when it changed.
bool upgrade(AppSettings& s) {
  bool changed = false;
  for (auto& b : default_bindings()) {
    if (s.bindings.contains(b.id)) continue;
    log::debug(kTarget, "Adding missing binding: {}", b.id);
    std::string id = b.id;
    s.bindings.emplace(std::move(id), std::move(b));
    changed = true;
  }
  if (auto it = s.bindings.find("transcribe_submit");
      it != s.bindings.end() && it->second.default_binding == "ctrl+enter") {
    it->second.default_binding = "enter";
    if (it->second.current_binding == "ctrl+enter") it->second.current_binding = "enter";
    changed = true;
  }
  if (merge_default_providers(s)) changed = true;
  if (s.history_limit > 20) {
    s.history_limit = 20;
    changed = true;
  }
  return changed;
}

}  // namespace

bool merge_default_providers(AppSettings& s) {
  bool changed = false;
  for (const auto& def : default_post_process_providers()) {
    auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                           [&](const PostProcessProvider& p) { return p.id == def.id; });
    if (it == s.post_process_providers.end()) {
      s.post_process_providers.push_back(def);
      changed = true;
    } else if (it->supports_structured_output != def.supports_structured_output) {
      log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", def.id,
                 it->supports_structured_output, def.supports_structured_output);
      it->supports_structured_output = def.supports_structured_output;
      changed = true;
    }
    if (!s.post_process_api_keys.contains(def.id)) {
      s.post_process_api_keys.emplace(def.id, std::string{});
      changed = true;
    }
    std::string model = default_model_for_provider(def.id);
    auto m = s.post_process_models.find(def.id);
    if (m == s.post_process_models.end()) {
      s.post_process_models.emplace(def.id, model);
      changed = true;
    } else if (m->second.empty() && !model.empty()) {
      m->second = model;
      changed = true;
    }
  }
  return changed;
}

SettingsStore::SettingsStore(std::filesystem::path data_dir, std::shared_ptr<platform::CredentialStore> credentials,
                             std::shared_ptr<Clock> clock)
    : path_(data_dir / kStoreFileName),
      credentials_(std::move(credentials)),
      clock_(clock ? std::move(clock) : Clock::system()) {
  if (!credentials_) credentials_ = platform::make_file_credential_store(data_dir / kCredentialFileName, clock_);
  // Every write of these files holds this lock, so a ".tmp" found now is a cut-off write's.
  std::lock_guard g(settings_lock());
  for (const auto name : {kStoreFileName, kCredentialFileName})
    if (remove_stale_temporary(data_dir / name))
      log::info(kTarget, "Removed a temporary file left by an interrupted write: {}.tmp", (data_dir / name).string());
}

namespace {

// load_document, noting a file it moved aside so the person can be told once.
Document load_noted(const std::filesystem::path& path, const Clock& clock, std::vector<SettingsRepair>& repairs) {
  Document d = load_document(path, clock);
  if (d.kept) repairs.push_back({*d.kept, d.salvaged});
  return d;
}

}  // namespace

std::vector<SettingsRepair> SettingsStore::take_repairs() const {
  std::lock_guard g(settings_lock());
  return std::exchange(*repairs_, {});
}

AppSettings SettingsStore::settings_from_store() const { return read_record(nullptr); }

AppSettings SettingsStore::read_record(std::set<std::string>* unread_out) const {
  std::lock_guard g(settings_lock());
  Document d = load_noted(path_, *clock_, *repairs_);
  auto stored = d.doc.find("settings");
  if (stored == d.doc.end()) {
    AppSettings fresh = get_default_settings();
    merge_default_providers(fresh);
    if (d.writable) {
      d.doc["settings"] = fresh.to_value();
      (void)save_document(path_, d.doc);
    }
    return fresh;
  }

  bool changed = d.salvaged;
  AppSettings s;
  if (d.salvaged && stored->is_object()) {
    // Only what was read stands; every field that was left out takes its fresh default.
    s = salvage(*stored, *clock_);
  } else if (auto decoded = AppSettings::from_value(*stored, *clock_)) {
    s = std::move(*decoded);
  } else {
    changed = true;
    log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error().full());
    if (stored->is_object()) {
      s = salvage(*stored, *clock_);
    } else {
      log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
      s = get_default_settings();
    }
  }
  if (upgrade(s)) changed = true;
  if (has_old_substitutions(*stored)) changed = true;
  std::set<std::string> unread, in_the_clear;
  for (auto& [provider, key] : s.post_process_api_keys) {
    if (!key.empty()) {
      // Written before keys moved out of the file: store back so the key leaves it.
      in_the_clear.insert(provider);
      changed = true;
      continue;
    }
    auto kept = credentials_->get(provider);
    if (!kept) {
      unread.insert(provider);
      log::warn(kTarget, "Failed to read the API key of provider '{}' from the credential store: {}", provider,
                kept.error().full());
    } else if (*kept) {
      key = **kept;
    }
  }

  if (changed && d.writable) {
    AppSettings out = s;
    auto failed = move_keys_out(out, *credentials_, unread);
    bool stranded = std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return in_the_clear.contains(f.first); });
    if (stranded) {
      // Writing now would drop a key that exists nowhere else; the file stays until it can move.
      log::warn(kTarget, "API keys could not move to the credential store; the stored settings stay as they are");
    } else {
      d.doc["settings"] = out.to_value();
      (void)save_document(path_, d.doc);
    }
  }
  if (unread_out) *unread_out = std::move(unread);
  return s;
}

Result<void> SettingsStore::write_settings(AppSettings settings) const { return write_record(std::move(settings), {}); }

Result<void> SettingsStore::write_record(AppSettings settings, const std::set<std::string>& unread) const {
  std::lock_guard g(settings_lock());
  Document d = load_noted(path_, *clock_, *repairs_);
  if (!d.writable) return fail(fmt::format("the settings store {} cannot be read, so it is left as it is", path_.string()), "io");
  auto failed = move_keys_out(settings, *credentials_, unread);
  d.doc["settings"] = settings.to_value();
  if (auto r = save_document(path_, d.doc); !r) return r;
  if (!failed.empty()) {
    std::vector<std::string> providers;
    for (const auto& f : failed) providers.push_back(f.first);
    return fail(fmt::format("the API key of provider '{}' could not be kept in the credential store ({})",
                            fmt::join(providers, "', '"), failed.front().second),
                "credential_store");
  }
  return {};
}

Result<AppSettings> SettingsStore::update_settings(const std::function<void(AppSettings&)>& change) const {
  std::lock_guard g(settings_lock());
  std::set<std::string> unread;
  AppSettings s = read_record(&unread);
  change(s);
  // A key whose lookup failed reads as empty only because the credential store did not give
  // it: its item is left as it is, unless `change` entered a new key.
  if (auto r = write_record(s, unread); !r) return fail(std::move(r.error()));
  return s;
}

Result<AppSettings> SettingsStore::update_settings_if(const std::function<bool(AppSettings&)>& change) const {
  std::lock_guard g(settings_lock());
  std::set<std::string> unread;
  AppSettings s = read_record(&unread);
  AppSettings changed = s;
  if (!change(changed)) return s;
  if (auto r = write_record(changed, unread); !r) return fail(std::move(r.error()));
  return changed;
}

}  // namespace bf::settings
