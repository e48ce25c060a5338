// updates_check and updates_install: the signed feed through the updater, the check's time in
// the settings, the download's progress as "update-progress".
#include <chrono>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "updates/updates.hpp"

namespace bf::commands {

namespace {

constexpr std::string_view kLocked = "Update checks are disabled by system configuration (BF_DISABLE_UPDATER)";

// The configuration a test registered, else the build's own.
updates::UpdaterConfig config_of(Call& c) {
  if (auto cfg = c.parts().updater) return *cfg;
  return updates::build_config(std::string(settings::kAppVersion));
}

}  // namespace

void add_update_arms(Arms& arms) {
  (void)arms.add("updates_check", [](Call& c) -> Answer {
    // The installation's lock holds for the command itself, not only for its triggers.
    if (updates::update_checks_locked()) return err(std::string(kLocked));
    auto store = c.need(c.parts().settings, "settings");
    if (!store) return err(store.error());
    auto u = updates::Updater::build(config_of(c));
    if (!u) return err(u.error().full());
    auto found = u->check();
    if (!found) return err(found.error().full());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (auto w = (*store)->update_settings([&](settings::AppSettings& s) { s.last_update_check = std::to_string(now.count()); }); !w)
      log::error(updates::kLogTarget, "updates: the check's time was not saved: {}", w.error().full());
    if (auto app = c.parts().app) app->emit("settings-changed", {{"setting", "last_update_check"}});
    updates::UpdateInfo info;
    if (*found) info = {true, (*found)->version, (*found)->notes, (*found)->date};
    return ok(updates::to_json(info));
  });
  (void)arms.add("updates_install", [](Call& c) -> Answer {
    auto app = c.parts().app;
    if (app && app->portable_data_dir()) return err(std::string(updates::kPortableManual));
    if (updates::update_checks_locked()) return err(std::string(kLocked));
    auto u = updates::Updater::build(config_of(c));
    if (!u) return err(u.error().full());
    auto found = u->check();
    if (!found) return err(found.error().full());
    if (!*found) return err(std::string(updates::kNone));
    log::info(updates::kLogTarget, "updates: installing {}", (*found)->version);
    auto r = u->install(**found, [app](const updates::UpdateProgress& p) {
      if (app) app->emit("update-progress", updates::to_json(p));
    });
    if (!r) {
      log::warn(updates::kLogTarget, "updates: install failed: {}", r.error().full());
      return err(r.error().full());
    }
    return ok();
  });
}

}  // namespace bf::commands
