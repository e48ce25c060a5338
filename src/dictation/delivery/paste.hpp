// Text delivery: puts a finished text into the application that has the keyboard focus, by
// typing it, by pasting it through the clipboard with a key chord, by handing it to the
// user's script, or not at all; presses the submit key when asked; leaves a copy on the
// clipboard when asked; remembers the text for "paste again"; and records whether the paste
// landed in the application the dictation started in.
//
// A clipboard paste goes through the reliable paste (paste_reliable.cpp): the text is
// served from this process, the reads of the target application are watched, and the
// user's clipboard comes back once the reads have stopped, unless the user copied something
// meanwhile. The fixed-delay paste is the fallback when the reliable one cannot start.
//
// One TextDelivery per process; its slots (the armed focus, the submit
// flag, the last transcript, the settling paste) are shared with the dictation start and
// cancellation. paste_text, repaste_last_transcript, type_text_directly and
// paste_via_clipboard run on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "dictation/delivery/delivery_ports.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "platform/desktop/desktop.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

inline constexpr std::string_view kPasteTarget = "brook_fen_lib::clipboard";

// Longest text that is typed; longer ones are pasted.
inline constexpr std::size_t kMaxTypedChars = 80;

// What the delivery reaches of the application (delivery_ports.hpp). The desktop and the
// settings are required; the others may be left out where a test does not need them, and
// the app's wiring check asks for every one.
struct DeliveryDeps {
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::shared_ptr<SettingsSource> settings;
  std::shared_ptr<Clock> clock = Clock::system();
  std::shared_ptr<Sleeper> sleeper;  // absent: the clock's sleep
  std::shared_ptr<MainLoop> main_loop;  // absent: the work runs where it is handed over
  std::shared_ptr<FocusVerdictRecorder> focus_verdicts;  // absent: nothing is recorded
  std::shared_ptr<LatestTranscript> history;  // absent: "paste again" knows only this run
  std::shared_ptr<PasteMissedNotice> paste_missed;  // absent: no overlay window
  std::shared_ptr<ScriptRunner> script;  // absent: the script method fails
  std::chrono::milliseconds script_deadline = std::chrono::seconds(10);
  // A delivery that ended after paste_text returned (the script) failed: "paste-error".
  std::shared_ptr<LateDeliveryFailure> late_failures;  // absent: logged only
  std::int32_t own_pid = 0;  // 0: this process's id
};

enum class FocusVerdictKind : std::uint8_t { same, changed, no_verdict };
struct FocusVerdict {
  FocusVerdictKind kind = FocusVerdictKind::no_verdict;
  std::string started_in;  // changed: the display texts
  std::string pasted_into;
};

// The debug name of a method in the logs ("CtrlV", "Direct", ...).
std::string_view paste_method_debug_name(settings::PasteMethod method);

class TextDelivery {
 public:
  // `keys`: the process's synthetic keyboard, which initialize_enigo fills (required).
  TextDelivery(std::shared_ptr<platform::desktop::KeySynthesizerState> keys, DeliveryDeps deps);
  ~TextDelivery();
  TextDelivery(const TextDelivery&) = delete;
  // The keyboard holder and the collaborators it was given (the wiring check looks for a
  // missing one).
  const std::shared_ptr<platform::desktop::KeySynthesizerState>& keys() const;
  const DeliveryDeps& deps() const;
  TextDelivery& operator=(const TextDelivery&) = delete;

  // Main thread. Delivers `text` by the configured method. With `verdict_wanted` (a
  // dictation) it consumes the armed focus and the submit flag and records the verdict.
  // `submit_after_paste`: this delivery's dictation asks for the submit key (finish-and-send).
  // The script method answers once the script is started; its outcome comes later
  // (late_failure on failure).
  Result<void> paste_text(std::string text, bool verdict_wanted, bool submit_after_paste = false);
  // Main thread. "Paste again": the last delivered text, else the latest history entry;
  // failures are logged only.
  void repaste_last_transcript();
  // Main thread. Types the text through the synthetic keyboard.
  Result<void> type_text_directly(const std::string& text);
  // Main thread. The fixed-delay clipboard paste; restores the clipboard in every case.
  Result<void> paste_via_clipboard(const std::string& text, settings::PasteMethod method, std::uint64_t delay_ms,
                                   std::uint64_t delay_after_ms);

  // The dictation start stores the frontmost application; cancellation clears it.
  void arm_focus();
  void clear_armed_focus();
  std::optional<AppIdentity> armed_focus() const;
  // The finish-and-send binding sets it; cancellation clears it.
  void set_submit_after_paste(bool submit);
  bool submit_after_paste() const;
  // The remembered text, else the latest history entry's.
  std::optional<std::string> last_transcript() const;
  void set_last_transcript(std::string text);

  // True while a reliable paste is still settling (tests and the exit path).
  bool paste_settling() const;
  // Main thread, at exit: finishes a settling paste at once (not as missed).
  void settle_now();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bf::dictation
