#include "managers/models/selection.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "managers/models/engine_names.hpp"

namespace bf::models {

Result<void> select_model(const ModelManager& models, ModelLoadHost& host, const std::string& requested_id) {
  if (!host.try_begin_loading()) return fail("Model load already in progress");
  struct Guard {
    ModelLoadHost& host;
    ~Guard() { host.end_loading(); }
  } guard{host};

  SettingsAccess& settings = models.settings();
  const std::string language = settings.read().selected_language;
  std::string chosen = requested_id;
  if (models.rules().pick) chosen = models.rules().pick(models.get_available_models(), requested_id, language);
  if (chosen.empty()) chosen = requested_id;
  if (chosen != requested_id)
    log::info("brook_fen_lib::language_packs", "language repair: {} \u2192 {} for {} (pick)", requested_id,
              chosen, language);

  auto info = models.get_model_info(chosen);
  if (!info) return fail(fmt::format("Model not found: {}", chosen));
  if (!info->is_downloaded) return fail(fmt::format("Model not downloaded: {}", chosen));

  std::string previous_model;
  bool previous_onboarding = false;
  std::string unload_timeout;
  settings.update([&](ModelSettings& s) {
    previous_model = s.selected_model;
    previous_onboarding = s.onboarding_completed;
    unload_timeout = s.model_unload_timeout;
    s.selected_model = chosen;
    s.onboarding_completed = true;
  });

  if (unload_timeout == "immediately") {
    nlohmann::ordered_json payload;
    payload["event_type"] = "selection_changed";
    payload["model_id"] = chosen;
    payload["model_name"] = info->name;
    payload["error"] = nullptr;
    models.events().emit("model-state-changed", payload);
    log::info("brook_fen_lib::commands::models",
              "Model selection changed to {} (not loading \u2014 unload set to Immediately).", chosen);
    return {};
  }

  auto loaded = host.load_model(chosen);
  if (loaded) return {};
  settings.update([&](ModelSettings& s) {
    s.selected_model = previous_model;
    s.onboarding_completed = previous_onboarding;
  });
  return fail(mask_engine_names(loaded.error().message()));
}

}  // namespace bf::models
