#include "app/app_handle_wiring.hpp"

#include "updates/updates.hpp"
#include "app/core/windowed.hpp"
#include "app/start/data_dir.hpp"
#include "base/log.hpp"
#include "ui/overlay.hpp"

namespace bf::app {

namespace {

// The desktop's chooser; none when the user cancels.
Result<std::optional<fs::path>> pick_path(platform::shell::Shell& sh, platform::shell::DialogRequest::Kind kind,
                                          const std::string& title, const std::string& suggested_name) {
  platform::shell::DialogRequest req;
  req.kind = kind;
  req.title = title;
  req.suggested_name = suggested_name;
  auto picked = sh.show_dialog(req);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(**picked));
}

class ShellFileChooser final : public commands::FileChooser {
 public:
  explicit ShellFileChooser(std::shared_ptr<platform::shell::Shell> sh) : sh_(std::move(sh)) {}
  Result<std::optional<fs::path>> pick_file(const std::string& title) override {
    return pick_path(*sh_, platform::shell::DialogRequest::Kind::pick_file, title, {});
  }
  Result<std::optional<fs::path>> pick_save_file(const std::string& title, const std::string& suggested_name) override {
    return pick_path(*sh_, platform::shell::DialogRequest::Kind::save_file, title, suggested_name);
  }
  Result<std::optional<fs::path>> pick_folder(const std::string& title) override {
    return pick_path(*sh_, platform::shell::DialogRequest::Kind::pick_folder, title, {});
  }

 private:
  std::shared_ptr<platform::shell::Shell> sh_;
};

class CoreTray final : public commands::TrayControl {
 public:
  explicit CoreTray(std::shared_ptr<ui::TraySync> tray) : tray_(std::move(tray)) {}
  void request_tray_sync() override { tray_->request_sync(); }
  void set_tray_visibility(bool visible) override {
    if (tray_->icon_exists()) tray_->set_visibility(visible);
    else log::info(kAppTarget, "no tray icon on this desktop; show_tray_icon is only stored");
  }

 private:
  std::shared_ptr<ui::TraySync> tray_;
};

// Where the overlay sits follows the setting at once when the overlay window exists.
class CoreOverlayPlacement final : public commands::OverlayPlacement {
 public:
  CoreOverlayPlacement(std::shared_ptr<platform::shell::Shell> sh, std::shared_ptr<ui::OverlayPlacer> placer,
                       std::shared_ptr<settings::SettingsStore> store)
      : sh_(std::move(sh)), placer_(std::move(placer)), store_(std::move(store)) {}
  void update_overlay_position() override {
    (void)sh_->run_on_main([sh = sh_, placer = placer_, store = store_] {
      if (!sh->has_window(ui::kOverlayLabel)) return;
      const auto position = store->settings_from_store().overlay_position;
      const auto size = ui::overlay_size_for("recording");
      if (auto p = placer->position_on_monitor(position, size.width, size.height))
        (void)sh->set_position(ui::kOverlayLabel, *p);
      sh->emit("overlay-side", position == settings::OverlayPosition::top ? "top" : "bottom");
    });
  }

 private:
  std::shared_ptr<platform::shell::Shell> sh_;
  std::shared_ptr<ui::OverlayPlacer> placer_;
  std::shared_ptr<settings::SettingsStore> store_;
};

class CoreMediaListen final : public commands::MediaListen {
 public:
  explicit CoreMediaListen(std::shared_ptr<dictation::MediaControl> media) : media_(std::move(media)) {}
  void request_media_listen() override { media_->request_listen_permission(); }
  std::optional<bool> test_media_listen() override { return media_->output_is_playing(); }

 private:
  std::shared_ptr<dictation::MediaControl> media_;
};

class CoreAppHandle final : public commands::AppHandle {
 public:
  explicit CoreAppHandle(CoreState& st)
      : core_(&st),
        sh_(st.shell),
        data_dir_(st.deps.data_dir),
        login_item_(st.deps.login_item),
        cancel_(app::cancel_current_operation(st)),
        chooser_(std::make_unique<ShellFileChooser>(st.shell)) {
    events = st.events;
    resource_dir = st.deps.resource_dir;
    if (st.deps.power_supply_dir) power_supply_dir = *st.deps.power_supply_dir;
    if (st.tray) tray_ = std::make_unique<CoreTray>(st.tray);
    if (st.placer) overlay_ = std::make_unique<CoreOverlayPlacement>(st.shell, st.placer, st.store);
    if (st.media) media_ = std::make_unique<CoreMediaListen>(st.media);
  }

  Result<fs::path> app_data_dir() const override { return data_dir_; }
  Result<fs::path> shell_log_dir() const override { return app_log_dir(); }
  std::optional<fs::path> portable_data_dir() const override { return app::portable_data_dir(); }
  Result<void> open(const std::string& target) const override { return sh_->open_url(target); }
  bool update_checks_locked() const override { return updates::update_checks_locked(); }
  void show_main_window() const override { app::show_main_window(*core_); }
  bool cancel_current_operation() const override {
    cancel_();
    return true;
  }
  std::vector<std::string> take_recovery_notices() const override { return app::take_recovery_notices(*core_); }
  Result<void> apply_window_theme(settings::Theme theme) const override {
    auto choice = theme == settings::Theme::light  ? platform::shell::ThemeChoice::light
                  : theme == settings::Theme::dark ? platform::shell::ThemeChoice::dark
                                                   : platform::shell::ThemeChoice::system;
    return sh_->run_on_main([sh = sh_, choice] {
      if (sh->has_window(kMainLabel)) (void)sh->set_theme(kMainLabel, choice);
    });
  }
  Result<void> apply_autostart(bool enabled) const override {
    return apply_autostart_setting(login_item_.get(), enabled);
  }

  commands::FileChooser* file_chooser() const override { return chooser_.get(); }
  commands::TrayControl* tray() const override { return tray_.get(); }
  commands::OverlayPlacement* overlay_placement() const override { return overlay_.get(); }
  commands::MediaListen* media_listen() const override { return media_.get(); }

 private:
  CoreState* core_;
  std::shared_ptr<platform::shell::Shell> sh_;
  Result<fs::path> data_dir_;
  std::shared_ptr<platform::shell::LoginItem> login_item_;
  std::function<void()> cancel_;
  std::unique_ptr<commands::FileChooser> chooser_;
  std::unique_ptr<commands::TrayControl> tray_;
  std::unique_ptr<commands::OverlayPlacement> overlay_;
  std::unique_ptr<commands::MediaListen> media_;
};

}  // namespace

std::shared_ptr<commands::AppHandle> make_app_handle(CoreState& state) { return std::make_shared<CoreAppHandle>(state); }

}  // namespace bf::app
