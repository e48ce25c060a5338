// A small core for command tests: a settings store in a temporary data folder, the
// application handle with a recording event sink, and a dispatcher over all built arms.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/events.hpp"
#include "base/recording_event_sink.hpp"
#include "commands/app_handle.hpp"
#include "fixtures/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "settings/store.hpp"

namespace bf::commands::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bf-commands-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points the desktop's data folder, where the keep folder lives, into `dir` for the rest of the
// process: a test's core must neither take the user's kept words at start nor write its own
// over them.
inline void own_desktop_data_folder(const fs::path& dir) { ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1); }

struct CoreFixture {
  TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  CommandParts parts;
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path());
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::vector<std::string> opened;

  CoreFixture() {
    app->events = events;
    app->hooks.app_data_dir = [d = dir.path()]() -> Result<fs::path> { return d; };
    app->hooks.shell_log_dir = [d = dir.path()]() -> Result<fs::path> { return d / "shell-logs"; };
    app->hooks.portable_data_dir = [] { return std::optional<fs::path>(); };
    app->hooks.open = [this](const std::string& target) -> Result<void> {
      opened.push_back(target);
      return {};
    };
    app->power_supply_dir = dir.path() / "power_supply";
    parts.app = app;
    parts.settings = store;
  }
};

}  // namespace bf::commands::testing
