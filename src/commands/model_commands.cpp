// The model commands: the list and details, selection, the loaded model, rescans, downloads
// and deletion, over the model registry and the transcription manager.
#include <condition_variable>

#include "base/log.hpp"
#include "commands/app_handle.hpp"
#include "commands/arm_support.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/models/selection.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::commands {

namespace {

constexpr std::string_view kModelsTarget = "brook_fen_lib::commands::models";

using models::ModelManager;
using transcription::TranscriptionManager;

// Selection loads through the transcription manager.
class LoadHost final : public models::ModelLoadHost {
 public:
  explicit LoadHost(TranscriptionManager m) : m_(std::move(m)) {}
  bool try_begin_loading() override { return m_.try_begin_loading(); }
  void end_loading() override { m_.end_loading(); }
  Result<void> load_model(const std::string& id) override { return m_.load_model(id); }

 private:
  TranscriptionManager m_;
};

// Waits until the download of `id` has let go of its files (its driver has ended).
void wait_for_download_end(const ModelManager& mm, const TranscriptionManager& tm, const std::string& id) {
  auto& clock = tm.clock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  const auto t0 = clock.now();
  while (mm.is_download_active(id) && clock.now() - t0 < std::chrono::seconds(60))
    clock.wait_for(l, cv, std::chrono::milliseconds(10), [] { return false; });
}

}  // namespace

// The deletion command: the id must name a model before anything changes; a running download
// of it is cancelled and waited for (it would otherwise write the file again); the selection
// and the engine let go of it; then the registry removes its files, and the tray is asked to
// follow the disk whether or not that worked (the unload's own refresh came before the files
// went, and would leave the deleted model in its menu).
Answer delete_model_command(const ModelManager& mm, TranscriptionManager& tm, const settings::SettingsStore& store,
                            const std::string& id, const std::function<void()>& request_tray_sync) {
  if (!mm.get_model_info(id)) return err(fmt::format("Model not found: {}", id));
  if (mm.is_download_active(id)) {
    log::info(kModelsTarget, "delete_model: cancelling the running download of {}", id);
    mm.cancel_download(id);
    wait_for_download_end(mm, tm, id);
  }
  if (store.settings_from_store().selected_model == id) {
    tm.unload_model();
    auto r = store.update_settings([&](settings::AppSettings& s) {
      if (s.selected_model == id) s.selected_model.clear();
    });
    if (!r) return err(r.error().full());
  }
  tm.prepare_pack_deletion(id);
  auto r = mm.delete_model(id);
  if (request_tray_sync) request_tray_sync();
  if (!r) return err(r.error().full());
  return ok();
}

