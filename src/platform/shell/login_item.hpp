// Start at login through an XDG autostart entry: "<id>.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart without it). The statuses follow a service
// registry's: NotRegistered (no entry of ours), Enabled, RequiresApproval (our entry is there
// but the user turned it off in the desktop's settings: Hidden or
// X-GNOME-Autostart-enabled=false), NotFound (no program to start).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace bf::platform::shell {

enum class LoginItemStatus : std::uint8_t { not_registered = 0, enabled = 1, requires_approval = 2, not_found = 3 };

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() const = 0;
  virtual Result<void> register_item() = 0;
  virtual Result<void> unregister_item() = 0;
};

class XdgAutostart final : public LoginItem {
 public:
  // `folder`: the autostart folder; `program`: the executable the entry starts.
  XdgAutostart(std::filesystem::path folder, std::string id, std::string name, std::filesystem::path program);
  // The folder from the environment; none when neither XDG_CONFIG_HOME nor HOME is set.
  static std::optional<std::filesystem::path> default_folder();

  LoginItemStatus status() const override;
  Result<void> register_item() override;
  Result<void> unregister_item() override;
  std::filesystem::path entry_path() const { return folder_ / (id_ + ".desktop"); }

 private:
  std::filesystem::path folder_;
  std::string id_;
  std::string name_;
  std::filesystem::path program_;
};

}  // namespace bf::platform::shell
