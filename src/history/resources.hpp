// The storage page: what each kind of kept data takes on disk (the report, kept in memory
// so the page can show the last one at once), clearing one kind or everything the app
// keeps about the person, live use of processor and memory, and opening the keep and
// meeting folders. The folders come from a ResourceContext that the app fills: on Linux
// the XDG data, state (logs) and cache folders stand where the Library folders are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/history_manager.hpp"

namespace bf::settings {
class SettingsStore;
}

namespace bf::history {

inline constexpr std::string_view kResourcesTarget = "brook_fen_lib::resources";

enum class StorageCategory : std::uint8_t { packs, voices, recordings, meetings, history, words, logs, cache };
inline constexpr std::size_t kCategoryCount = 8;
std::string_view wire_name(StorageCategory c);  // "packs", ...
std::string_view log_name(StorageCategory c);   // "Packs", ...
// Exactly the eight wire names; anything else is the unknown-variant error listing them.
Result<StorageCategory> parse_storage_category(std::string_view wire);

struct CategorySize {
  StorageCategory category = StorageCategory::packs;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
};

struct StorageReport {
  std::uint64_t total_bytes = 0;
  std::vector<CategorySize> categories;
  std::uint64_t history_entries = 0;
  std::uint64_t custom_words = 0;
  std::uint64_t learned_fixes = 0;
  std::optional<std::string> keep_path;
  std::optional<std::string> keep_write_failure;
  std::int64_t measured_at = 0;
  std::uint64_t measure_ms = 0;
};
nlohmann::ordered_json to_json(const StorageReport& r);

struct ResourceFolders {
  fs::path data_dir;
  fs::path log_dir;
  std::vector<fs::path> cache_dirs;
  std::optional<fs::path> keep_dir;
  std::optional<fs::path> temp_dir;
};

// What the desktop gives the folder resolution, read afresh on every call.
struct FolderInputs {
  Result<fs::path> data_dir = fail("no data folder");
  std::optional<fs::path> portable_dir;     // set in portable mode
  std::optional<fs::path> shell_log_dir;    // the app's log folder, if the desktop names one
  std::optional<fs::path> shell_cache_dir;  // the app's cache folder, if the desktop names one
  std::optional<fs::path> keep_dir;
  std::optional<std::string> tmpdir_env;    // TMPDIR
};
Result<ResourceFolders> resources_folder_path(const FolderInputs& in);
// $XDG_CACHE_HOME/<app id>, else ~/.cache/<app id>; nothing without either.
std::optional<fs::path> xdg_cache_dir(std::string_view app_id);

// The reasons the kept copies are out of date, from "keep-write-failed.json".
struct KeepWriteFailure {
  std::optional<std::string> fixes;
  std::optional<std::string> words;
};
KeepWriteFailure read_keep_write_failure(const fs::path& data_dir);

// (bytes, files) below a path; links are never followed or counted.
std::pair<std::uint64_t, std::uint64_t> dir_size(const fs::path& path);

class StorageReportCache {
 public:
  std::optional<StorageReport> get() const;
  void put(StorageReport r);
  void invalidate();

 private:
  mutable std::mutex mu_;
  std::optional<StorageReport> report_;
};

// One process sample of the live-usage figures.
struct ProcessSample {
  std::optional<std::uint64_t> resident_bytes;
  std::vector<std::int32_t> pids;
  Clock::time_point taken_at{};
  std::map<std::int32_t, std::uint64_t> cpu_time_ns;
  std::optional<std::map<std::int32_t, std::uint64_t>> gpu_time_ns;
};

// Where a process sample comes from: /proc on Linux; tests give their own.
struct ProcessSource {
  virtual ~ProcessSource() = default;
  virtual std::vector<std::int32_t> list_process_tree() = 0;
  // (cpu time in ns, resident bytes) of one process, nothing when it does not answer.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> process_times(std::int32_t pid) = 0;
  virtual std::optional<std::map<std::int32_t, std::uint64_t>> read_gpu_times(const std::vector<std::int32_t>& pids) = 0;
  virtual std::uint32_t logical_cores() = 0;
};
std::shared_ptr<ProcessSource> proc_process_source();

// The application's folders and the desktop's opener.
class AppFolders {
 public:
  virtual ~AppFolders() = default;
  virtual FolderInputs folders() = 0;
  // Opens a folder with the desktop's default application.
  virtual Result<void> open_path(const std::string& path) = 0;
};

// The learned fixes and custom words held in memory.
class LearnedWords {
 public:
  virtual ~LearnedWords() = default;
  virtual std::uint64_t learned_fix_count() = 0;
  // Empties the learned fixes and custom words everywhere (keep::remove_all); the failure's text.
  virtual std::optional<std::string> remove_words() = 0;
};

struct ResourceContext {
  std::shared_ptr<AppFolders> folders = nullptr;  // null: no data folder, no opener
  std::shared_ptr<const settings::SettingsStore> settings = nullptr;
  std::optional<HistoryManager> history = std::nullopt;
  std::shared_ptr<LearnedWords> words = nullptr;  // null when that state is not managed
  std::shared_ptr<std::atomic<bool>> noise_reduction = nullptr;
  std::shared_ptr<Clock> clock = Clock::system();
  std::shared_ptr<StorageReportCache> cache = std::make_shared<StorageReportCache>();
  std::shared_ptr<ProcessSource> processes = nullptr;  // null: /proc
  struct Live {
    std::mutex mu;
    std::optional<ProcessSample> previous;
  };
  std::shared_ptr<Live> live = std::make_shared<Live>();
};

Result<StorageReport> measure_storage(const ResourceContext& ctx);
// The cached report unless `refresh`; otherwise (or with none cached) a new measurement,
// which replaces the cache.
Result<StorageReport> resources_storage(const ResourceContext& ctx, bool refresh);
void invalidate_storage_cache(const ResourceContext& ctx);

// Clears one category; nothing or the failure text.
std::optional<std::string> remove_storage_category(const ResourceContext& ctx, StorageCategory category);
std::optional<std::string> remove_everything(const ResourceContext& ctx, bool include_recordings);
// The commands: run the removal, empty the report cache, log the outcome.
Result<void> resources_remove(const ResourceContext& ctx, StorageCategory category);
Result<void> resources_remove_everything(const ResourceContext& ctx, bool include_recordings);

struct LiveUsage {
  std::uint32_t processes = 0;
  std::uint32_t logical_cores = 1;
  std::optional<double> cpu_percent;
  std::optional<double> cpu_cores;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<double> gpu_percent;
};
nlohmann::ordered_json to_json(const LiveUsage& u);

ProcessSample sample_live_usage(ProcessSource& source, const Clock& clock);
std::uint64_t sum_time_deltas(const std::map<std::int32_t, std::uint64_t>& earlier,
                              const std::map<std::int32_t, std::uint64_t>& later, const std::vector<std::int32_t>& pids);
LiveUsage resources_live_usage(const ResourceContext& ctx);

// GPU time per client from DRM fdinfo text ("drm-client-id", "drm-engine-*: <n> ns").
// Clients seen twice (one file opened by several descriptors) count once.
std::uint64_t drm_engine_ns(std::string_view fdinfo, std::optional<std::uint64_t>& client_id);

enum class ResourcesFolder { keep, meetings };
Result<ResourcesFolder> parse_resources_folder(std::string_view wire);
Result<void> resources_open_folder(const ResourceContext& ctx, ResourcesFolder folder);

}  // namespace bf::history
