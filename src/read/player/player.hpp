// The read-aloud player window "read_bar": when it is on screen (shown while reading or for a
// notice, hidden after, kept while the pointer rests on it), where it goes and how large it is,
// and the spot a user's drag leaves it at. Window work runs on the shell's main thread; the
// timed hides, the hover watcher and the drag save run on short threads of their own and all
// wait on the injected clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "platform/shell/shell.hpp"
#include "read/player/placement.hpp"
#include "settings/store.hpp"
#include "ui/aux_windows.hpp"

namespace bf::read {

inline constexpr std::string_view kPlayerLabel = "read_bar";
inline constexpr std::string_view kWindowsTarget = "brook_fen_lib::read::windows";

// Whether read aloud's engine plays, pauses or renders.
class ReadingStatus {
 public:
  virtual ~ReadingStatus() = default;
  virtual bool reading() = 0;
};

struct PlayerDeps {
  std::shared_ptr<platform::shell::Shell> shell;
  std::shared_ptr<const settings::SettingsStore> store;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ReadingStatus> reading;  // absent (no read-aloud state): idle
};

class ReadPlayer : public std::enable_shared_from_this<ReadPlayer> {
 public:
  static std::shared_ptr<ReadPlayer> create(PlayerDeps deps);
  ~ReadPlayer();

  // --- visibility (any thread) ---
  void show();
  void hide();
  // Shows the player as a notice and hides it after `seconds` unless pinned or reading.
  void flash(double seconds);
  // Hides the player once it has not been held for `seconds`, unless a show comes first.
  void hide_later(double seconds);
  void apply_visibility();
  // The page's close: cancels the pending hides and hides now.
  void dismiss();
  // True after `duration` of the player not being held; false once a newer show came.
  bool wait_hold(std::uint64_t generation, Clock::duration duration);

  // --- placement ---
  // Posts a placement; neither shows the player nor touches the show generation.
  void apply_position();
  // Posts the page's size wish (points).
  void fit(double width_pt, double height_pt);
  // Main thread.
  void place_on_main();
  void fit_on_main(double width_pt, double height_pt);
  // The window moved (physical): the program's own move is recognised, a user's drag is
  // saved 900 ms after the last of a burst while the rule is "where_i_leave_it".
  void on_moved(ui::PointI physical);

  // Ends the watcher and the waits (tests and shutdown).
  void close();

  // --- what callers read ---
  std::optional<PlayerPlacement> last_placement() const;
  std::uint64_t generation() const { return generation_.load(); }
  bool held() const { return held_.load(); }
  bool watcher_running() const { return watcher_running_.load(); }
  // Where the player is, as far as this side knows: the last move the program made or the
  // desktop reported.
  std::optional<ui::PointI> position() const;

  // The watcher's step, for the page to be held while the pointer rests on it.
  void set_held(bool held);

 private:
  explicit ReadPlayer(PlayerDeps deps);
  void on_main(std::function<void()> task);
  void next_generation();
  void hide_unless_shown_since(std::uint64_t generation);
  // Starts `body` on a short thread that keeps the player alive and is counted for close().
  void spawn(std::function<void()> body);
  // Waits on the clock until `deadline`, close() or `wake`; every show wakes it to look.
  void pause_until(Clock::time_point deadline, const std::function<bool()>& wake);
  void show_on_main();
  void start_hover_watcher();
  void watch_hover();
  void move_player(ui::PointI to, double scale);
  void report_shown(bool retry);
  void save_position_later(std::uint64_t move_generation, ui::PointI at, Clock::time_point deadline);
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_size() const;
  bool resize(std::int32_t width, std::int32_t height, double scale, bool log_failure);

  PlayerDeps d_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> watcher_running_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex release_mu_;
  std::optional<Clock::time_point> last_release_;
  mutable std::mutex placement_mu_;
  std::optional<PlayerPlacement> last_placement_;
  mutable std::mutex position_mu_;
  std::optional<ui::PointI> position_;
  // The outer size the program last gave the window (physical): the desktop applies a resize
  // later, and a size read back meanwhile is the old one.
  std::optional<std::pair<std::int32_t, std::int32_t>> size_set_;
  ui::MoveTracker moves_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  std::condition_variable gone_cv_;
  int live_ = 0;
};

}  // namespace bf::read
