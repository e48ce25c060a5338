#include "read/capture/selection_capture.hpp"

#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"

namespace bf::read {

namespace desktop = platform::desktop;

namespace {

using Text = std::expected<std::optional<std::string>, std::string>;

// The clipboard as the user left it: nothing, a text or an image (the kinds the desktop's
// clipboard can give back).
using SavedClipboard = std::variant<std::monostate, std::string, desktop::ClipboardImage>;

constexpr std::string_view kNotPosted = "main thread: ";

// Runs `task` on the main thread and waits for its one answer until `limit` has passed,
// counted from the post. `what` names the step in the time-out text.
template <class T>
std::expected<T, std::string> on_main(const SelectionCapturePorts& p, Clock& clock, Clock::duration limit,
                                      std::string_view what, std::function<T()> task) {
  if (p.host->on_main_thread()) return task();
  const auto deadline = clock.now() + limit;
  auto [tx, rx] = make_channel<T>();
  auto posted = p.host->run_on_main([tx = std::move(tx), task = std::move(task)]() mutable {
    tx.send(task());
    tx.reset();
  });
  if (!posted) return std::unexpected(fmt::format("{}{}", kNotPosted, posted.error().full()));
  auto got = rx.recv_until(clock, deadline);
  if (!got) return std::unexpected(fmt::format("{} did not answer in time", what));
  return std::move(*got);
}

std::expected<SavedClipboard, std::string> save_clipboard(desktop::Desktop& d) {
  auto text = d.read_clipboard_text();
  if (!text) return std::unexpected(text.error().full());
  if (*text) return SavedClipboard(std::move(**text));
  auto image = d.read_clipboard_image();
  if (!image) return std::unexpected(image.error().full());
  if (*image) return SavedClipboard(std::move(**image));
  return SavedClipboard{};
}

std::expected<void, std::string> restore_clipboard(desktop::Desktop& d, const SavedClipboard& saved) {
  Result<void> r;
  if (auto* t = std::get_if<std::string>(&saved)) r = d.write_clipboard_text(*t);
  else if (auto* i = std::get_if<desktop::ClipboardImage>(&saved)) r = d.write_clipboard_image(*i);
  else r = d.clear_clipboard();
  if (!r) return std::unexpected(r.error().full());
  return {};
}

// The copy chord. Modifiers of the read shortcut that the user still holds are let go first
// so they cannot change it. Control+Insert copies in the toolkits of this desktop and, unlike
// Control+C, does not interrupt a program running in a terminal.
std::expected<void, std::string> send_copy_keystroke(const SelectionCapturePorts& p) {
  auto synth = p.host->synthesiser();
  if (!synth) return std::unexpected("the keystroke synthesiser's state is not initialised");
  std::lock_guard g(synth->mu);
  if (!synth->keyboard) return std::unexpected("the keystroke synthesiser's state is not initialised");
  auto& kb = *synth->keyboard;
  for (auto k : {desktop::Key::alt, desktop::Key::shift, desktop::Key::meta}) (void)kb.release(k);
  if (auto r = kb.press(desktop::Key::control); !r) return std::unexpected(r.error().full());
  auto clicked = kb.click(desktop::Key::insert);
  (void)kb.release(desktop::Key::control);
  if (!clicked) return std::unexpected(clicked.error().full());
  return {};
}

}  // namespace

std::mutex& selection_capture_mutex() {
  static std::mutex mu;
  return mu;
}

Text capture_selection(const SelectionCapturePorts& p) {
  if (!p.desktop) return std::unexpected("no desktop is set up in this process");
  if (!p.host) return std::unexpected("main thread: no main thread is running");
  auto clock = p.clock ? p.clock : Clock::system();
  auto d = p.desktop;
  // On the main thread, waiting for a running capture would stall the very steps it waits on.
  std::unique_lock serial(selection_capture_mutex(), std::defer_lock);
  if (p.host->on_main_thread()) {
    if (!serial.try_lock()) return std::unexpected("another selection capture is running");
  } else {
    serial.lock();
  }

  if (p.primary_first) {
    auto primary = d->read_primary_text();
    if (primary && *primary && !(*primary)->empty()) return std::move(*primary);
    if (!primary) log::debug(kSelectionLogTarget, "read: primary selection unreadable: {}", primary.error().full());
  }

  // 1. Save. Nothing has changed yet, so a failure here leaves the clipboard as it was; a
  // clipboard that cannot be read is not emptied, since it could not be put back.
  auto saved = on_main<std::expected<SavedClipboard, std::string>>(p, *clock, p.limits.pasteboard, "the pasteboard",
                                                                   [d] { return save_clipboard(*d); });
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::unexpected(fmt::format("the clipboard cannot be read: {}", saved->error()));
  const SavedClipboard kept = std::move(**saved);

  // 2. Clear. From here on the saved clipboard goes back whatever happens.
  std::optional<std::string> failure;
  std::optional<std::string> copied;
  std::int64_t cleared_at = 0;
  auto cleared = on_main<std::expected<std::int64_t, std::string>>(
      p, *clock, p.limits.pasteboard, "the pasteboard", [d]() -> std::expected<std::int64_t, std::string> {
        if (auto r = d->clear_clipboard(); !r) return std::unexpected(r.error().full());
        return d->clipboard_change_count();
      });
  if (!cleared) failure = cleared.error();
  else if (!*cleared) failure = fmt::format("the clipboard cannot be emptied: {}", cleared->error());
  else cleared_at = **cleared;

  if (!failure) {
    // 3. Copy chord, sent on the main thread; what kept it from being sent, if anything.
    auto send_chord = [&]() -> std::optional<std::string> {
      auto chord = on_main<std::expected<void, std::string>>(p, *clock, p.limits.copy_keystroke, "the copy keystroke",
                                                             [p] { return send_copy_keystroke(p); });
      if (!chord) return chord.error();
      if (!*chord) return chord->error();
      return std::nullopt;
    };
    if (auto chord_error = send_chord()) {
      log::debug(kSelectionLogTarget, "read: copy keystroke failed: {}", *chord_error);
      failure = *chord_error;
    } else {
      // 4. Poll. Some clipboards cannot be emptied while another client owns them, so a text
      // counts only once the clipboard has changed since the clear or differs from the saved one.
      const auto* before = std::get_if<std::string>(&kept);
      const auto sent = clock->now();
      const auto deadline = sent + p.limits.poll;
      // A chord can reach no window: a clipboard tool that needs the keyboard focus to clear
      // (wl-copy without the data-control protocol) may still hold it as the chord arrives.
      // Sent once more a third of the way in; a second copy of the same selection is harmless.
      bool resent = false;
      for (;;) {
        auto t = d->read_clipboard_text();
        if (t && *t && !(*t)->empty() &&
            (d->clipboard_change_count() != cleared_at || !before || **t != *before)) {
          copied = std::move(**t);
          break;
        }
        const auto now = clock->now();
        if (now >= deadline) break;
        if (!resent && now >= sent + p.limits.poll / 3) {
          resent = true;
          if (auto again = send_chord())
            log::debug(kSelectionLogTarget, "read: the copy keystroke could not be sent again: {}", *again);
        }
        clock->sleep_for(p.limits.poll_interval);
      }
    }
  }

  // 5. Restore. Posted after the clear, so it runs after a late clear too. When the main
  // thread takes no more tasks, nothing of ours runs there later, and the desktop's clipboard
  // may be written from this thread.
  auto restored = on_main<std::expected<void, std::string>>(p, *clock, p.limits.pasteboard, "the pasteboard",
                                                            [d, kept] { return restore_clipboard(*d, kept); });
  std::optional<std::string> restore_error;
  if (!restored && restored.error().starts_with(kNotPosted))
    restored = std::expected<std::expected<void, std::string>, std::string>(restore_clipboard(*d, kept));
  if (!restored) restore_error = restored.error();
  else if (!*restored) restore_error = restored->error();
  if (restore_error) {
    log::warn(kSelectionLogTarget, "read: the clipboard could not be restored: {}", *restore_error);
    return std::unexpected(fmt::format("the clipboard could not be restored: {}", *restore_error));
  }
  if (failure) return std::unexpected(*failure);
  return copied;
}

}  // namespace bf::read
