// The reliable clipboard paste. The text is served from this process with the markers that
// keep it out of clipboard histories, the paste chord is sent, and every read of the served
// text is stamped. A thread watches the stamps: once the reads have gone quiet (or nothing
// read the text, or someone else took the clipboard) the finish runs on the main thread and
// gives the user's clipboard back, unless the clipboard changed meanwhile. A paste that
// nothing read leaves the text on the clipboard and tells the user.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/delivery/paste_internal.hpp"

namespace bf::dictation {

using settings::PasteMethod;

bool read_after_chord(const PasteTransactionView& tx) {
  if (!tx.chord_sent_at) return false;
  for (auto r : tx.reads)
    if (r >= *tx.chord_sent_at) return true;
  return false;
}

SettleOutcome settle_decision(const PasteTransactionView& tx, Clock::time_point now) {
  if (tx.ownership_lost) return SettleOutcome::ownership_lost;
  if (read_after_chord(tx)) {
    if (now - tx.reads.back() >= kSettleQuiet) return SettleOutcome::reads_quiet;
  } else if (tx.chord_failed) {
    if (now - tx.published_at >= kChordFailedLimit) return SettleOutcome::chord_failed;
  } else if (tx.chord_sent_at) {
    if (now - *tx.chord_sent_at >= kNoReadLimit) return SettleOutcome::no_read;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - tx.published_at).count() > kSettleLimitSeconds)
    return SettleOutcome::timeout;
  return SettleOutcome::keep_polling;
}

bool settle_missed(SettleOutcome o) { return o == SettleOutcome::chord_failed || o == SettleOutcome::no_read; }

std::string_view settle_log_line(SettleOutcome o) {
  switch (o) {
    case SettleOutcome::ownership_lost: return "[reliable-paste] settling: clipboard ownership lost";
    case SettleOutcome::reads_quiet: return "[reliable-paste] settling: reads went quiet";
    case SettleOutcome::chord_failed: return "[reliable-paste] settling: chord injection failed, the paste missed";
    case SettleOutcome::no_read: return "[reliable-paste] settling: no read after the chord, the paste missed";
    case SettleOutcome::timeout:
    case SettleOutcome::keep_polling: break;
  }
  return "[reliable-paste] settling: no read within timeout, restoring anyway";
}

