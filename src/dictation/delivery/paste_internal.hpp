// The shared state behind TextDelivery, for its two source files (paste.cpp: the methods;
// paste_reliable.cpp: the served clipboard paste and its settling).
#pragma once

#include <atomic>
#include <mutex>

#include "base/thread.hpp"
#include "dictation/delivery/paste.hpp"
#include "dictation/delivery/paste_reliable.hpp"

namespace bf::dictation {

namespace pd = platform::desktop;

// The clipboard saved before a paste: a non-empty text, else an image, else nothing.
struct SavedClipboard {
  std::optional<std::string> text;
  std::optional<pd::ClipboardImage> image;
};

struct PasteTransaction {
  std::mutex mu;
  PasteTransactionView view;
  bool first_read_logged = false;
};

struct PendingPaste {
  std::mutex mu;
  std::string text;
  SavedClipboard saved;
  std::shared_ptr<PasteTransaction> tx;
  std::int64_t change_count = 0;
  bool submit = false;
  bool keep = false;
  bool finished = false;
  settings::AutoSubmitKey submit_key = settings::AutoSubmitKey::enter;
};

// The keyboard, locked for one sequence.
struct LockedKeyboard {
  std::shared_ptr<pd::KeySynthesizerState> holder;
  std::unique_lock<std::mutex> lock;
  pd::SyntheticKeyboard* keyboard = nullptr;
};

struct TextDelivery::Impl : std::enable_shared_from_this<TextDelivery::Impl> {
  std::shared_ptr<platform::desktop::KeySynthesizerState> keys;
  DeliveryDeps d;

  mutable std::mutex armed_mu;
  std::optional<AppIdentity> armed;
  std::atomic<bool> submit_after{false};
  mutable std::mutex last_mu;
  std::optional<std::string> last;
  mutable std::mutex pending_mu;
  std::shared_ptr<PendingPaste> pending;
  std::atomic<int> settling{0};
  // The settle watchers and the script runs. They hold this state, so the delivery's
  // destructor stops them rather than waiting for the last of them to let go.
  TaskGroup tasks;

  void sleep_ms(std::uint64_t ms) const;
  Result<LockedKeyboard> lock_keyboard() const;
  SavedClipboard save_clipboard() const;
  void restore_clipboard(const SavedClipboard& saved) const;

  // The chords and the submit key, on a locked keyboard.
  Result<void> send_chord(pd::SyntheticKeyboard& kb, settings::PasteMethod method) const;
  Result<void> send_auto_submit_key(pd::SyntheticKeyboard& kb, settings::AutoSubmitKey key) const;

  // Reliable paste: started, or the reason it could not start.
  std::optional<std::string> reliable_paste(const std::string& text, settings::PasteMethod method, bool submit,
                                            bool keep, settings::AutoSubmitKey key);
  void reliable_paste_finish(const std::shared_ptr<PendingPaste>& job, pd::SyntheticKeyboard* locked, bool missed);
  void settle_on_main_thread(const std::shared_ptr<PendingPaste>& job, bool missed);

  void after_paste(const std::string& text, const FocusVerdict& verdict, bool verdict_wanted);
};

}  // namespace bf::dictation
