// "Show in the file manager": the desktop's file manager interface on the session bus
// (org.freedesktop.FileManager1 ShowItems), which opens the folder with the item selected.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace bf::platform::shell {

// Asks the file manager already running on the session bus (or on the bus at `address`) to
// show `path` selected. An error when none answers; the caller then opens the folder.
Result<void> show_in_file_manager(const std::filesystem::path& path, const std::optional<std::string>& address = std::nullopt);

}  // namespace bf::platform::shell
