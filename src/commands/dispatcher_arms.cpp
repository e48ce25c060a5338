// The arms that live in the dispatcher itself: is_laptop, open_log_dir,
// open_recordings_folder, choose_save_file, choose_folder and cancel_download (read_pause is with the read-aloud arms).
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::commands {

namespace fs = std::filesystem;

namespace {

// A laptop has a battery among the power supplies the kernel reports.
bool has_battery(const fs::path& power_supply_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(power_supply_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream type(it->path() / "type");
    std::string word;
    if (type >> word && word == "Battery") return true;
  }
  return false;
}

}  // namespace

Result<fs::path> log_dir_of(const AppHandle& app) {
  if (auto p = app.portable_data_dir()) return *p / "logs";
  return app.shell_log_dir();
}

void add_dispatcher_arms(Arms& arms) {
  (void)arms.add("is_laptop", [](Call& c) -> Answer {
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    return ok(has_battery((*app)->power_supply_dir));
  });
  (void)arms.add("open_log_dir", [](Call& c) -> Answer {
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    auto dir = log_dir_of(**app);
    if (!dir) return err(fmt::format("Failed to get log directory: {}", dir.error().full()));
    if (auto r = (*app)->open(dir->string()); !r)
      return err(fmt::format("Failed to open log directory: {}", r.error().full()));
    return ok();
  });
  (void)arms.add("open_recordings_folder", [](Call& c) -> Answer {
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    auto dir = (*app)->app_data_dir();
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error().full()));
    if (auto r = (*app)->open((*dir / "recordings").string()); !r)
      return err(fmt::format("Failed to open recordings folder: {}", r.error().full()));
    return ok();
  });
  // The desktop's chooser answers the path the user picked, or null when cancelled; only a
  // plain file name is offered as the first name.
  (void)arms.add("choose_save_file", [](Call& c) -> Answer {
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    auto* chooser = (*app)->file_chooser();
    if (!chooser) return err(std::string("This desktop offers no file chooser"));
    std::string name = c.args().get<std::string>("suggestedName");
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name.find('\0') != std::string::npos)
      name.clear();
    auto picked = chooser->pick_save_file(c.args().get<std::string>("title"), name);
    if (!picked) return err(fmt::format("The file chooser failed: {}", picked.error().full()));
    if (!*picked) return ok(nullptr);
    return ok((*picked)->string());
  });
  (void)arms.add("choose_folder", [](Call& c) -> Answer {
    auto app = c.need(c.parts().app, "app");
    if (!app) return err(app.error());
    auto* chooser = (*app)->file_chooser();
    if (!chooser) return err(std::string("This desktop offers no folder chooser"));
    auto picked = chooser->pick_folder(c.args().get<std::string>("title"));
    if (!picked) return err(fmt::format("The folder chooser failed: {}", picked.error().full()));
    if (!*picked) return ok(nullptr);
    return ok((*picked)->string());
  });
  (void)arms.add("cancel_download", [](Call& c) -> Answer {
    auto mm = c.need(c.parts().models, "modelManager");
    if (!mm) return err(mm.error());
    (*mm)->cancel_download(c.args().get<std::string>("modelId"));
    return ok();
  });
}

}  // namespace bf::commands
