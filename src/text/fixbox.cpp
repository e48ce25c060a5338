#include "text/fixbox.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text::vocab {

std::vector<LearnedFix> learn_from_edit(VocabState* state, EventSink* events, std::string_view old_text,
                                        std::string_view new_text, FixSource source) {
  if (!state) return {};
  auto count_auto = [&] {
    auto l = state->lists();
    return std::count_if(l.fixes.begin(), l.fixes.end(), [](const LearnedFix& f) { return f.auto_; });
  };
  const auto autos = count_auto();
  std::vector<LearnedFix> learned;
  for (const auto& [heard, meant] : changed_pairs(old_text, new_text)) {
    auto r = learn_fix(*state, heard, meant, source, false);
    if (!r) {
      log::error(kLogTarget, "learned fixes: could not save '{}' -> '{}': {}", heard, meant, r.error().full());
      continue;
    }
    if (*r) learned.push_back(**r);
  }
  if ((!learned.empty() || count_auto() != autos) && events) emit_changed(*events);
  return learned;
}

}  // namespace bf::text::vocab

namespace bf::text::fixbox {

namespace {

constexpr double kWidth = 440, kHeight = 252, kAboveBottom = 150;

std::string_view log_mode(FixMode m) {
  switch (m) {
    case FixMode::selection: return "Selection";
    case FixMode::last: return "Last";
    default: return "Nothing";
  }
}

std::int32_t round_away(double v) { return static_cast<std::int32_t>(std::lround(v)); }

}  // namespace

std::string_view wire_name(FixMode m) {
  switch (m) {
    case FixMode::selection: return "selection";
    case FixMode::last: return "last";
    default: return "nothing";
  }
}

std::optional<Monitor> monitor_for_point(FixWindow& w) {
  auto cur = w.cursor_position();
  if (cur) {
    for (const auto& m : w.monitors()) {
      if (m.scale <= 0) continue;
      auto left = static_cast<std::int64_t>(m.x / m.scale), top = static_cast<std::int64_t>(m.y / m.scale);
      auto w = static_cast<std::int64_t>(m.width / m.scale), h = static_cast<std::int64_t>(m.height / m.scale);
      if (left <= cur->first && cur->first < left + w && top <= cur->second && cur->second < top + h) return m;
    }
  }
  return w.main_monitor();
}

std::pair<std::int32_t, std::int32_t> window_position(const Monitor& m) {
  return {round_away((m.width - kWidth * m.scale) * 0.5 + m.x),
          round_away(m.y + m.height - kHeight * m.scale - kAboveBottom * m.scale)};
}

Result<std::shared_ptr<FixBox>> FixBox::create(Ports ports, std::shared_ptr<vocab::VocabState> fixes,
                                               std::shared_ptr<EventSink> events, std::shared_ptr<Clock> clock) {
  const std::pair<bool, std::string_view> required[] = {
      {ports.window != nullptr, "window"},
      {ports.delivery != nullptr, "delivery"},
      {ports.history != nullptr, "history"},
  };
  for (const auto& [set, part] : required)
    if (!set) return fail(fmt::format("the fix box has no {}", part));
  return std::shared_ptr<FixBox>(new FixBox(std::move(ports), std::move(fixes), std::move(events), std::move(clock)));
}

FixBox::FixBox(Ports ports, std::shared_ptr<vocab::VocabState> fixes, std::shared_ptr<EventSink> events,
               std::shared_ptr<Clock> clock)
    : ports_(std::move(ports)), fixes_(std::move(fixes)), events_(std::move(events)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

std::optional<std::string> FixBox::last_transcript() {
  if (auto t = ports_.delivery->remembered_transcript()) return t;
  auto e = ports_.history->latest_entry();
  if (!e || !*e) return std::nullopt;
  const auto& entry = **e;
  if (entry.post_processed_text && !uni::trim(*entry.post_processed_text).empty()) return entry.post_processed_text;
  return entry.transcription_text;
}

void FixBox::open_detached() {
  try {
    std::lock_guard g(opener_mu_);
    // A previous opening has long finished (it only reads the selection): joining it is quick.
    opener_ = Worker("bf-fix-box", [this](std::stop_token) { open_for_selection(); });
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "fix: could not start the fix box: {}", e.what());
  }
}

void FixBox::open_for_selection() {
  {
    std::lock_guard g(mu_);
    if (state_) {
      // Already open: shown and focused again, its content unchanged.
      show_on_main_thread(std::nullopt);
      return;
    }
  }
  State st;
  auto front = ports_.desktop ? ports_.desktop->frontmost_pid() : std::nullopt;
  bool use_last = true;
  if (front && *front != ports_.own_pid) {
    st.has_app = true;
    st.app_pid = *front;
    auto sel = ports_.desktop->capture_selection();
    if (!sel) {
      log::warn(kLogTarget, "fix: could not read the selection: {}", sel.error().full());
    } else if (*sel && !uni::trim(**sel).empty() && (*sel)->back() != '\n') {
      st.mode = FixMode::selection;
      st.text = **sel;
      use_last = false;
    }
  }
  if (use_last) {
    if (auto last = last_transcript()) {
      st.mode = FixMode::last;
      st.text = std::string(uni::trim(*last));
    } else {
      st.mode = FixMode::nothing;
      st.text.clear();
    }
  }
  log::debug(kLogTarget, "fix: opened ({}, {} chars)", log_mode(st.mode), uni::to_u32(st.text).size());
  FixBoxShow show{st.mode, st.text};
  {
    std::lock_guard g(mu_);
    state_ = std::move(st);
  }
  show_on_main_thread(show);
}

void FixBox::show_on_main_thread(std::optional<FixBoxShow> payload) {
  (void)ports_.window->run_on_main([this, payload] { show_window(payload); });
}

void FixBox::show_window(const std::optional<FixBoxShow>& payload) {
  auto& w = *ports_.window;
  if (!w.exists()) {
    log::error(kLogTarget, "fix: the fix box window does not exist");
    return;
  }
  if (auto m = monitor_for_point(w)) {
    auto [x, y] = window_position(*m);
    w.move(x, y, m->scale);
  } else {
    w.center();
  }
  w.show();
  w.focus();
  if (payload) w.emit_show(*payload);
}

std::optional<FixBoxShow> FixBox::current() const {
  std::lock_guard g(mu_);
  if (!state_) return std::nullopt;
  return FixBoxShow{state_->mode, state_->text};
}

std::optional<FixBox::State> FixBox::take_state() {
  std::lock_guard g(mu_);
  auto s = std::move(state_);
  state_.reset();
  return s;
}

void FixBox::hide() {
  (void)ports_.window->run_on_main([w = ports_.window] { w->hide(); });
}

bool FixBox::return_focus(std::int32_t pid) {
  if (!ports_.desktop) return false;
  ports_.desktop->activate(pid);
  for (int k = 0; k < 30; ++k) {
    if (ports_.desktop->frontmost_pid() == std::optional<std::int32_t>(pid)) return true;
    clock_->sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void FixBox::type_correction(const std::string& text) {
  Result<void> r = uni::to_u32(text).size() <= 80
                       ? ports_.delivery->type_text(text)
                       : ports_.delivery->paste_text(text);
  if (!r) log::warn(kLogTarget, "fix: typing the correction failed: {}", r.error().full());
}

// The newest entry is corrected when the shown text is its text: its transcript, or the
// post-processed text that was delivered and shown.
void FixBox::correct_history(const std::string& shown, const std::string& corrected) {
  auto e = ports_.history->latest_entry();
  if (!e || !*e) return;
  EntryView entry = **e;
  const auto want = uni::trim(shown);
  if (uni::trim(entry.transcription_text) == want) {
    entry.transcription_text = corrected;
  } else if (entry.post_processed_text && uni::trim(*entry.post_processed_text) == want) {
    entry.post_processed_text = corrected;
  } else {
    return;
  }
  if (auto r = ports_.history->update_entry(entry); !r)
    log::warn(kLogTarget, "fix: could not correct history entry {}: {}", entry.id, r.error().full());
}

std::vector<vocab::LearnedFix> FixBox::submit(const std::string& text) {
  auto st = take_state();
  if (!st) {
    hide();
    return {};
  }
  const std::string c(uni::trim(text));
  std::vector<vocab::LearnedFix> learned;
  bool deliver = false;
  if (c.empty() || st->mode == FixMode::nothing || c == uni::trim(st->text)) {
    // nothing to learn or deliver
  } else if (st->mode == FixMode::last) {
    learned = vocab::learn_from_edit(fixes_.get(), events_.get(), st->text, c, vocab::FixSource::edit);
    deliver = true;
  } else {
    std::size_t words = 0;
    for (const auto& w : split_words(st->text))
      if (!vocab::trim_word(w).empty()) ++words;
    if (words > 6) {
      learned = vocab::learn_from_edit(fixes_.get(), events_.get(), st->text, c, vocab::FixSource::fix_key);
    } else if (fixes_) {
      auto r = vocab::learn_fix(*fixes_, st->text, c, vocab::FixSource::fix_key, false);
      if (!r) {
        log::error(kLogTarget, "fix: could not save the fix: {}", r.error().full());
      } else if (*r) {
        learned.push_back(**r);
        if (events_) vocab::emit_changed(*events_);
      }
    }
    deliver = true;
  }
  const bool back = st->has_app && return_focus(st->app_pid);
  hide();
  if (!deliver) return learned;
  if (st->mode == FixMode::selection) {
    // The correction keeps the spacing around the selection.
    const std::string_view sel = st->text;
    const auto core = uni::trim(sel);
    const std::size_t lead = static_cast<std::size_t>(core.data() - sel.data());
    const std::string d = std::string(sel.substr(0, lead)) + c + std::string(sel.substr(lead + core.size()));
    if (back) {
      clock_->sleep_for(std::chrono::milliseconds(120));
      (void)ports_.window->run_on_main([this, d] { type_correction(d); });
    } else {
      log::warn(kLogTarget, "fix: could not return to the app; the correction is on the clipboard");
      if (ports_.desktop) (void)ports_.desktop->write_clipboard(d);
    }
  } else {
    ports_.delivery->set_last_transcript(c);
    correct_history(st->text, c);
  }
  log::info(kLogTarget, "fix: {} learned ({})", learned.size(), log_mode(st->mode));
  return learned;
}

void FixBox::cancel(bool give_back_focus) {
  auto st = take_state();
  if (st && give_back_focus && st->has_app) (void)return_focus(st->app_pid);
  hide();
}

}  // namespace bf::text::fixbox
