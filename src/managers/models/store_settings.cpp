#include "managers/models/store_settings.hpp"

#include "base/log.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {

ModelSettings model_settings_of(const settings::AppSettings& s) {
  ModelSettings m;
  m.selected_model = s.selected_model;
  m.selected_language = s.selected_language;
  m.onboarding_completed = s.onboarding_completed;
  m.model_unload_timeout = std::string(settings::to_wire(s.model_unload_timeout));
  return m;
}

ModelSettings StoreSettingsAccess::read() { return model_settings_of(store_->settings_from_store()); }

void StoreSettingsAccess::update(const std::function<void(ModelSettings&)>& change) {
  auto r = store_->update_settings([&](settings::AppSettings& s) {
    ModelSettings m = model_settings_of(s);
    change(m);
    s.selected_model = m.selected_model;
    s.selected_language = m.selected_language;
    s.onboarding_completed = m.onboarding_completed;
    if (auto t = settings::from_variant_name<settings::ModelUnloadTimeout>(m.model_unload_timeout))
      s.model_unload_timeout = *t;
  });
  if (!r) log::warn(kLogTarget, "Failed to write settings: {}", r.error().full());
}

}  // namespace bf::models
