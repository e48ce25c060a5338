// The registry's settings access over the settings store: reads the current record, and
// writes a change as one locked read-change-write of the whole record.
#pragma once

#include <memory>

#include "managers/models/settings_access.hpp"
#include "settings/store.hpp"

namespace bf::models {

class StoreSettingsAccess final : public SettingsAccess {
 public:
  explicit StoreSettingsAccess(std::shared_ptr<const settings::SettingsStore> store) : store_(std::move(store)) {}
  ModelSettings read() override;
  // A failed write is logged; the callers go on.
  void update(const std::function<void(ModelSettings&)>& change) override;

 private:
  std::shared_ptr<const settings::SettingsStore> store_;
};

ModelSettings model_settings_of(const settings::AppSettings& s);

}  // namespace bf::models
