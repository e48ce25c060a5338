#include "app/headless_runs/adapters.hpp"

#include "base/log.hpp"
#include "managers/transcription/language_packs.hpp"

namespace bf::headless {

namespace lp = transcription::language_packs;

void StoreSettingsPort::update(const std::function<void(settings::AppSettings&)>& change) {
  if (auto r = store_->update_settings(change); !r)
    log::error("brook_fen_lib::settings", "failed to store settings: {}", r.error().full());
}

std::vector<std::string> ModelManagerRegistry::primary_languages(std::string_view id) {
  auto m = m_.get_model_info(id);
  return m ? m->primary_languages : std::vector<std::string>{};
}

namespace {
std::vector<lp::PackCandidate> candidates_of(const std::vector<models::ModelInfo>& models) {
  std::vector<lp::PackCandidate> out;
  for (const auto& m : models)
    out.push_back({m.id, m.supported_languages, m.primary_languages, m.size_mb, m.accuracy_score, m.speed_score,
                   m.is_downloaded});
  return out;
}
}  // namespace

models::PackRules pack_rules() {
  models::PackRules r;
  r.pick = [](const std::vector<models::ModelInfo>& models, const std::string& requested, const std::string& lang) {
    return lp::into_model_id(lp::pick_pack_for_language(candidates_of(models), requested, lang), requested);
  };
  r.covers = [](const std::vector<models::ModelInfo>&, const models::ModelInfo& m, const std::string& lang) {
    return lp::pack_supports_language(
        {m.id, m.supported_languages, m.primary_languages, m.size_mb, m.accuracy_score, m.speed_score, m.is_downloaded},
        lang);
  };
  return r;
}

}  // namespace bf::headless
