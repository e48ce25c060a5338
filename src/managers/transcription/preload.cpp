// Pack preload: the dictation pack and the alternate-language pack kept warm at launch and
// after a settings change.
#include <algorithm>

#include "base/log.hpp"
#include "managers/transcription/language_packs.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/manager_state.hpp"
#include "managers/transcription/manager_util.hpp"

namespace bf::transcription {

TranscriptionManager::PacksToPreload TranscriptionManager::packs_to_preload() {
  auto st = s_->opts.settings->read();
  auto cands = language_packs::pack_candidates(*s_->opts.registry);
  PacksToPreload out;
  out.dictation =
      language_packs::resolve_model_for_language(cands, st.selected_model, st.selected_language, std::nullopt);
  auto it = st.bindings.find("transcribe_alt");
  if (it != st.bindings.end() && !trim(it->second.current_binding).empty()) {
    auto alt = language_packs::resolve_model_for_language(cands, st.selected_model, st.selected_language,
                                                          st.alt_input_language);
    if (alt != out.dictation) out.alternate = alt;
  }
  return out;
}

void TranscriptionManager::preload_pack(const std::string& id, std::string_view reason) {
  auto& clock = *s_->opts.clock;
  const auto releases = s_->kept_pack_releases.load();
  auto info = s_->opts.registry->get_model_info(id);
  if (!info) {
    log::info(kLogTarget, "pack preload ({}): {} skipped (unknown pack)", reason, id);
    return;
  }
  if (current_model() == id || kept_pack_id() == id) {
    log::info(kLogTarget, "pack preload ({}): {} already loaded", reason, id);
    return;
  }
  if (!info->is_downloaded) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "not downloaded");
    return;
  }
  auto st = s_->opts.settings->read();
  if (st.model_unload_timeout == settings::ModelUnloadTimeout::immediately) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "models unload immediately");
    return;
  }
  auto free = s_->opts.system->free_memory_bytes();
  std::uint64_t size = info->size_mb > (std::numeric_limits<std::uint64_t>::max() >> 20)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : info->size_mb << 20;
  std::uint64_t need = size > std::numeric_limits<std::uint64_t>::max() - (4ull << 30)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : size + (4ull << 30);
  if (!free || *free < need) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "not enough free memory to keep both");
    return;
  }
  auto path = model_files_ready(id);
  if (!path) {
    log::warn(kLogTarget, "pack preload ({}): {} failed ({})", reason, id, path.error().full());
    return;
  }
  {
    MutexLock g(s_->preload_mu);
    s_->preload_in_progress = id;
  }
  struct ClearPreload {
    State& s;
    const std::string& id;
    ~ClearPreload() {
      {
        MutexLock g(s.preload_mu);
        if (s.preload_in_progress == id) s.preload_in_progress.reset();
      }
      s.preload_cv.notify_all();
    }
  } clear_preload{*s_, id};
  log::info(kLogTarget, "pack preload ({}): {} loading", reason, id);
  auto t0 = clock.now();
  auto built = load_engine_for_model(id, *info, *path, std::nullopt, false);
  if (!built) {
    log::warn(kLogTarget, "pack preload ({}): {} failed ({})", reason, id, built.error().full());
    return;
  }
  auto ms = ms_since(clock, t0);
  bool guard = try_begin_loading();
  struct EndLoading {
    TranscriptionManager& m;
    bool held;
    ~EndLoading() {
      if (held) m.end_loading();
    }
  } end_loading_guard{*this, guard};
  auto current = current_model();
  if (s_->kept_pack_releases.load() != releases) {
    log::info(kLogTarget, "pack preload ({}): {} discarded ({}), loaded in {} ms", reason, id,
              "settings changed while it loaded", ms);
    return;
  }
  if (current && *current == id) {
    log::info(kLogTarget, "pack preload ({}): {} discarded ({}), loaded in {} ms", reason, id, "already in use", ms);
    return;
  }
  if (current || !guard) {
    std::optional<KeptPack> dropped;
    {
      MutexLock g(s_->kept_mu);
      dropped = std::move(s_->kept_pack);
      s_->kept_pack = KeptPack{id, std::move(*built)};
    }
    log::info(kLogTarget, "pack preload ({}): {} kept in memory, loaded in {} ms", reason, id, ms);
    return;
  }
  if (current_model()) {
    log::info(kLogTarget, "pack preload ({}): {} discarded (already in use), loaded in {} ms", reason, id, ms);
    return;
  }
  std::optional<LoadedEngine> replaced;  // freed with the lock released
  {
    MutexLock g(s_->engine_mu);
    replaced = std::move(s_->engine);
    s_->engine = std::move(*built);
  }
  replaced.reset();
  {
    MutexLock g(s_->model_mu);
    s_->loaded_model_id = id;
  }
  s_->last_activity.store(wall_ms());
  emit_state({"loading_completed", id, info->name, std::nullopt});
  log::info(kLogTarget, "pack preload ({}): {} loaded in {} ms", reason, id, ms);
}

void TranscriptionManager::preload_packs_at_launch() {
  s_->opts.clock->sleep_for(std::chrono::seconds(60));
  auto& sys = *s_->opts.system;
  if (auto why = launch_preload_skip_reason(sys.total_memory_bytes(), sys.on_battery())) {
    log::info(kLogTarget, "speech packs: launch preload skipped ({})", *why);
    return;
  }
  auto packs = packs_to_preload();
  preload_pack(packs.dictation, "launch");
  if (packs.alternate) preload_pack(*packs.alternate, "launch");
}

void TranscriptionManager::preload_packs_after_settings_change(std::string_view reason) {
  auto packs = packs_to_preload();
  if (packs.alternate) preload_pack(*packs.alternate, reason);
}

}  // namespace bf::transcription
