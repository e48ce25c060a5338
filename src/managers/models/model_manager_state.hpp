// The shared state behind every ModelManager handle (internal to the library).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "managers/models/model_manager.hpp"

namespace bf::models {

struct ActiveDownloads {
  std::mutex mu;
  std::map<std::string, CancelToken> tokens;
};

struct ExtractingModels {
  std::mutex mu;
  std::set<std::string> ids;
};

struct ModelManager::State {
  fs::path models_dir;
  std::shared_ptr<SettingsAccess> settings;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const Catalog> catalog;
  PackRules rules;
  std::string hub_base_url;
  std::optional<std::optional<std::uint64_t>> memory_override;
  DownloadLimits limits;

  mutable std::mutex registry_mu;
  ModelMap models;
  mutable std::mutex refresh_mu;
  std::shared_ptr<ActiveDownloads> active = std::make_shared<ActiveDownloads>();
  std::shared_ptr<ExtractingModels> extracting = std::make_shared<ExtractingModels>();
  std::shared_ptr<std::atomic<bool>> rescan_in_progress = std::make_shared<std::atomic<bool>>(false);

  std::optional<std::uint64_t> memory() const;
  std::optional<fs::path> path_in_models_dir(const std::string& filename) const;
};

}  // namespace bf::models
