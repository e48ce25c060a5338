// The fix box: the user selects wrongly heard words in any application, releases the fix
// shortcut, types what was meant; the system learns the fix, puts the correction in place of
// the selection and gives that application its focus back. With nothing selected the box
// corrects the last dictation instead. The desktop, the window, the delivery and the history
// are reached through ports, so the whole flow runs on the virtual desktop in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "base/thread.hpp"
#include "text/learned_fixes.hpp"

namespace bf::text::fixbox {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::vocab::fixbox";
inline constexpr std::string_view kWindowLabel = "fix_box";

enum class FixMode : std::uint8_t { selection, last, nothing };
std::string_view wire_name(FixMode m);  // "selection", "last", "nothing"

struct FixBoxShow {
  FixMode mode = FixMode::nothing;
  std::string text;
  bool operator==(const FixBoxShow&) const = default;
};

struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

// The history entry the box reads and corrects.
struct EntryView {
  std::int64_t id = 0;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};

// The desktop: the frontmost application, the selection copied from it, bringing an
// application forward, and the clipboard.
class FixDesktop {
 public:
  virtual ~FixDesktop() = default;
  virtual std::optional<std::int32_t> frontmost_pid() = 0;  // none: no application in front
  virtual Result<std::optional<std::string>> capture_selection() = 0;
  virtual void activate(std::int32_t pid) = 0;
  virtual Result<void> write_clipboard(const std::string& text) = 0;
};

// The shell and its "fix_box" window. The window operations run on the main thread.
class FixWindow {
 public:
  virtual ~FixWindow() = default;
  virtual bool run_on_main(std::function<void()> task) = 0;  // false: it could not be dispatched
  virtual bool exists() = 0;
  virtual void move(std::int32_t x, std::int32_t y, double scale) = 0;  // physical pixels
  virtual void center() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void emit_show(const FixBoxShow& show) = 0;  // the "fix-box-show" event to it
  // The pointer in global points and the monitors (physical pixels) with the main one.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> main_monitor() = 0;
};

// Delivery (main thread): typing as keystrokes, pasting with the paste chord, and the
// remembered last transcript shared with paste again.
class FixDelivery {
 public:
  virtual ~FixDelivery() = default;
  virtual Result<void> type_text(const std::string& text) = 0;
  virtual Result<void> paste_text(const std::string& text) = 0;
  virtual std::optional<std::string> remembered_transcript() = 0;
  virtual void set_last_transcript(std::string text) = 0;
};

// History: the newest entry with text, and its correction.
class FixHistory {
 public:
  virtual ~FixHistory() = default;
  virtual Result<std::optional<EntryView>> latest_entry() = 0;
  virtual Result<void> update_entry(const EntryView& entry) = 0;
};

struct Ports {
  std::shared_ptr<FixDesktop> desktop;  // absent without a desktop: no application is in front
  std::int32_t own_pid = 0;             // this process's id
  std::shared_ptr<FixWindow> window;
  std::shared_ptr<FixDelivery> delivery;
  std::shared_ptr<FixHistory> history;
};

// The monitor under the pointer, else the main one.
std::optional<Monitor> monitor_for_point(FixWindow& window);
// Where the 440 by 252 point window goes on a monitor: centred, 150 points above its bottom.
std::pair<std::int32_t, std::int32_t> window_position(const Monitor& m);

class FixBox {
 public:
  // Fails with "the fix box has no <part>" naming the first required part left out.
  static Result<std::shared_ptr<FixBox>> create(Ports ports, std::shared_ptr<vocab::VocabState> fixes,
                                                std::shared_ptr<EventSink> events, std::shared_ptr<Clock> clock);

  // The fix shortcut's release: reads the selection and opens the box (blocks; run it on a
  // thread of its own, as open_detached does).
  void open_for_selection();
  void open_detached();
  // The text that counts as the last dictation.
  std::optional<std::string> last_transcript();
  // fix_box_current, fix_box_submit, fix_box_cancel.
  std::optional<FixBoxShow> current() const;
  std::vector<vocab::LearnedFix> submit(const std::string& text);
  void cancel(bool give_back_focus);
  // What it was made with: for a check of the app's wiring.
  const Ports& ports() const { return ports_; }

 private:
  struct State {
    std::string text;
    bool has_app = false;
    std::int32_t app_pid = 0;
    FixMode mode = FixMode::nothing;
  };
  FixBox(Ports ports, std::shared_ptr<vocab::VocabState> fixes, std::shared_ptr<EventSink> events,
         std::shared_ptr<Clock> clock);
  std::optional<State> take_state();
  void show_on_main_thread(std::optional<FixBoxShow> payload);
  void show_window(const std::optional<FixBoxShow>& payload);
  void hide();
  bool return_focus(std::int32_t pid);
  void type_correction(const std::string& text);
  void correct_history(const std::string& shown, const std::string& corrected);

  Ports ports_;
  std::shared_ptr<vocab::VocabState> fixes_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::optional<State> state_;
  std::mutex opener_mu_;
  Worker opener_;  // last: joined before the rest goes
};

}  // namespace bf::text::fixbox

namespace bf::text::vocab {
// Learns every changed stretch of words from `old_text` to `new_text` (source as given, not
// automatic); emits "learned-fixes-changed" when fixes were learned or an automatic fix was
// retired. A pair that could not be saved is logged and left out.
std::vector<LearnedFix> learn_from_edit(VocabState* state, EventSink* events, std::string_view old_text,
                                        std::string_view new_text, FixSource source);
}  // namespace bf::text::vocab
