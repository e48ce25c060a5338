// The auxiliary windows beside the main window and the overlay: the read-aloud player, its
// region picker, the meeting pill and the fix box. Here: their specs, capture exclusion, the
// move tracking that tells a user's drag from the program's own moves, and the pill's answer
// to a meeting check-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/thread.hpp"
#include "platform/shell/shell.hpp"
#include "ui/placement.hpp"

namespace bf::ui {

inline constexpr std::string_view kReadBarLabel = "read_bar";
inline constexpr std::string_view kReadRegionLabel = "read_region";
inline constexpr std::string_view kScribePillLabel = "scribe_pill";
inline constexpr std::string_view kFixBoxLabel = "fix_box";

// The hidden window as start-up builds it; `data_dir` is the portable "webview" folder.
platform::shell::WindowSpec read_bar_spec(std::optional<std::filesystem::path> data_dir);
platform::shell::WindowSpec read_region_spec(std::optional<std::filesystem::path> data_dir);
platform::shell::WindowSpec scribe_pill_spec(std::optional<std::filesystem::path> data_dir);
platform::shell::WindowSpec fix_box_spec(std::optional<std::filesystem::path> data_dir);

// Leaves the window out of screen capture, on the main thread; a missing window or a refused
// task is ignored.
void exclude_from_capture(platform::shell::Shell& shell, std::string_view label, bool exclude);

// One window's moves: the program records where it is about to put the window; a move event
// within 2 pixels of that is the program's own.
class MoveTracker {
 public:
  void expect_move(PointI physical);
  // A move event: true when it is the user's, false (and the record cleared) when it is
  // the program's own.
  bool user_moved(PointI physical);
  std::uint64_t next_generation() { return ++generation_; }
  std::uint64_t generation() const { return generation_.load(); }
  // The savers of the drags; stopped and joined when the tracker goes.
  TaskGroup& savers() { return savers_; }

 private:
  std::mutex mu_;
  std::optional<PointI> expected_;
  std::atomic<std::uint64_t> generation_{0};
  TaskGroup savers_;  // last: joined before the rest goes
};

// A window-move listener: a user's drag, while `saving_enabled` holds, starts `saver` on a
// thread of the tracker with the position, the new generation and a stop token (the tracker
// is going away).
using MoveSaver = std::function<void(PointI, std::uint64_t, std::stop_token)>;
void on_window_moved(MoveTracker& tracker, PointI physical, const std::function<bool()>& saving_enabled,
                     const MoveSaver& saver);

// The pill's flags, shared with the meeting controller.
struct PillFlags {
  std::atomic<bool> minimized{false};
  std::atomic<bool> check_in_open{false};
};

// "scribe-check-in": the pill opens up to 392 x 112 so the question fits.
void expand_pill_for_check_in(platform::shell::Shell& shell, PillFlags& flags);

}  // namespace bf::ui
