// Reading the text the user has selected in whatever application is in front.
//
// Where the desktop keeps an X primary selection, the capture reads it first: that is the
// selection itself, and reading it leaves the clipboard alone. Otherwise the text is copied:
// the user's clipboard is saved, emptied, the copy chord is sent to the frontmost
// application, the copied text is awaited, and the saved clipboard is put back. Clipboard
// changes and the chord run on the main thread (posted, each with a deadline); the waiting
// and polling run on the calling thread.
//
// One capture runs at a time in the process: a second one (another shortcut press, the fix
// box) would otherwise save the first one's emptied clipboard and put that back last. The
// user's clipboard is put back on every path after it was saved, and a failure to put it back
// is the capture's failure.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace bf::read {

inline constexpr std::string_view kSelectionLogTarget = "brook_fen_lib::read::selection";

struct CaptureLimits {
  Clock::duration pasteboard = std::chrono::seconds(3);      // save, clear and restore steps
  Clock::duration copy_keystroke = std::chrono::seconds(2);  // the chord step
  Clock::duration poll = std::chrono::seconds(1);            // waiting for the copied text
  Clock::duration poll_interval = std::chrono::milliseconds(30);
};

// The main thread and the keystroke synthesiser a capture works with.
class CaptureHost {
 public:
  virtual ~CaptureHost() = default;
  // Posts a task to the main thread; the error is the shell's text when it cannot be posted.
  // A task that is dropped unrun counts as a step that did not answer.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
  // True on the main thread, where the steps run inline.
  virtual bool on_main_thread() = 0;
  // The process's keystroke synthesiser; null while keyboard simulation is not set up.
  virtual std::shared_ptr<platform::desktop::KeySynthesizerState> synthesiser() = 0;
};

struct SelectionCapturePorts {
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::shared_ptr<CaptureHost> host;
  std::shared_ptr<Clock> clock;  // null: the system clock
  CaptureLimits limits;
  // Reads the primary selection before copying (off in tests of the copy road).
  bool primary_first = true;
};

// Held by every capture for its whole run. Other code that empties the clipboard to copy a
// selection takes it too, so that no two of them save each other's emptied clipboard.
std::mutex& selection_capture_mutex();

// Success with the selected text, success with nothing (no text arrived), or an English
// failure text. Blocks the calling thread (at most about 12 s plus a running capture).
std::expected<std::optional<std::string>, std::string> capture_selection(const SelectionCapturePorts& ports);

}  // namespace bf::read
