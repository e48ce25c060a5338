// Where the application keeps its data and its log. Portable mode: a marker file "portable"
// beside the executable whose text begins with "Brook Fen Portable Mode" puts everything in
// the folder "Data" beside it. Otherwise the per-user XDG folders:
//   data: $XDG_DATA_HOME/com.brookfen.app   (default ~/.local/share/com.brookfen.app)
//   log:  $XDG_STATE_HOME/com.brookfen.app/logs   (default ~/.local/state/com.brookfen.app/logs)
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.hpp"

namespace bf::app {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.brookfen.app";

// The path of the running executable (/proc/self/exe), absent when it cannot be read.
std::optional<fs::path> current_executable();

// One detection for the executable at `exe`: creates "Data" when missing and writes
// "[portable] data dir: <path>" to `err` when portable mode is on.
std::optional<fs::path> detect_portable_data_dir(const std::optional<fs::path>& exe, std::ostream& err);
// The same for the running executable, reporting on standard error.
std::optional<fs::path> detect_portable_data_dir();

// A value computed once, on the first request, by whichever thread asks first.
class PortableDataDir {
 public:
  using Detector = std::function<std::optional<fs::path>()>;
  explicit PortableDataDir(Detector detect) : detect_(std::move(detect)) {}
  const std::optional<fs::path>& get();
  // The value when the detection has completed, else nullptr; never starts it.
  const std::optional<fs::path>* settled() const;

 private:
  Detector detect_;
  std::once_flag once_;
  std::optional<fs::path> value_;
  std::atomic<bool> done_{false};
};

// The process-wide value for the running executable.
const std::optional<fs::path>& portable_data_dir();
bool is_portable();

// Reads an environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Per-user XDG folders for this application (not created).
Result<fs::path> user_data_dir(const EnvLookup& env = process_env);
Result<fs::path> user_log_dir(const EnvLookup& env = process_env);

// The data folder every subsystem uses: the portable folder when portable mode was settled
// on, otherwise the per-user one. Does not create it and does not start the detection.
Result<fs::path> app_data_dir(const EnvLookup& env = process_env);
// The log folder: "logs" in the portable folder, otherwise the per-user log folder.
Result<fs::path> app_log_dir(const EnvLookup& env = process_env);

// The same rules for a given portable value, for callers and tests that hold one.
Result<fs::path> data_dir_for(const std::optional<fs::path>& portable, const EnvLookup& env);
Result<fs::path> log_dir_for(const std::optional<fs::path>& portable, const EnvLookup& env);

}  // namespace bf::app
