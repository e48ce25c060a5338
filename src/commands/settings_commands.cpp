// The shortcut, settings, clean-up, translator and keyboard commands belong to the shortcut
// subsystem, which is not built yet; they answer that they are not available. The one built
// here is the paste script's path, because a page must not be able to name any program.
#include "commands/arm_support.hpp"
#include "commands/external_script.hpp"

namespace bf::commands {

void add_settings_arms(Arms& arms) {
  (void)arms.add("change_external_script_path_setting", [](Call& c) -> Answer {
    auto store = c.need<settings::SettingsStore>("settings");
    if (!store) return err(store.error());
    auto path = c.args().get<std::optional<std::string>>("path");
    std::optional<std::string> value;
    if (path && !path->empty()) {
      auto checked = check_external_script_path(*path);
      if (!checked) return err(checked.error().full());
      value = checked->string();
    }
    return change_settings(**store, [&](settings::AppSettings& s) { s.external_script_path = value; });
  });
}

}  // namespace bf::commands
