#include "dictation/delivery/paste.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "dictation/delivery/paste_internal.hpp"

namespace bf::dictation {

using settings::AutoSubmitKey;
using settings::PasteMethod;
using pd::Key;

std::string_view paste_method_debug_name(PasteMethod m) {
  switch (m) {
    case PasteMethod::ctrl_v: return "CtrlV";
    case PasteMethod::direct: return "Direct";
    case PasteMethod::direct_and_clipboard: return "DirectAndClipboard";
    case PasteMethod::none: return "None";
    case PasteMethod::shift_insert: return "ShiftInsert";
    case PasteMethod::ctrl_shift_v: return "CtrlShiftV";
    case PasteMethod::external_script: return "ExternalScript";
  }
  return "?";
}

namespace {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// "ctrl+alt+v" as a person reads it: "Ctrl+Alt+V".
std::string shortcut_display(std::string_view binding) {
  std::string out;
  bool start = true;
  for (char c : binding) {
    if (c == '+') {
      out += '+';
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

// A chord's steps; a failure after a modifier went down still lets go of the modifiers
// already held, so no key stays stuck for the user.
class Chord {
 public:
  explicit Chord(pd::SyntheticKeyboard& kb) : kb_(kb) {}
  ~Chord() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)kb_.release(*it);
  }
  Result<void> press(Key k, std::string_view msg) {
    if (auto r = kb_.press(k); !r) return fail(fmt::format(fmt::runtime(msg), r.error().full()));
    held_.push_back(k);
    return {};
  }
  Result<void> click(Key k, std::string_view msg) {
    if (auto r = kb_.click(k); !r) return fail(fmt::format(fmt::runtime(msg), r.error().full()));
    return {};
  }
  Result<void> release(Key k, std::string_view msg) {
    std::erase(held_, k);
    if (auto r = kb_.release(k); !r) return fail(fmt::format(fmt::runtime(msg), r.error().full()));
    return {};
  }

 private:
  pd::SyntheticKeyboard& kb_;
  std::vector<Key> held_;
};

#define BF_TRY(expr)          \
  do {                        \
    if (auto _r = (expr); !_r) return _r; \
  } while (0)

}  // namespace

// ---- Impl helpers ----

void TextDelivery::Impl::sleep_ms(std::uint64_t ms) const {
  if (ms == 0) return;
  // A delay stored by hand or by an older build can be any number: none waits longer than the
  // setting commands take (ten seconds), so a paste never hangs and the count never wraps.
  ms = std::min<std::uint64_t>(ms, 10'000);
  if (d.sleeper) d.sleeper->sleep(std::chrono::milliseconds(ms));
  else d.clock->sleep_for(std::chrono::milliseconds(ms));
}

Result<LockedKeyboard> TextDelivery::Impl::lock_keyboard() const {
  std::shared_ptr<pd::KeySynthesizerState> holder = keys;
  if (!holder) return fail("The text delivery has no keystroke synthesiser", "keyboard_not_initialized");
  std::unique_lock lock(holder->mu);
  if (!holder->keyboard)
    return fail("The keystroke synthesiser is not initialised (Brook Fen has not been allowed to control the keyboard yet)",
                "keyboard_not_initialized");
  LockedKeyboard lk;
  lk.lock = std::move(lock);
  lk.keyboard = holder->keyboard.get();
  lk.holder = std::move(holder);
  return lk;
}

SavedClipboard TextDelivery::Impl::save_clipboard() const {
  SavedClipboard s;
  if (auto t = d.desktop->read_clipboard_text(); t && *t && !(*t)->empty()) {
    s.text = **t;
    return s;
  }
  if (auto i = d.desktop->read_clipboard_image(); i && *i) s.image = **i;
  return s;
}

void TextDelivery::Impl::restore_clipboard(const SavedClipboard& saved) const {
  if (saved.text) {
    (void)d.desktop->write_clipboard_text(*saved.text);
  } else if (saved.image) {
    log::info(kPasteTarget, "Restoring image to clipboard");
    (void)d.desktop->write_clipboard_image(*saved.image);
  } else {
    (void)d.desktop->clear_clipboard();
  }
}

Result<void> TextDelivery::Impl::send_chord(pd::SyntheticKeyboard& kb, PasteMethod method) const {
  kb.let_go_of_held_keys();
  Chord c(kb);
  switch (method) {
    case PasteMethod::ctrl_v:
      BF_TRY(c.press(Key::control, "Failed to press modifier key: {}"));
      BF_TRY(c.click(Key::v, "Failed to click V key: {}"));
      sleep_ms(100);
      return c.release(Key::control, "Failed to release modifier key: {}");
    case PasteMethod::shift_insert:
      BF_TRY(c.press(Key::shift, "Failed to press Shift key: {}"));
      BF_TRY(c.click(Key::insert, "Failed to click Insert key: {}"));
      sleep_ms(100);
      return c.release(Key::shift, "Failed to release Shift key: {}");
    case PasteMethod::ctrl_shift_v:
      BF_TRY(c.press(Key::control, "Failed to press modifier key: {}"));
      BF_TRY(c.press(Key::shift, "Failed to press Shift key: {}"));
      BF_TRY(c.click(Key::v, "Failed to click V key: {}"));
      sleep_ms(100);
      BF_TRY(c.release(Key::shift, "Failed to release Shift key: {}"));
      return c.release(Key::control, "Failed to release modifier key: {}");
    default:
      return fail("Invalid paste method for clipboard paste");
  }
}

Result<void> TextDelivery::Impl::send_auto_submit_key(pd::SyntheticKeyboard& kb, AutoSubmitKey key) const {
  Chord c(kb);
  switch (key) {
    case AutoSubmitKey::enter:
      BF_TRY(c.press(Key::return_, "Failed to press Return key: {}"));
      return c.release(Key::return_, "Failed to release Return key: {}");
    case AutoSubmitKey::ctrl_enter:
      BF_TRY(c.press(Key::control, "Failed to press Control key: {}"));
      BF_TRY(c.press(Key::return_, "Failed to press Return key: {}"));
      BF_TRY(c.release(Key::return_, "Failed to release Return key: {}"));
      return c.release(Key::control, "Failed to release Control key: {}");
    case AutoSubmitKey::cmd_enter:
      BF_TRY(c.press(Key::meta, "Failed to press Meta/Cmd key: {}"));
      BF_TRY(c.press(Key::return_, "Failed to press Return key: {}"));
      BF_TRY(c.release(Key::return_, "Failed to release Return key: {}"));
      return c.release(Key::meta, "Failed to release Meta/Cmd key: {}");
  }
  return {};
}

void TextDelivery::Impl::after_paste(const std::string& text, const FocusVerdict& verdict, bool verdict_wanted) {
  {
    std::lock_guard g(last_mu);
    last = text;
  }
  if (!verdict_wanted) return;
  switch (verdict.kind) {
    case FocusVerdictKind::same:
      log::debug(kPasteTarget, "focus: pasted into the window the dictation started in");
      if (d.focus_verdicts) d.focus_verdicts->note_focus_verdict(false);
      break;
    case FocusVerdictKind::changed: {
      std::string hint;
      auto s = d.settings->settings();
      if (auto it = s.bindings.find("repaste_last"); it != s.bindings.end() && !it->second.current_binding.empty())
        hint = fmt::format(" {} puts the transcript back.", shortcut_display(it->second.current_binding));
      log::warn(kPasteTarget, "focus: the window changed under the dictation - started in {}, pasted into {}.{}",
                verdict.started_in, verdict.pasted_into, hint);
      if (d.focus_verdicts) d.focus_verdicts->note_focus_verdict(true);
      break;
    }
    case FocusVerdictKind::no_verdict:
      log::debug(kPasteTarget, "focus: no verdict for this paste");
      break;
  }
}

// ---- TextDelivery ----

TextDelivery::TextDelivery(std::shared_ptr<pd::KeySynthesizerState> keys, DeliveryDeps deps)
    : impl_(std::make_shared<Impl>()) {
  impl_->keys = std::move(keys);
  impl_->d = std::move(deps);
  if (!impl_->d.clock) impl_->d.clock = Clock::system();
  if (impl_->d.own_pid == 0) impl_->d.own_pid = static_cast<std::int32_t>(::getpid());
}

TextDelivery::~TextDelivery() { impl_->tasks.stop_and_join(); }

const std::shared_ptr<pd::KeySynthesizerState>& TextDelivery::keys() const { return impl_->keys; }
const DeliveryDeps& TextDelivery::deps() const { return impl_->d; }

Result<void> TextDelivery::type_text_directly(const std::string& text) {
  auto kb = impl_->lock_keyboard();
  if (!kb) return std::unexpected(kb.error());
  kb->keyboard->let_go_of_held_keys();
  if (auto r = kb->keyboard->enter_text(text); !r) return fail("Failed to type text: " + r.error().full());
  return {};
}

Result<void> TextDelivery::paste_via_clipboard(const std::string& text, PasteMethod method, std::uint64_t delay_ms,
                                               std::uint64_t delay_after_ms) {
  auto& I = *impl_;
  SavedClipboard saved = I.save_clipboard();
  if (auto w = I.d.desktop->write_clipboard_text(text); !w)
    return fail("Failed to write to clipboard: " + w.error().full());
  I.sleep_ms(delay_ms);
  Result<void> outcome;
  {
    auto kb = I.lock_keyboard();
    if (!kb) outcome = std::unexpected(kb.error());
    else outcome = I.send_chord(*kb->keyboard, method);
  }
  I.sleep_ms(delay_after_ms);
  // Also after a failed chord or a missing keyboard: the user's clipboard comes back.
  I.restore_clipboard(saved);
  return outcome;
}

Result<void> TextDelivery::paste_text(std::string raw, bool verdict_wanted, bool submit_after_paste) {
  auto& I = *impl_;
  const auto s = I.d.settings->settings();
  std::string text = s.append_trailing_space ? raw + " " : std::move(raw);

  PasteMethod method = s.paste_method;
  if (method == PasteMethod::direct || method == PasteMethod::direct_and_clipboard) {
    auto n = char_count(text);
    if (n > kMaxTypedChars) {
      log::info(kPasteTarget,
                "Transcript is {} characters; pasting instead of typing it (direct typing drops characters on long text)", n);
      method = PasteMethod::ctrl_v;
    } else if (!text_focus::focused_element_is_text(*I.d.desktop)) {
      log::info(kPasteTarget, "No text field is confirmed to have the focus; pasting, so a miss can be caught");
      method = PasteMethod::ctrl_v;
    }
  }
  log::info(kPasteTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms",
            paste_method_debug_name(method), s.paste_delay_ms, s.paste_delay_after_ms);

  FocusVerdict verdict;
  bool submit = false;
  if (verdict_wanted) {
    bool flagged = I.submit_after.exchange(false);
    submit = s.auto_submit || flagged || submit_after_paste;
    std::optional<AppIdentity> armed;
    {
      std::lock_guard g(I.armed_mu);
      armed = std::move(I.armed);
      I.armed.reset();
    }
    if (armed) {
      auto now = frontmost_app_identity(*I.d.desktop);
      if (now && now->pid != I.d.own_pid) {
        if (now->key == armed->key) verdict.kind = FocusVerdictKind::same;
        else verdict = {FocusVerdictKind::changed, app_identity_display(*armed), app_identity_display(*now)};
      }
    }
  }

  const bool keep = s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard ||
                    s.paste_method == PasteMethod::direct_and_clipboard;

  // What follows a delivery: the submit key, the copy, the bookkeeping.
  auto finish = [impl = impl_, text, verdict, verdict_wanted, submit, keep, configured = s.paste_method,
                 key = s.auto_submit_key]() -> Result<void> {
    auto& J = *impl;
    if (configured != PasteMethod::none && submit) {
      J.sleep_ms(50);
      auto kb = J.lock_keyboard();
      Result<void> r = kb ? J.send_auto_submit_key(*kb->keyboard, key) : Result<void>(std::unexpected(kb.error()));
      if (!r) log::warn(kPasteTarget, "Paste succeeded, but auto-submit failed: {}", r.error().full());
    }
    if (keep) {
      if (auto w = J.d.desktop->write_clipboard_text(text); !w)
        return fail("Failed to write to clipboard: " + w.error().full());
    }
    J.after_paste(text, verdict, verdict_wanted);
    return {};
  };

  switch (method) {
    case PasteMethod::direct:
    case PasteMethod::direct_and_clipboard:
      if (auto r = type_text_directly(text); !r) return r;
      return finish();
    case PasteMethod::none:
      log::info(kPasteTarget, "PasteMethod::None selected - skipping paste action");
      return finish();
    case PasteMethod::external_script: {
      if (!s.external_script_path || s.external_script_path->empty())
        return fail("External script path is not configured");
      std::filesystem::path path = *s.external_script_path;
      log::info(kPasteTarget, "Pasting via external script: {}", log::value(path.string()));
      if (!I.d.script) return fail(fmt::format("Failed to execute external script '{}': no way to run it here", path.string()));
      auto checked = I.d.script->check_script_path(path);
      if (!checked) return fail(fmt::format("Failed to execute external script '{}': {}", path.string(), checked.error().full()));
      path = *checked;
      // The script runs off the main thread; what follows it comes back to the main thread.
      auto impl = impl_;
      const bool started = I.tasks.spawn("bf-paste-script", [impl, path, text, finish](std::stop_token stop) {
          auto r = impl->d.script->run_script(path, text, impl->d.script_deadline);
          if (stop.stop_requested()) return;  // the delivery is gone: nothing to paste into
          auto rest = [impl, r, finish]() {
            Result<void> out = r ? finish() : r;
            if (!out) {
              log::error(kPasteTarget, "Failed to paste transcription: {}", out.error().full());
              if (impl->d.late_failures) impl->d.late_failures->late_failure(out.error());
            }
          };
          if (!impl->d.main_loop) return rest();
          if (auto p = impl->d.main_loop->run_on_main(rest); !p) {
            log::error(kPasteTarget, "Failed to run paste on main thread: {}", p.error().full());
          }
        });
      if (!started) return fail(fmt::format("Failed to execute external script '{}': no thread to run it on", path.string()));
      return {};
    }
    case PasteMethod::ctrl_v:
    case PasteMethod::shift_insert:
    case PasteMethod::ctrl_shift_v: {
      auto not_started = I.reliable_paste(text, method, submit, keep, s.auto_submit_key);
      if (!not_started) {
        // The settling paste owns the submit key and the clipboard from here.
        I.after_paste(text, verdict, verdict_wanted);
        return {};
      }
      log::warn(kPasteTarget, "Reliable paste unavailable ({}); falling back to legacy paste", *not_started);
      if (auto r = paste_via_clipboard(text, method, s.paste_delay_ms, s.paste_delay_after_ms); !r) return r;
      return finish();
    }
  }
  return {};
}

void TextDelivery::repaste_last_transcript() {
  auto text = last_transcript();
  Result<void> r;
  if (!text) {
    r = fail("no transcript to paste again");
  } else {
    bool blank = true;
    for (unsigned char c : *text)
      if (!std::isspace(c)) blank = false;
    if (blank) {
      r = fail("the last transcript is empty");
    } else {
      log::info(kPasteTarget, "paste-again: restoring {} characters", char_count(*text));
      r = paste_text(*text, false);
    }
  }
  if (!r) log::warn(kPasteTarget, "paste-again failed: {}", r.error().full());
}

void TextDelivery::arm_focus() {
  auto id = frontmost_app_identity(*impl_->d.desktop);
  if (id) log::info("brook_fen_lib::focus", "focus: armed on '{}' ({})", id->name, id->key);
  std::lock_guard g(impl_->armed_mu);
  impl_->armed = std::move(id);
}

void TextDelivery::clear_armed_focus() {
  std::lock_guard g(impl_->armed_mu);
  impl_->armed.reset();
}

std::optional<AppIdentity> TextDelivery::armed_focus() const {
  std::lock_guard g(impl_->armed_mu);
  return impl_->armed;
}

void TextDelivery::set_submit_after_paste(bool submit) { impl_->submit_after.store(submit); }
bool TextDelivery::submit_after_paste() const { return impl_->submit_after.load(); }

std::optional<std::string> TextDelivery::last_transcript() const {
  {
    std::lock_guard g(impl_->last_mu);
    if (impl_->last) return impl_->last;
  }
  if (impl_->d.history) return impl_->d.history->latest_history_text();
  return std::nullopt;
}

void TextDelivery::set_last_transcript(std::string text) {
  std::lock_guard g(impl_->last_mu);
  impl_->last = std::move(text);
}

bool TextDelivery::paste_settling() const { return impl_->settling.load() > 0; }

void TextDelivery::settle_now() {
  std::shared_ptr<PendingPaste> job;
  {
    std::lock_guard g(impl_->pending_mu);
    job = std::move(impl_->pending);
    impl_->pending.reset();
  }
  if (job) impl_->reliable_paste_finish(job, nullptr, false);
}

}  // namespace bf::dictation
