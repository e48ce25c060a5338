// What the main window keeps between runs: its last normal size, whether it was maximised,
// and whether the user was told that closing it leaves the app running in the tray. A small
// file of its own beside the settings; a missing or unreadable one means the defaults.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "platform/shell/shell.hpp"

namespace bf::app {

inline constexpr std::string_view kWindowStateFileName = "window-state.json";

struct MainWindowState {
  std::optional<platform::shell::LogicalSize> size;  // the last normal (not maximised) size
  bool maximized = false;
  bool tray_notice_shown = false;
  bool operator==(const MainWindowState&) const = default;
};

// Fields that are missing, of the wrong kind or out of range read as their defaults.
MainWindowState read_main_window_state(const std::filesystem::path& file);
Result<void> write_main_window_state(const std::filesystem::path& file, const MainWindowState& state);

// `wanted` no smaller than `min` and no larger than the largest monitor's work area (in
// logical points); the minimum wins over a monitor smaller than it.
platform::shell::LogicalSize fit_main_window_size(platform::shell::LogicalSize wanted, platform::shell::LogicalSize min,
                                                  const std::vector<platform::shell::Monitor>& monitors);

// The main window's state while the app runs. A burst of resizes is written once, a while
// after the last; flush() writes what is pending at once (at quit).
class MainWindowMemory {
 public:
  static constexpr Clock::duration kWriteDelay = std::chrono::milliseconds(800);

  MainWindowMemory(std::filesystem::path file, std::shared_ptr<Clock> clock);
  ~MainWindowMemory();

  MainWindowState state() const;
  void on_resized(platform::shell::LogicalSize size, bool maximized);
  void on_maximized(bool maximized);
  // True the first time ever (the answer is written at once), false after.
  bool take_tray_notice();
  void flush();

 private:
  void changed(std::unique_lock<std::mutex>& lock);
  void write_now(std::unique_lock<std::mutex>& lock);
  void run(std::stop_token stop);

  const std::filesystem::path file_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mutex write_mu_;
  MainWindowState state_;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
  Clock::time_point deadline_{};
  bool stopping_ = false;
  Worker writer_;
};

}  // namespace bf::app