std::optional<std::string> TextDelivery::Impl::reliable_paste(const std::string& text, PasteMethod method, bool submit,
                                                              bool keep, settings::AutoSubmitKey key) {
  auto kb = lock_keyboard();
  if (!kb) return kb.error().full();

  // A paste still settling is finished first, so the clipboard saved below is the user's.
  std::shared_ptr<PendingPaste> previous;
  {
    std::lock_guard g(pending_mu);
    previous = std::move(pending);
    pending.reset();
  }
  if (previous) reliable_paste_finish(previous, kb->keyboard, false);

  SavedClipboard saved = save_clipboard();
  const auto count_before = d.desktop->clipboard_change_count();
  auto tx = std::make_shared<PasteTransaction>();
  tx->view.published_at = d.clock->now();

  pd::ServedText served;
  served.text = text;
  served.also_primary = method == PasteMethod::shift_insert;
  std::weak_ptr<PasteTransaction> weak = tx;
  auto clock = d.clock;
  served.on_read = [weak, clock](bool plain_text) {
    if (!plain_text) return;  // the markers are answered, not counted
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard g(t->mu);
    auto now = clock->now();
    t->view.reads.push_back(now);
    if (!t->first_read_logged && t->view.chord_sent_at && now >= *t->view.chord_sent_at) {
      t->first_read_logged = true;
      log::info(kPasteTarget, "[reliable-paste] clipboard read {}ms after chord",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *t->view.chord_sent_at).count());
    }
  };
  served.on_ownership_lost = [weak]() {
    if (auto t = weak.lock()) {
      std::lock_guard g(t->mu);
      t->view.ownership_lost = true;
    }
  };
  auto declared = d.desktop->serve_clipboard_text(std::move(served));
  if (!declared) return "the clipboard would not take the served text: " + declared.error().full();
  if (*declared == count_before) return "the clipboard did not take the served text (its change count did not move)";
  log::info(kPasteTarget, "[reliable-paste] published transcript as lazy promise (changeCount {})", *declared);

  {
    std::lock_guard g(tx->mu);
    tx->view.chord_sent_at = d.clock->now();
  }
  if (auto r = send_chord(*kb->keyboard, method); r) {
    log::info(kPasteTarget, "[reliable-paste] paste chord sent ({})", paste_method_debug_name(method));
  } else {
    {
      std::lock_guard g(tx->mu);
      tx->view.chord_failed = true;
    }
    log::error(kPasteTarget, "[reliable-paste] failed to send paste chord: {}", r.error().full());
  }

  auto job = std::make_shared<PendingPaste>();
  job->text = text;
  job->saved = std::move(saved);
  job->tx = tx;
  job->change_count = *declared;
  job->submit = submit;
  job->keep = keep;
  job->submit_key = key;
  {
    std::lock_guard g(pending_mu);
    pending = job;
  }

  auto self = shared_from_this();
  settling.fetch_add(1);
  const bool watching = tasks.spawn("bf-paste-settle", [self, job](std::stop_token stop) {
      for (;;) {
        Clock& clock = *self->d.clock;
        if (!sleep_until(clock, clock.now() + kSettlePoll, stop)) {
          // The delivery is going away: the clipboard goes back now, as at exit.
          self->reliable_paste_finish(job, nullptr, false);
          self->settling.fetch_sub(1);
          return;
        }
        std::unique_lock jl(job->mu);
        if (job->finished) {
          self->settling.fetch_sub(1);
          return;  // a newer paste finished it
        }
        SettleOutcome o;
        {
          std::lock_guard tl(job->tx->mu);
          o = settle_decision(job->tx->view, self->d.clock->now());
        }
        if (o == SettleOutcome::keep_polling) continue;
        jl.unlock();
        log::info(kPasteTarget, "{}", settle_log_line(o));
        bool missed = settle_missed(o);
        auto on_main = [self, job, missed]() {
          self->settle_on_main_thread(job, missed);
          self->settling.fetch_sub(1);
        };
        if (!self->d.main_loop) return on_main();
        if (auto p = self->d.main_loop->run_on_main(on_main); !p) {
          // The loop has ended (the app is quitting): give the clipboard back from here.
          log::warn(kPasteTarget, "[reliable-paste] the main thread is gone ({}); finishing here", p.error().full());
          on_main();
        }
        return;
      }
    });
  if (!watching) {
    // No thread: finish now rather than leave the user's clipboard behind.
    settling.fetch_sub(1);
    log::error(kPasteTarget, "[reliable-paste] cannot watch the paste (no thread); finishing now");
    settle_on_main_thread(job, false);
  }
  return std::nullopt;
}

void TextDelivery::Impl::settle_on_main_thread(const std::shared_ptr<PendingPaste>& job, bool missed) {
  reliable_paste_finish(job, nullptr, missed);
  std::lock_guard g(pending_mu);
  if (pending == job) pending.reset();
}

void TextDelivery::Impl::reliable_paste_finish(const std::shared_ptr<PendingPaste>& job, pd::SyntheticKeyboard* locked,
                                               bool missed) {
  std::lock_guard jl(job->mu);
  if (job->finished) return;
  job->finished = true;
  bool read = false, lost = false;
  {
    std::lock_guard tl(job->tx->mu);
    read = read_after_chord(job->tx->view);
    lost = job->tx->view.ownership_lost;
  }
  if (read && job->submit) {
    if (locked) {
      (void)send_auto_submit_key(*locked, job->submit_key);
    } else if (auto kb = lock_keyboard()) {
      (void)send_auto_submit_key(*kb->keyboard, job->submit_key);
    }
  }
  if (!lost && d.desktop->clipboard_change_count() == job->change_count) {
    if (missed) {
      (void)d.desktop->write_clipboard_text(job->text);
      log::info(kPasteTarget, "[reliable-paste] nothing read the transcript; left it on the clipboard and told the user");
      if (auto notice = d.paste_missed) {
        auto show = [notice] { notice->show_paste_missed_notice(); };
        if (!d.main_loop || !d.main_loop->run_on_main(show)) show();
      }
    } else if (!job->keep) {
      restore_clipboard(job->saved);
      log::info(kPasteTarget, "[reliable-paste] restored previous clipboard");
    } else {
      (void)d.desktop->write_clipboard_text(job->text);
      log::info(kPasteTarget, "[reliable-paste] left transcript on clipboard as plain text");
    }
  } else {
    log::info(kPasteTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
}

}  // namespace bf::dictation