void add_model_arms(Arms& arms) {
  auto mm_of = [](Call& c) { return c.need(c.parts().models, "modelManager"); };
  auto tm_of = [](Call& c) { return c.need(c.parts().transcription, "transcriptionManager"); };

  (void)arms.add("get_available_models", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    return answer((*mm)->get_available_models());
  });
  (void)arms.add("get_model_info", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    return answer((*mm)->get_model_info(c.args().get<std::string>("modelId")));
  });
  (void)arms.add("download_model", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    auto r = (*mm)->download_model(c.args().get<std::string>("modelId"));
    if (!r) return err(r.error().full());
    return ok();
  });
  (void)arms.add("delete_model", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    auto tm = tm_of(c);
    auto store = c.need(c.parts().settings, "settings");
    if (!mm) return err(mm.error());
    if (!tm) return err(tm.error());
    if (!store) return err(store.error());
    std::function<void()> tray_sync;
    if (auto app = c.parts().app; app && app->tray())
      tray_sync = [app] { app->tray()->request_tray_sync(); };
    return delete_model_command(**mm, **tm, **store, c.args().get<std::string>("modelId"), tray_sync);
  });
  (void)arms.add("set_active_model", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    auto tm = tm_of(c);
    if (!mm) return err(mm.error());
    if (!tm) return err(tm.error());
    LoadHost host(**tm);
    auto r = models::select_model(**mm, host, c.args().get<std::string>("modelId"));
    if (!r) return err(r.error().full());
    return ok();
  });
  (void)arms.add("get_current_model", [](Call& c) -> Answer {
    auto store = c.need(c.parts().settings, "settings");
    if (!store) return err(store.error());
    return ok((*store)->settings_from_store().selected_model);
  });
  (void)arms.add("get_transcription_model_status", [=](Call& c) -> Answer {
    auto tm = tm_of(c);
    if (!tm) return err(tm.error());
    return answer((*tm)->current_model());
  });
  // True whenever nothing is loaded: not a loading flag (get_model_load_status tells both).
  (void)arms.add("is_model_loading", [=](Call& c) -> Answer {
    auto tm = tm_of(c);
    if (!tm) return err(tm.error());
    return ok(!(*tm)->current_model().has_value());
  });
  // The catalog models that can be fetched here: a verified source (one carrying a digest)
  // is known for them. The others are listed, but offering their download would only fail.
  (void)arms.add("get_downloadable_models", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    std::vector<std::string> ids;
    for (const auto& m : (*mm)->get_available_models())
      if (!m.is_custom && m.source.is_hugging_face() && (*mm)->catalog().verified_source(m.id)) ids.push_back(m.id);
    return ok(ids);
  });
  // The folder the registry reads model files from (custom models are put there by hand).
  (void)arms.add("get_models_dir_path", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    return ok((*mm)->models_dir().string());
  });
  // A model file the user picks in the desktop's chooser is copied into the models folder
  // (never over a file there) and the folder rescanned; the answer is the new model's id, or
  // null when the chooser was cancelled.
  (void)arms.add("add_model_file", [=](Call& c) -> Answer {
    namespace fs = std::filesystem;
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    auto* chooser = (*app)->file_chooser();
    if (!chooser) return err(std::string("This desktop offers no file chooser"));
    auto picked = chooser->pick_file("Add a model file");
    if (!picked) return err(fmt::format("The file chooser failed: {}", picked.error().full()));
    if (!*picked) return ok(nullptr);
    const fs::path from = **picked;
    const std::string name = from.filename().string();
    if (!name.ends_with(".gguf") && !name.ends_with(".bin"))
      return err(fmt::format("{} is not a model file: Brook Fen reads .gguf and .bin files", name));
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) return err(fmt::format("{} cannot be read", name));
    const fs::path dir = (*mm)->models_dir();
    fs::create_directories(dir, ec);
    const fs::path to = dir / name;
    if (fs::exists(to, ec)) return err(fmt::format("A model file named {} is already in the models folder", name));
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
      fs::remove(to, ec);
      return err(fmt::format("{} could not be copied into the models folder", name));
    }
    (*mm)->rescan_models();
    for (const auto& m : (*mm)->get_available_models())
      if (m.filename == name) return ok(m.id);
    fs::remove(to, ec);
    (*mm)->rescan_models();
    return err(fmt::format("{} is not a model Brook Fen can use", name));
  });
  (void)arms.add("open_models_folder", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    std::error_code ec;
    std::filesystem::create_directories((*mm)->models_dir(), ec);
    if (ec) return err(fmt::format("Failed to create the models folder: {}", ec.message()));
    if (auto r = (*app)->open((*mm)->models_dir().string()); !r)
      return err(fmt::format("Failed to open the models folder: {}", r.error().full()));
    return ok();
  });
  (void)arms.add("rescan_local_models", [=](Call& c) -> Answer {
    auto mm = mm_of(c);
    if (!mm) return err(mm.error());
    (*mm)->rescan_models();
    return ok();
  });
  (void)arms.add("set_model_unload_timeout", [](Call& c) -> Answer {
    auto store = c.need(c.parts().settings, "settings");
    if (!store) return err(store.error());
    auto t = c.args().get<settings::ModelUnloadTimeout>("timeout");
    return change_settings(**store, [&](settings::AppSettings& s) { s.model_unload_timeout = t; });
  });
  (void)arms.add("get_model_load_status", [=](Call& c) -> Answer {
    auto tm = tm_of(c);
    if (!tm) return err(tm.error());
    types::ModelLoadStatus st;
    st.is_loaded = (*tm)->has_ready_engine();
    st.current_model = (*tm)->current_model();
    return answer(st);
  });
  (void)arms.add("unload_model_manually", [=](Call& c) -> Answer {
    auto tm = tm_of(c);
    if (!tm) return err(tm.error());
    (*tm)->unload_model();
    return ok();
  });
}

}  // namespace bf::commands
