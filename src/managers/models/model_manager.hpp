// The registry of speech models: every catalog pack, hand-placed catalog files and custom
// model files in the models folder ("packs" in the data directory). A ModelManager is a
// cheap handle; copies share one state. The registry is never stored: each start rebuilds
// it from the catalog and the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "managers/models/catalog.hpp"
#include "managers/models/gguf_header.hpp"
#include "managers/models/model_info.hpp"
#include "managers/models/settings_access.hpp"

namespace bf::models {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::managers::model";

using ModelMap = std::map<std::string, ModelInfo>;

struct DownloadState {
  std::uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

// Record building and derived properties.
std::vector<std::string> dedup_strings(const std::vector<std::string>& list);
std::string language_pack_label(const std::vector<std::string>& codes);
ModelInfo model_info_from_catalog(const CatalogEntry& entry, const QuantFile* quant, DownloadState state);
bool runs_here(std::uint64_t size_mb, std::optional<std::uint64_t> memory_bytes);
bool is_meeting_model(const Catalog& catalog, std::string_view id);
// Total physical memory, asked once per process; nothing when it cannot be told.
std::optional<std::uint64_t> system_memory_bytes();

// Custom model discovery.
std::string display_name_from_stem(std::string_view stem);
std::optional<std::string> gguf_display_name(const GgufHeaderInfo& info);
struct GgufCapabilities {
  std::vector<std::string> languages;
  bool streaming = false;
  bool translation = false;
  bool language_selection = false;
  bool language_detection = false;
};
GgufCapabilities capabilities_from_gguf(const GgufHeaderInfo& info);
// Adds catalog files placed by hand and custom ".gguf"/".bin" files found in `dir` to `map`;
// never changes or removes an entry.
Result<void> discover_custom_models(const Catalog& catalog, const fs::path& dir, ModelMap& map);

// A cancellation flag shared by copies; a dropped copy cancels nothing.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }
  bool same_as(const CancelToken& o) const { return flag_ == o.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The language rules of the transcription manager that the registry needs: which model a
// selection should use for a language, and whether a model covers a language.
struct PackRules {
  std::function<std::string(const std::vector<ModelInfo>& models, const std::string& requested,
                            const std::string& language)>
      pick;
  std::function<bool(const std::vector<ModelInfo>& models, const ModelInfo& model,
                     const std::string& language)>
      covers;
};

// Time limits of a transfer; tests shrink them or run them on a ManualClock.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds response_deadline{60'000};
  std::chrono::milliseconds stall_limit{60'000};
  std::chrono::milliseconds progress_interval{100};
};

struct ModelManagerOptions {
  fs::path data_dir;                          // the application data directory
  std::shared_ptr<SettingsAccess> settings;   // required
  std::shared_ptr<EventSink> events;          // null: events are dropped
  std::shared_ptr<Clock> clock;               // null: the system clock
  std::shared_ptr<const Catalog> catalog;     // null: the embedded catalog
  PackRules rules;                            // empty members: keep the request / cover all
  std::string hub_base_url = "https://huggingface.co";
  // Replaces the memory query (tests); unset asks the system once per process.
  std::optional<std::optional<std::uint64_t>> memory_bytes;
  DownloadLimits limits;
};

class ModelManager {
 public:
  // Builds the registry: creates the models folder, seeds the catalog packs, discovers
  // custom models, refreshes the download state and selects a model automatically.
  static Result<ModelManager> create(ModelManagerOptions options);

  // Copies of every entry, annotated, in list order.
  std::vector<ModelInfo> get_available_models() const;
  // A copy of one entry, annotated; exact id match.
  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // What a loaded engine reports it can do replaces the registry's guess for that model; the
  // languages (and whether they can be chosen) only when the engine names some. An unknown id
  // is ignored.
  void update_native_capabilities(std::string_view id, bool streaming, bool translation, bool language_detection,
                                  const std::vector<std::string>& languages) const;

  // Recomputes every entry's download state from the disk.
  void update_download_status() const;
  // Clears a selection that names no model; after onboarding selects a downloaded pack.
  void auto_select_model() const;
  // Discovery, refresh and selection again, then "models-updated". Single-flight.
  void rescan_models() const;

  // The model download command body: fetches a catalog pack's verified file into place.
  Result<void> download_model(const std::string& model_id) const;
  // Fires the running download's token, clears the flag, refreshes, "model-download-cancelled".
  void cancel_download(const std::string& model_id) const;
  // Removes a model's files (derived from its registry entry only) and updates the registry.
  Result<void> delete_model(const std::string& model_id) const;

  const fs::path& models_dir() const;
  // Where a model's file (or folder) lives: the models folder and the entry's own file name;
  // nothing for an unknown id or a name that would leave the folder.
  std::optional<fs::path> model_path(std::string_view id) const;
  const Catalog& catalog() const;
  SettingsAccess& settings() const;
  EventSink& events() const;
  const PackRules& rules() const;
  // True while a download of the model is registered.
  bool is_download_active(std::string_view model_id) const;

  struct State;

 private:
  explicit ModelManager(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ModelInfo annotate(ModelInfo m) const;
  std::shared_ptr<State> s_;
};

}  // namespace bf::models
