#include "managers/models/model_manager.hpp"

#include <algorithm>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "managers/models/language_pack_table.hpp"
#include "managers/models/model_folders.hpp"
#include "managers/models/model_manager_state.hpp"

namespace bf::models {

// ---------------------------------------------------------------------------------------
// Records

std::vector<std::string> dedup_strings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

namespace {
std::string language_name(const std::string& code) {
  static const std::pair<const char*, const char*> names[] = {
      {"en", "English"}, {"he", "Hebrew"},   {"ar", "Arabic"},   {"de", "German"},
      {"es", "Spanish"}, {"fr", "French"},   {"ja", "Japanese"}, {"ko", "Korean"},
      {"ru", "Russian"}, {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"}};
  for (const auto& [c, n] : names)
    if (code == c) return n;
  std::string up = code;
  for (auto& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return up;
}
}  // namespace

std::string language_pack_label(const std::vector<std::string>& codes) {
  if (codes.empty()) return "Language pack";
  if (codes.size() >= 4) return fmt::format("Many languages ({})", codes.size());
  std::string out;
  for (const auto& c : codes) {
    if (!out.empty()) out += ", ";
    out += language_name(c);
  }
  return out;
}

ModelInfo model_info_from_catalog(const CatalogEntry& entry, const QuantFile* quant, DownloadState state) {
  const QuantFile* def = default_quant_file(entry.files, entry.default_quant);
  bool is_default = !quant || entry.files.empty() || (def && quant->filename == def->filename);
  ModelInfo m;
  m.id = quant && !quant->file_id.empty() ? quant->file_id : entry.id;
  m.supported_languages = dedup_strings(entry.languages);
  std::string label = language_pack_label(entry.primary_languages.empty() ? m.supported_languages
                                                                          : entry.primary_languages);
  m.name = is_default ? label : fmt::format("{} ({})", label, quant->quant);
  m.filename = quant ? local_file_name(m.id, quant->filename) : std::string();
  m.size_mb = quant && quant->size_bytes ? (*quant->size_bytes >> 20) : 0;
  m.source = entry.source.is_hugging_face()
                 ? ModelSource::hugging_face(entry.source.repo_id, entry.source.revision,
                                             quant ? quant->filename : entry.source.file)
                 : ModelSource::local();
  m.partial_size = state.partial_size;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.engine_type = entry.engine_type;
  m.accuracy_score = entry.accuracy_score;
  m.speed_score = entry.speed_score;
  m.supports_translation = entry.supports_translation;
  m.supports_streaming = entry.supports_streaming;
  m.supports_language_detection = entry.supports_language_detection;
  m.speed_measured = entry.speed_measured;
  m.accuracy_language = entry.accuracy_language;
  m.primary_languages = entry.primary_languages;
  m.is_recommended = entry.is_recommended && is_default;
  m.supports_language_selection = m.supported_languages.size() > 1;
  return m;
}

bool runs_here(std::uint64_t size_mb, std::optional<std::uint64_t> memory_bytes) {
  if (!memory_bytes) return true;
  constexpr std::uint64_t kPerMb = 2'097'152;
  std::uint64_t need = size_mb > UINT64_MAX / kPerMb ? UINT64_MAX : size_mb * kPerMb;
  return need <= *memory_bytes;
}

namespace {
std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}
}  // namespace

bool is_meeting_model(const Catalog& catalog, std::string_view id) {
  if (const LanguagePack* p = language_pack_by_id(id)) {
    if (p->family == "whisper") return true;
  } else {
    for (const auto& f : catalog.pack_files()) {
      if (f.file_id != id) continue;
      const LanguagePack* pack = language_pack_by_id(f.pack_id);
      if (pack && pack->family == "whisper") return true;
      break;
    }
  }
  return unicode_lower(id).find("whisper") != std::string::npos;
}

std::optional<std::uint64_t> system_memory_bytes() {
  static const std::optional<std::uint64_t> answer = []() -> std::optional<std::uint64_t> {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }();
  return answer;
}

// ---------------------------------------------------------------------------------------
// Discovery

std::string display_name_from_stem(std::string_view stem) {
  std::string spaced(stem);
  for (auto& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  std::vector<std::string> pieces;
  std::string cur;
  int32_t i = 0, n = static_cast<int32_t>(spaced.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(spaced.data());
  while (i < n) {
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, n, cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(spaced, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ' ';
    int32_t j = 0, len = static_cast<int32_t>(p.size());
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(p.data()), j, len, cp);
    std::string first;
    if (cp >= 0) {
      icu::UnicodeString(cp).toUpper(icu::Locale::getRoot()).toUTF8String(first);
    } else {
      first = p.substr(0, static_cast<size_t>(j));
    }
    out += first;
    out.append(p, static_cast<size_t>(j));
  }
  return out;
}

std::optional<std::string> gguf_display_name(const GgufHeaderInfo& info) {
  if (!info.name) return std::nullopt;
  const std::string& s = *info.name;
  // White space in the Unicode sense, as the stem names are split.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t b = 0, e = n;
  while (b < n) {
    int32_t next = b;
    UChar32 cp;
    U8_NEXT(bytes, next, n, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    b = next;
  }
  while (e > b) {
    int32_t prev = e;
    UChar32 cp;
    U8_PREV(bytes, 0, prev, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    e = prev;
  }
  if (b == e) return std::nullopt;
  return s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

GgufCapabilities capabilities_from_gguf(const GgufHeaderInfo& info) {
  GgufCapabilities c;
  if (info.languages) c.languages = dedup_strings(*info.languages);
  c.streaming = info.streaming.value_or(false);
  c.translation = info.translate.value_or(false);
  c.language_detection = info.lang_detect.value_or(false);
  c.language_selection = c.languages.size() > 1;
  return c;
}

namespace {
ModelInfo custom_model_record(const fs::path& path, const std::string& name, const std::string& stem) {
  std::string display = display_name_from_stem(stem);
  std::uint64_t size_mb = 0;
  std::error_code ec;
  auto bytes = fs::file_size(path, ec);
  if (ec)
    log::warn(kLogTarget, "Failed to get metadata for {}: {}", name, ec.message());
  else
    size_mb = bytes >> 20;
  GgufHeaderInfo header;
  if (name.ends_with(".gguf")) header = read_gguf_metadata(path);
  GgufCapabilities caps = capabilities_from_gguf(header);
  if (auto n = gguf_display_name(header)) display = *n;
  log::info(kLogTarget, "Discovered custom transcribe-native model: {} ({}, {} MB, streaming={})", stem,
            name, size_mb, caps.streaming);
  ModelInfo m;
  m.id = stem;
  m.name = display;
  m.description = "Not officially supported";
  m.filename = name;
  m.source = ModelSource::local();
  m.size_mb = size_mb;
  m.is_downloaded = true;
  m.engine_type = EngineType::TranscribeNative;
  m.supports_translation = caps.translation;
  m.supports_streaming = caps.streaming;
  m.supports_language_detection = caps.language_detection;
  m.supports_language_selection = caps.language_selection;
  m.supported_languages = caps.languages;
  m.is_custom = true;
  return m;
}
}  // namespace

Result<void> discover_custom_models(const Catalog& catalog, const fs::path& dir, ModelMap& map) {
  std::error_code ec;
  if (auto st = fs::status(dir, ec); ec || !fs::exists(st)) return {};
  std::set<std::string> known;
  for (const auto& [id, m] : map)
    if (m.engine_type == EngineType::TranscribeNative && !m.is_directory) known.insert(m.filename);
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      log::warn(kLogTarget, "Failed to read directory entry: {}", ec.message());
      ec.clear();
      continue;
    }
    const fs::path path = it->path();
    std::error_code sec;
    auto st = fs::status(path, sec);
    if (!sec && fs::is_directory(st)) {
      std::string name = path.filename().string();
      if (!is_valid_utf8(name) || name.starts_with(".") || name.ends_with(".extracting") ||
          name.starts_with("translation-") || map.contains(name))
        continue;
      if (auto family = onnx_family_of_folder(path)) map.emplace(name, model_folder_record(path, *family));
      continue;
    }
    if (!fs::is_regular_file(st) || sec) continue;
    std::string name = path.filename().string();
    if (!is_valid_utf8(name) || name.starts_with(".") || name.size() < 4) continue;
    std::string stem;
    if (name.ends_with(".bin")) stem = name.substr(0, name.size() - 4);
    else if (name.ends_with(".gguf")) stem = name.substr(0, name.size() - 5);
    else continue;
    if (known.contains(name)) continue;
    if (name.size() > 11 && name.starts_with("translation-")) continue;
    if (auto found = catalog.find_catalog_quant(name)) {
      ModelInfo m = model_info_from_catalog(*found->first, found->second, {0, true, false});
      if (!map.contains(m.id)) {
        log::info(kLogTarget, "Discovered catalog quant in models dir: {} ({})", m.id, name);
        std::string id = m.id;
        map.emplace(std::move(id), std::move(m));
      }
      continue;
    }
    if (map.contains(stem)) continue;
    map.emplace(stem, custom_model_record(path, name, stem));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The manager

Result<ModelManager> ModelManager::create(ModelManagerOptions o) {
  if (!o.settings) return fail("the model registry needs settings access");
  if (o.data_dir.empty()) return fail("Failed to get app data dir: no data directory given");
  auto s = std::make_shared<State>();
  s->models_dir = o.data_dir / "packs";
  std::error_code ec;
  if (auto st = fs::status(s->models_dir, ec); ec || !fs::exists(st)) {
    ec.clear();
    fs::create_directories(s->models_dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", s->models_dir.string(), ec.message()));
  }
  s->settings = std::move(o.settings);
  s->events = o.events ? std::move(o.events) : std::make_shared<NullEventSink>();
  s->clock = o.clock ? std::move(o.clock) : Clock::system();
  s->catalog = o.catalog ? std::move(o.catalog) : Catalog::embedded();
  s->rules = std::move(o.rules);
  s->hub_base_url = std::move(o.hub_base_url);
  while (s->hub_base_url.ends_with('/')) s->hub_base_url.pop_back();
  s->memory_override = o.memory_bytes;
  s->limits = o.limits;

  ModelMap map;
  size_t seeded = 0;
  for (const auto& entry : s->catalog->entries()) {
    if (map.contains(entry.id)) continue;
    const QuantFile* q = default_quant_file(entry.files, entry.default_quant);
    map.emplace(entry.id, model_info_from_catalog(entry, q, {}));
    ++seeded;
  }
  log::info(kLogTarget, "Seeded {} catalog model(s) into the registry", seeded);
  if (auto r = discover_custom_models(*s->catalog, s->models_dir, map); !r)
    log::warn(kLogTarget, "Failed to discover custom models: {}", r.error().full());
  s->models = std::move(map);

  ModelManager mm(s);
  mm.update_download_status();
  mm.auto_select_model();
  return mm;
}

std::optional<std::uint64_t> ModelManager::State::memory() const {
  return memory_override ? *memory_override : system_memory_bytes();
}

ModelInfo ModelManager::annotate(ModelInfo m) const {
  m.meeting_capable = is_meeting_model(*s_->catalog, m.id);
  m.runs_here = runs_here(m.size_mb, s_->memory());
  return m;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  s_->memory();
  std::vector<ModelInfo> out;
  {
    std::lock_guard g(s_->registry_mu);
    out.reserve(s_->models.size());
    for (const auto& [id, m] : s_->models) out.push_back(annotate(m));
  }
  const Catalog& cat = *s_->catalog;
  std::stable_sort(out.begin(), out.end(),
                   [&](const ModelInfo& a, const ModelInfo& b) { return compare_models(cat, a, b) < 0; });
  return out;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  // Asked before the lock, so a first query of the system never runs under it.
  s_->memory();
  std::lock_guard g(s_->registry_mu);
  auto it = s_->models.find(std::string(id));
  if (it == s_->models.end()) return std::nullopt;
  return annotate(it->second);
}

void ModelManager::update_native_capabilities(std::string_view id, bool streaming, bool translation,
                                              bool language_detection, const std::vector<std::string>& languages) const {
  std::lock_guard g(s_->registry_mu);
  auto it = s_->models.find(std::string(id));
  if (it == s_->models.end()) return;
  ModelInfo& m = it->second;
  m.supports_streaming = streaming;
  m.supports_translation = translation;
  m.supports_language_detection = language_detection;
  if (!languages.empty()) {
    m.supported_languages = languages;
    m.supports_language_selection = languages.size() > 1;
  }
}

void ModelManager::update_download_status() const {
  // One refresh at a time, so a slower one never writes older disk state over a newer one.
  std::lock_guard refresh(s_->refresh_mu);
  std::set<std::string> downloading;
  {
    std::lock_guard g(s_->active->mu);
    for (const auto& [id, tok] : s_->active->tokens) downloading.insert(id);
  }
  struct Row {
    std::string id, filename;
    bool hugging_face, is_directory;
    bool downloaded = false;
    std::uint64_t partial = 0;
  };
  std::vector<Row> rows;
  {
    std::lock_guard g(s_->registry_mu);
    for (const auto& [id, m] : s_->models)
      rows.push_back({id, m.filename, m.source.is_hugging_face(), m.is_directory});
  }
  // File checks run without the registry lock.
  for (auto& r : rows) {
    std::error_code ec;
    fs::path model_path = s_->models_dir / r.filename;
    fs::path partial = s_->models_dir / (r.filename + ".partial");
    if (!r.hugging_face && r.is_directory) {
      fs::path extracting = s_->models_dir / (r.filename + ".extracting");
      bool busy;
      {
        std::lock_guard g(s_->extracting->mu);
        busy = s_->extracting->ids.contains(r.id);
      }
      if (!busy && fs::exists(extracting, ec)) {
        log::warn(kLogTarget, "Cleaning up interrupted extraction for model: {}", r.id);
        fs::remove_all(extracting, ec);
      }
      r.downloaded = !r.filename.empty() && fs::is_directory(model_path, ec);
    } else {
      r.downloaded = !r.filename.empty() && fs::exists(fs::status(model_path, ec));
    }
    ec.clear();
    auto size = fs::file_size(partial, ec);
    r.partial = ec ? 0 : size;
  }
  std::lock_guard g(s_->registry_mu);
  std::vector<std::string> remove;
  for (const auto& r : rows) {
    auto it = s_->models.find(r.id);
    if (it == s_->models.end() || it->second.filename != r.filename) continue;
    ModelInfo& m = it->second;
    m.is_downloaded = r.downloaded;
    m.is_downloading = false;
    m.partial_size = r.partial;
    if (m.source.is_hugging_face() && !m.is_downloaded && !downloading.contains(r.id)) {
      if (auto found = s_->catalog->find_catalog_quant(m.filename)) {
        const QuantFile* def = default_quant_file(found->first->files, found->first->default_quant);
        if (def && found->second->filename != def->filename) remove.push_back(r.id);
      }
    }
  }
  for (const auto& id : remove) s_->models.erase(id);
}

void ModelManager::auto_select_model() const {
  ModelSettings st = s_->settings->read();
  if (!st.selected_model.empty()) {
    bool present;
    {
      std::lock_guard g(s_->registry_mu);
      present = s_->models.contains(st.selected_model);
    }
    if (!present) {
      log::info(kLogTarget, "Selected model '{}' not found in available models, clearing selection",
                st.selected_model);
      std::string missing = st.selected_model;
      s_->settings->update([&](ModelSettings& w) {
        if (w.selected_model == missing) w.selected_model.clear();
      });
      st.selected_model.clear();
    }
  }
  if (!st.onboarding_completed) {
    log::debug(kLogTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!st.selected_model.empty()) return;
  auto models = get_available_models();
  const ModelInfo* chosen = nullptr;
  for (const auto& m : models) {
    if (!m.is_downloaded) continue;
    if (!s_->rules.covers || s_->rules.covers(models, m, st.selected_language)) {
      chosen = &m;
      break;
    }
  }
  if (!chosen)
    for (const auto& m : models)
      if (m.is_downloaded) {
        chosen = &m;
        break;
      }
  if (!chosen) return;
  log::info(kLogTarget, "Auto-selecting model: {} ({})", chosen->id, chosen->name);
  std::string id = chosen->id;
  s_->settings->update([&](ModelSettings& w) { w.selected_model = id; });
  log::info(kLogTarget, "Successfully auto-selected model: {}", id);
}

void ModelManager::rescan_models() const {
  if (s_->rescan_in_progress->exchange(true)) {
    log::debug(kLogTarget, "Model rescan already in progress; skipping");
    return;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{*s_->rescan_in_progress};
  ModelMap copy;
  {
    std::lock_guard g(s_->registry_mu);
    copy = s_->models;
  }
  if (auto r = discover_custom_models(*s_->catalog, s_->models_dir, copy); !r)
    log::warn(kLogTarget, "Rescan: failed to discover custom models: {}", r.error().full());
  size_t added = 0;
  {
    std::lock_guard g(s_->registry_mu);
    for (auto& [id, m] : copy)
      if (!s_->models.contains(id)) {
        s_->models.emplace(id, std::move(m));
        ++added;
      }
  }
  update_download_status();
  auto_select_model();
  if (added != 0) log::info(kLogTarget, "Model rescan discovered {} new model(s)", added);
  s_->events->emit("models-updated", nullptr);
}

// A registry path for an entry's file name: one plain component inside the models folder.
std::optional<fs::path> ModelManager::State::path_in_models_dir(const std::string& filename) const {
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find('/') != std::string::npos || filename.find('\0') != std::string::npos)
    return std::nullopt;
  return models_dir / filename;
}

Result<void> ModelManager::delete_model(const std::string& model_id) const {
  log::debug(kLogTarget, "ModelManager: delete_model called for: {}", model_id);
  std::optional<ModelInfo> found;
  {
    std::lock_guard g(s_->registry_mu);
    if (auto it = s_->models.find(model_id); it != s_->models.end()) found = it->second;
  }
  if (!found) return fail(fmt::format("Model not found: {}", model_id));
  const ModelInfo& m = *found;
  log::debug(kLogTarget, "ModelManager: Found model info: {}", to_json(m).dump());
  // Paths come from the entry's own file name, never from the id the caller passed.
  auto model_path = s_->path_in_models_dir(m.filename);
  auto partial_path = s_->path_in_models_dir(m.filename.empty() ? std::string() : m.filename + ".partial");
  std::error_code ec;
  auto remove_file = [&](const fs::path& p) -> Result<void> {
    if (!fs::remove(p, ec) && ec) return fail(ec.message());
    return {};
  };
  if (!m.source.is_hugging_face()) {
    if (model_path) log::debug(kLogTarget, "ModelManager: Model path: {}", model_path->string());
    if (partial_path) log::debug(kLogTarget, "ModelManager: Partial path: {}", partial_path->string());
    bool removed = false;
    if (m.is_directory) {
      if (model_path && fs::is_directory(fs::symlink_status(*model_path, ec))) {
        log::info(kLogTarget, "Deleting model directory at: {}", model_path->string());
        fs::remove_all(*model_path, ec);
        if (ec) return fail(ec.message());
        log::info(kLogTarget, "Model directory deleted successfully");
        removed = true;
      }
    } else if (model_path && fs::exists(fs::symlink_status(*model_path, ec))) {
      log::info(kLogTarget, "Deleting model file at: {}", model_path->string());
      if (auto r = remove_file(*model_path); !r) return r;
      log::info(kLogTarget, "Model file deleted successfully");
      removed = true;
    }
    if (partial_path && fs::exists(fs::symlink_status(*partial_path, ec))) {
      log::info(kLogTarget, "Deleting partial file at: {}", partial_path->string());
      if (auto r = remove_file(*partial_path); !r) return r;
      log::info(kLogTarget, "Partial file deleted successfully");
    } else if (!removed) {
      return fail("No model files found to delete");
    }
    if (m.is_custom) {
      {
        std::lock_guard g(s_->registry_mu);
        s_->models.erase(model_id);
      }
      log::debug(kLogTarget, "ModelManager: removed custom model from available models");
    } else {
      update_download_status();
      log::debug(kLogTarget, "ModelManager: download status updated");
    }
  } else {
    bool hand_placed = false;
    if (auto q = s_->catalog->find_catalog_quant(m.filename)) {
      const QuantFile* def = default_quant_file(q->first->files, q->first->default_quant);
      hand_placed = def && q->second->filename != def->filename;
    }
    bool any = false;
    for (const auto& p : {model_path, partial_path}) {
      if (!p || !fs::exists(fs::symlink_status(*p, ec))) continue;
      log::info(kLogTarget, "Deleting pack file at: {}", p->string());
      if (auto r = remove_file(*p); !r) return r;
      any = true;
    }
    if (!any) return fail("No model files found to delete");
    if (hand_placed) {
      std::lock_guard g(s_->registry_mu);
      s_->models.erase(model_id);
    }
    update_download_status();
  }
  s_->events->emit("model-deleted", model_id);
  return {};
}

const fs::path& ModelManager::models_dir() const { return s_->models_dir; }
std::optional<fs::path> ModelManager::model_path(std::string_view id) const {
  std::string filename;
  {
    std::lock_guard g(s_->registry_mu);
    auto it = s_->models.find(std::string(id));
    if (it == s_->models.end()) return std::nullopt;
    filename = it->second.filename;
  }
  return s_->path_in_models_dir(filename);
}
const Catalog& ModelManager::catalog() const { return *s_->catalog; }
SettingsAccess& ModelManager::settings() const { return *s_->settings; }
EventSink& ModelManager::events() const { return *s_->events; }
const PackRules& ModelManager::rules() const { return s_->rules; }
bool ModelManager::is_download_active(std::string_view model_id) const {
  std::lock_guard g(s_->active->mu);
  return s_->active->tokens.contains(std::string(model_id));
}

}  // namespace bf::models
