// The storage report: sizes per category, counts, the keep folder and the report cache.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "history/cleanup.hpp"
#include "history/resources.hpp"
#include "history/sqlite.hpp"
#include "settings/store.hpp"

namespace bf::history {

namespace {

constexpr std::array<std::string_view, kCategoryCount> kWire = {"packs",   "voices", "recordings", "meetings",
                                                                 "history", "words",  "logs",       "cache"};
constexpr std::array<std::string_view, kCategoryCount> kLog = {"Packs",   "Voices", "Recordings", "Meetings",
                                                                "History", "Words",  "Logs",       "Cache"};

// Component-wise: `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.lexically_normal(), o = outer.lexically_normal();
  auto it = i.begin();
  for (const auto& part : o) {
    if (part.empty()) continue;
    if (it == i.end() || *it != part) return false;
    ++it;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::uint64_t count_wav_files(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // ".wav" alone has no extension
    if (ascii_iequals(std::string_view(name).substr(dot + 1), "wav")) ++n;
  }
  return n;
}

std::uint64_t history_rows(const fs::path& db_path) {
  struct stat sb;
  if (::stat(db_path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
  auto db = sql::Db::open(db_path, sql::OpenMode::read_only);
  if (!db) return 0;
  auto st = db->prepare("SELECT COUNT(*) FROM transcription_history");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  auto n = st->int64(0);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

std::string_view wire_name(StorageCategory c) { return kWire[static_cast<std::size_t>(c)]; }
std::string_view log_name(StorageCategory c) { return kLog[static_cast<std::size_t>(c)]; }

Result<StorageCategory> parse_storage_category(std::string_view wire) {
  for (std::size_t i = 0; i < kCategoryCount; ++i)
    if (kWire[i] == wire) return static_cast<StorageCategory>(i);
  return fail(fmt::format("unknown variant `{}`, expected one of `packs`, `voices`, `recordings`, `meetings`, "
                          "`history`, `words`, `logs`, `cache`",
                          wire),
              "invalid_args");
}

nlohmann::ordered_json to_json(const StorageReport& r) {
  nlohmann::ordered_json j;
  j["total_bytes"] = r.total_bytes;
  j["categories"] = nlohmann::ordered_json::array();
  for (const auto& c : r.categories) {
    nlohmann::ordered_json cj;
    cj["category"] = wire_name(c.category);
    cj["bytes"] = c.bytes;
    cj["count"] = c.count;
    j["categories"].push_back(std::move(cj));
  }
  j["history_entries"] = r.history_entries;
  j["custom_words"] = r.custom_words;
  j["learned_fixes"] = r.learned_fixes;
  j["keep_path"] = r.keep_path ? nlohmann::ordered_json(*r.keep_path) : nlohmann::ordered_json(nullptr);
  j["keep_write_failure"] =
      r.keep_write_failure ? nlohmann::ordered_json(*r.keep_write_failure) : nlohmann::ordered_json(nullptr);
  j["measured_at"] = r.measured_at;
  j["measure_ms"] = r.measure_ms;
  return j;
}

Result<ResourceFolders> resources_folder_path(const FolderInputs& in) {
  if (!in.data_dir) return fail(fmt::format("app data dir: {}", in.data_dir.error().full()));
  ResourceFolders f;
  f.data_dir = *in.data_dir;
  if (in.portable_dir)
    f.log_dir = *in.portable_dir / "logs";
  else
    f.log_dir = in.shell_log_dir.value_or(f.data_dir / "logs");
  if (!in.portable_dir && in.shell_cache_dir) {
    const auto& c = *in.shell_cache_dir;
    if (!is_within(f.data_dir, c)) f.cache_dirs.push_back(c);
  }
  f.keep_dir = in.keep_dir;
  f.temp_dir = in.tmpdir_env && !in.tmpdir_env->empty() ? fs::path(*in.tmpdir_env) : fs::path("/tmp");
  return f;
}

std::optional<fs::path> xdg_cache_dir(std::string_view app_id) {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / std::string(app_id);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache" / std::string(app_id);
  return std::nullopt;
}

KeepWriteFailure read_keep_write_failure(const fs::path& data_dir) {
  KeepWriteFailure out;
  auto j = read_json_file(data_dir / "keep-write-failed.json");
  if (!j || !j->is_object()) return out;
  if (auto it = j->find("fixes"); it != j->end() && it->is_string()) out.fixes = it->get<std::string>();
  if (auto it = j->find("words"); it != j->end() && it->is_string()) out.words = it->get<std::string>();
  return out;
}

std::pair<std::uint64_t, std::uint64_t> dir_size(const fs::path& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return {0, 0};
  if (S_ISREG(sb.st_mode)) return {static_cast<std::uint64_t>(sb.st_size), 1};
  if (!S_ISDIR(sb.st_mode)) return {0, 0};
  std::uint64_t bytes = 0, files = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return {0, 0};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto [b, f] = dir_size(path / it->path().filename());
    bytes += b;
    files += f;
  }
  return {bytes, files};
}

std::optional<StorageReport> StorageReportCache::get() const {
  std::lock_guard g(mu_);
  return report_;
}
void StorageReportCache::put(StorageReport r) {
  std::lock_guard g(mu_);
  report_ = std::move(r);
}
void StorageReportCache::invalidate() {
  std::lock_guard g(mu_);
  report_.reset();
}

Result<StorageReport> measure_storage(const ResourceContext& ctx) {
  const auto start = ctx.clock->now();
  auto inputs = ctx.folders ? ctx.folders->folders() : FolderInputs{};
  auto folders = resources_folder_path(inputs);
  if (!folders) return fail(folders.error());
  const fs::path& d = folders->data_dir;

  std::vector<fs::path> meeting_dirs;
  {
    std::error_code ec;
    fs::directory_iterator it(d / "meeting-audio", ec);
    if (!ec)
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        if (it->symlink_status(tec).type() == fs::file_type::directory)
          meeting_dirs.push_back(d / "meeting-audio" / it->path().filename());
      }
  }
  std::array<std::vector<fs::path>, kCategoryCount> paths;
  paths[0] = {d / "packs"};
  paths[1] = {d / "voices"};
  paths[2] = {d / "recordings"};
  paths[3] = meeting_dirs;
  paths[4] = {d / "history.db", d / "history.db-wal", d / "history.db-shm", d / "history.db-journal"};
  paths[5] = {d / "learned_fixes.json"};
  if (folders->keep_dir) paths[5].push_back(*folders->keep_dir);
  paths[6] = {folders->log_dir};
  paths[7] = folders->cache_dirs;
  for (auto& p : list_app_prefixed_entries(folders->temp_dir)) paths[7].push_back(std::move(p));

  StorageReport r;
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    CategorySize c{static_cast<StorageCategory>(i), 0, 0};
    for (const auto& p : paths[i]) {
      auto [b, f] = dir_size(p);
      c.bytes += b;
      c.count += f;
    }
    if (c.category == StorageCategory::recordings) c.count = count_wav_files(d / "recordings");
    if (c.category == StorageCategory::meetings) c.count = meeting_dirs.size();
    r.total_bytes += c.bytes;
    r.categories.push_back(c);
  }
  if (ctx.settings) r.custom_words = ctx.settings->settings_from_store().custom_words.size();
  r.learned_fixes = ctx.words ? ctx.words->learned_fix_count() : 0;
  r.history_entries = history_rows(d / "history.db");
  if (folders->keep_dir) r.keep_path = folders->keep_dir->string();
  if (inputs.data_dir) {
    auto kf = read_keep_write_failure(*inputs.data_dir);
    r.keep_write_failure = join_present({kf.fixes ? std::optional(fmt::format("learned fixes: {}", *kf.fixes)) : std::nullopt,
                                         kf.words ? std::optional(fmt::format("custom words: {}", *kf.words)) : std::nullopt});
  }
  const auto wall = ctx.clock->wall_now().time_since_epoch();
  r.measured_at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  r.measure_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->now() - start).count()));
  return r;
}

Result<StorageReport> resources_storage(const ResourceContext& ctx, bool refresh) {
  if (!refresh)
    if (auto cached = ctx.cache->get()) return *cached;
  auto r = measure_storage(ctx);
  if (!r) return r;
  ctx.cache->put(*r);
  return r;
}

void invalidate_storage_cache(const ResourceContext& ctx) { ctx.cache->invalidate(); }

}  // namespace bf::history
