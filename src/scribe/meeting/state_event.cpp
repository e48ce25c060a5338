#include "scribe/meeting/state_event.hpp"

#include <cmath>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "managers/models/engine_names.hpp"

namespace bf::scribe {

using ojson = nlohmann::ordered_json;
namespace shell = platform::shell;

namespace {

template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}
ojson num(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
ojson opt_num(const std::optional<double>& v) { return v ? num(*v) : ojson(nullptr); }

bool file_is_there(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

ojson StateEvent::to_json() const {
  ojson j = ojson::object();
  j["phase"] = phase;
  j["recording_secs"] = num(recording_secs);
  j["paused"] = paused;
  j["marks"] = marks;
  j["mic_level"] = mic_level;
  j["loopback_level"] = loopback_level;
  j["warning"] = opt(warning);
  j["stage"] = opt(stage);
  j["eta_secs"] = opt_num(eta_secs);
  j["elapsed_secs"] = opt_num(elapsed_secs);
  j["transcript"] = opt(transcript);
  j["notes"] = opt(notes);
  j["lines"] = opt(lines);
  j["error"] = opt(error);
  j["suggestion"] = opt(suggestion);
  j["announced"] = opt(announced);
  j["consent_card"] = consent_card;
  j["consent_stopped"] = consent_stopped;
  j["title"] = opt(title);
  j["pack_enabled"] = pack_enabled;
  j["speaker_count"] = opt(speaker_count);
  j["speakers"] = opt(speakers);
  j["people"] = opt(people);
  j["audio_dir"] = opt(audio_dir);
  j["speakers_on"] = speakers_on;
  j["speaker_chips"] = speaker_chips;
  j["speakers_offer"] = speakers_offer;
  return j;
}

StateEvent idle_state_event(const settings::AppSettings& s) {
  StateEvent e;
  e.pack_enabled = s.scribe_enabled;
  e.speakers_on = s.scribe_separate_speakers.value_or(false);
  return e;
}

StateEvent build_state_event(const ScribeController& c) {
  const auto s = c.settings();
  StateEvent e = idle_state_event(s);
  ScribeStatus status = c.clone_status();
  e.warning = ScribeController::copy(c.warning_mu, c.warning);
  e.suggestion = ScribeController::copy(c.suggestion_mu, c.suggestion);
  e.title = ScribeController::copy(c.title_mu, c.title);
  e.speaker_count = ScribeController::copy(c.speaker_count_mu, c.speaker_count);
  bool stopped = c.consent_stopped.load();
  if (std::holds_alternative<Transcribing>(status) || is_finished(status)) e.consent_stopped = stopped;
  if (std::holds_alternative<Recording>(status)) {
    e.phase = "recording";
    {
      std::lock_guard g(c.session_mu);
      if (c.session) {
        StreamHealth h = c.session->health();
        e.recording_secs = h.recorded_secs;
        e.paused = h.paused;
        e.marks = h.marks;
        e.mic_level = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.mic_peak, 1000));
        e.loopback_level = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.loopback_peak, 1000));
        if (h.confirmed) e.announced = true;
      }
    }
    e.consent_card = c.consent_card.load() && e.recording_secs < 180.0;
  } else if (auto* t = std::get_if<Transcribing>(&status)) {
    e.phase = "transcribing";
    e.stage = t->stage;
    e.eta_secs = t->eta_secs;
    double el = std::chrono::duration<double>(c.host().clock->now() - t->started).count();
    e.elapsed_secs = el > 0 ? el : 0.0;
    e.speaker_chips = c.separation_pending.load() &&
                      (t->stage == "prepare" || t->stage == "mic" || t->stage == "loopback");
  } else if (auto* d = std::get_if<Done>(&status)) {
    e.phase = "done";
    e.transcript = lossy_utf8(d->transcript);
    e.notes = lossy_utf8(d->notes);
    e.audio_dir = lossy_utf8(d->audio_dir);
    e.lines = d->lines;
    e.people = d->people;
    e.speakers = d->speakers;
    e.speakers_offer = !s.scribe_separate_speakers.has_value() && !d->speakers &&
                       file_is_there(fs::path(d->audio_dir) / "loopback.wav");
  } else if (auto* f = std::get_if<Failed>(&status)) {
    e.phase = "failed";
    e.error = models::mask_engine_names(f->message);
  }
  return e;
}

void emit_state(const ControllerPtr& c) {
  StateEvent e = build_state_event(*c);
  c->host().emit("scribe-state-event", e.to_json());
  auto& p = c->pill;
  if (e.phase == "recording") {
    p.dismissed = false;
    if (p.check_in_card_open) return;
    if (p.minimized) return pill_window(c, 84, 32);
    double h = e.consent_card ? 188 : !e.warning ? 56 : e.warning->starts_with("loopback_permission") ? 148 : 112;
    return pill_window(c, 392, h);
  }
  p.check_in_card_open = false;
  p.minimized = false;
  if (e.phase == "transcribing") {
    if (p.dismissed) return hide_pill(c);
    bool tall = (e.elapsed_secs && *e.elapsed_secs >= 15.0) || e.speaker_chips || e.consent_stopped;
    return pill_window(c, 392, tall ? 112 : 56);
  }
  p.dismissed = false;
  if (e.phase == "done" || e.phase == "failed") {
    if (e.speakers_offer || e.consent_stopped) {
      pill_window(c, 392, 152);
      if (e.consent_stopped) return;
    } else {
      bool tall = e.speakers == "skipped-edited" || e.speakers == "failed";
      pill_window(c, 392, tall ? 152 : 112);
    }
    return hide_pill_later(c);
  }
  if (e.suggestion) return pill_window(c, 392, 112);
  hide_pill(c);
}

void hide_pill_later(const ControllerPtr& c) {
  std::uint64_t mine = ++c->pill.generation;
  auto clock = c->host().clock;
  auto deadline = clock->now() + std::chrono::seconds(45);
  std::weak_ptr<ScribeController> weak = c;
  (void)c->spawn("scribe-pill-hide", [weak, mine, clock, deadline](std::stop_token stop) {
    if (!sleep_until(*clock, deadline, stop)) return;
    auto ctl = weak.lock();
    if (!ctl || ctl->pill.generation.load() != mine) return;
    hide_pill(ctl);
    reset_finished_status(ctl);
  });
}

void reset_finished_status(const ControllerPtr& c) {
  bool changed = false;
  {
    std::lock_guard g(c->status_mu);
    if (is_finished(c->status) && !c->consent_stopped.load()) {
      c->status = Idle{};
      changed = true;
    }
  }
  if (!changed) return;
  c->set_warning(std::nullopt);
  emit_state(c);
}

void pill_window(const ControllerPtr& c, double width, double height) {
  ++c->pill.generation;
  auto& sh = c->host().shell;
  if (!sh || !sh->has_window(kPillLabel)) return;
  bool visible = false;
  if (auto v = sh->is_visible(kPillLabel))
    visible = *v;
  else
    log::warn(kScribeTarget, "scribe: pill visibility: {}", v.error().full());
  bool changed;
  {
    std::lock_guard g(c->pill.size_mu);
    changed = c->pill.last_width != width || c->pill.last_height != height;
    c->pill.last_width = width;
    c->pill.last_height = height;
  }
  if (changed || !visible) place_pill(c);
  if (!visible)
    if (auto r = sh->show_window(kPillLabel); !r) log::warn(kScribeTarget, "scribe: show pill: {}", r.error().full());
}

void hide_pill(const ControllerPtr& c) {
  ++c->pill.generation;
  auto& sh = c->host().shell;
  if (!sh || !sh->has_window(kPillLabel)) return;
  if (auto r = sh->hide_window(kPillLabel); !r) log::warn(kScribeTarget, "scribe: hide pill: {}", r.error().full());
}

namespace {

std::int32_t rnd(double v) { return static_cast<std::int32_t>(std::round(v)); }

bool holds(const ui::MonitorRect& m, std::int32_t x, std::int32_t y) {
  return x >= m.x && y >= m.y && x < m.x + static_cast<std::int64_t>(m.width) &&
         y < m.y + static_cast<std::int64_t>(m.height);
}

std::int32_t clamp_range(std::int64_t v, std::int64_t lo, std::int64_t span) {
  return static_cast<std::int32_t>(std::clamp(v, lo, lo + std::max<std::int64_t>(span, 0)));
}

PillSpot top_or_bottom(const ui::MonitorRect& m, double width, double height, bool bottom) {
  PillSpot r;
  double s = m.scale_factor;
  r.width = rnd(width * s);
  r.height = rnd(height * s);
  std::int32_t margin = rnd(24 * s);
  std::int64_t aw = m.work_width, ah = m.work_height;
  r.x = clamp_range(m.work_x + (aw - r.width) / 2, m.work_x, aw - r.width);
  std::int64_t y = bottom ? m.work_y + ah - r.height - margin : m.work_y + margin;
  r.y = clamp_range(y, m.work_y, ah - r.height);
  r.monitor = m;
  r.mode_used = bottom ? settings::ScribePillMode::bottom : settings::ScribePillMode::top;
  return r;
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

std::optional<PillSpot> pill_spot(settings::ScribePillMode mode, std::optional<settings::PixelPair> remembered,
                                  std::optional<ui::PointI> current, const std::vector<ui::MonitorRect>& monitors,
                                  double width, double height) {
  if (monitors.empty()) return std::nullopt;
  std::size_t chosen = 0;
  if (current)
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (holds(monitors[i], current->x, current->y)) {
        chosen = i;
        break;
      }
  const auto& m = monitors[chosen];
  using M = settings::ScribePillMode;
  if (mode == M::top) return top_or_bottom(m, width, height, false);
  if (mode == M::bottom) return top_or_bottom(m, width, height, true);
  if (!remembered) {
    auto r = top_or_bottom(m, width, height, false);
    r.mode_used = M::where_i_leave_it;
    return r;
  }
  auto [px, py] = *remembered;
  const ui::MonitorRect* size_mon = &m;
  for (const auto& mm : monitors)
    if (holds(mm, px, py)) {
      size_mon = &mm;
      break;
    }
  std::int32_t w = rnd(width * size_mon->scale_factor), h = rnd(height * size_mon->scale_factor);
  std::int64_t area = static_cast<std::int64_t>(w) * h;
  std::int64_t covered = 0;
  for (const auto& mm : monitors)
    covered += overlap(px, px + w, mm.x, mm.x + static_cast<std::int64_t>(mm.width)) *
               overlap(py, py + h, mm.y, mm.y + static_cast<std::int64_t>(mm.height));
  PillSpot r;
  r.width = w;
  r.height = h;
  r.monitor = *size_mon;
  r.mode_used = M::where_i_leave_it;
  if (area > 0 && covered >= area) {
    r.x = px;
    r.y = py;
    return r;
  }
  if (holds(*size_mon, px, py)) {
    r.x = clamp_range(px, size_mon->work_x, static_cast<std::int64_t>(size_mon->work_width) - w);
    r.y = clamp_range(py, size_mon->work_y, static_cast<std::int64_t>(size_mon->work_height) - h);
    return r;
  }
  auto t = top_or_bottom(m, width, height, false);
  t.gave_up = true;
  return t;
}

namespace {

std::string spot_text(settings::PixelPair p) { return fmt::format("({}, {})", p.first, p.second); }

void forget_spot(const ControllerPtr& c, settings::PixelPair old) {
  (void)c->host().settings->update_settings([](settings::AppSettings& s) {
    s.scribe_pill_position.reset();
    s.scribe_pill_mode = settings::ScribePillMode::top;
  });
  log::warn(kScribeTarget, "scribe: the remembered pill spot {} is on no monitor; back to Top", spot_text(old));
}

}  // namespace

std::optional<ui::PointI> pill_current_point(const ControllerPtr& c) {
  auto& sh = c->host().shell;
  if (!sh || !sh->has_window(kPillLabel)) return std::nullopt;
  if (auto vis = sh->is_visible(kPillLabel); vis && *vis) {
    auto pos = sh->outer_position(kPillLabel);
    auto size = sh->inner_size(kPillLabel);
    auto scale = sh->scale_factor(kPillLabel);
    if (pos && size) {
      double sc = scale && *scale > 0 ? *scale : 1.0;
      std::int64_t px = rnd(pos->x * sc), py = rnd(pos->y * sc);
      std::int64_t pw = rnd(size->width * sc), ph = rnd(size->height * sc);
      return ui::PointI{static_cast<std::int32_t>(px + pw / 2), static_cast<std::int32_t>(py + ph / 2)};
    }
  }
  // Wayland keeps window positions to itself: the pointer stands in there.
  auto p = ui::cursor_position(*sh);
  if (!p) return std::nullopt;
  for (const auto& m : ui::monitor_rects(*sh)) {
    double sc = m.scale_factor > 0 ? m.scale_factor : 1.0;
    double lx = m.x / sc, ly = m.y / sc;
    if (p->x >= lx && p->y >= ly && p->x < lx + m.width / sc && p->y < ly + m.height / sc)
      return ui::PointI{m.x + rnd(sc * (p->x - lx)), m.y + rnd(sc * (p->y - ly))};
  }
  return *p;
}

void place_pill(const ControllerPtr& c) {
  auto& sh = c->host().shell;
  if (!sh || !sh->has_window(kPillLabel)) return;
  auto s = c->settings();
  auto monitors = ui::monitor_rects(*sh);
  auto current = pill_current_point(c);
  double w, h;
  {
    std::lock_guard g(c->pill.size_mu);
    w = c->pill.last_width;
    h = c->pill.last_height;
  }
  auto spot = pill_spot(s.scribe_pill_mode, s.scribe_pill_position, current, monitors, w, h);
  if (!spot) {
    log::warn(kScribeTarget, "scribe: pill not placed, no monitor could be read");
    return;
  }
  if (spot->gave_up && s.scribe_pill_position) forget_spot(c, *s.scribe_pill_position);
  {
    std::lock_guard g(c->pill.spot_mu);
    c->pill.last_placed_spot = settings::PixelPair{spot->x, spot->y};
  }
  double sc = spot->monitor.scale_factor > 0 ? spot->monitor.scale_factor : 1.0;
  if (auto r = sh->set_size(kPillLabel, {std::max(1, spot->width) / sc, std::max(1, spot->height) / sc}); !r)
    log::warn(kScribeTarget, "scribe: pill size: {}", r.error().full());
  if (auto r = sh->set_position(kPillLabel, {spot->x / sc, spot->y / sc}); !r)
    log::warn(kScribeTarget, "scribe: pill position: {}", r.error().full());
}

void check_remembered_pill_spot(const ControllerPtr& c) {
  auto s = c->settings();
  if (s.scribe_pill_mode != settings::ScribePillMode::where_i_leave_it || !s.scribe_pill_position) return;
  auto& sh = c->host().shell;
  if (!sh) return;
  auto spot = pill_spot(s.scribe_pill_mode, s.scribe_pill_position, std::nullopt, ui::monitor_rects(*sh), 392, 56);
  if (spot && spot->gave_up) forget_spot(c, *s.scribe_pill_position);
}

void on_pill_moved(const ControllerPtr& c, settings::PixelPair physical) {
  {
    std::lock_guard g(c->pill.spot_mu);
    auto& last = c->pill.last_placed_spot;
    if (last && std::abs(last->first - physical.first) <= 2 && std::abs(last->second - physical.second) <= 2) {
      last.reset();
      return;
    }
  }
  if (c->settings().scribe_pill_mode != settings::ScribePillMode::where_i_leave_it) return;
  std::uint64_t gen = ++c->pill.move_generation;
  std::weak_ptr<ScribeController> weak = c;
  auto clock = c->host().clock;
  (void)c->spawn("scribe-pill-save", [weak, clock, physical, gen](std::stop_token stop) {
    if (!sleep_until(*clock, clock->now() + std::chrono::milliseconds(900), stop)) return;
    if (auto ctl = weak.lock()) save_pill_position(ctl, physical, gen);
  });
}

void save_pill_position(const ControllerPtr& c, settings::PixelPair physical, std::uint64_t move_generation) {
  if (c->pill.move_generation.load() != move_generation) return;
  bool saved = false;
  (void)c->host().settings->update_settings_if([&](settings::AppSettings& s) {
    if (s.scribe_pill_mode != settings::ScribePillMode::where_i_leave_it || s.scribe_pill_position == physical)
      return false;
    s.scribe_pill_position = physical;
    saved = true;
    return true;
  });
  if (saved) log::debug(kScribeTarget, "scribe: saved pill position {}", spot_text(physical));
}

void reset_pill_position(const ControllerPtr& c) {
  (void)c->host().settings->update_settings([](settings::AppSettings& s) {
    s.scribe_pill_position.reset();
    s.scribe_pill_mode = settings::ScribePillMode::top;
  });
  auto& sh = c->host().shell;
  if (sh && sh->has_window(kPillLabel))
    if (auto v = sh->is_visible(kPillLabel); v && *v) place_pill(c);
}

void pill_set_minimized(const ControllerPtr& c, bool minimized) {
  c->pill.minimized = minimized;
  if (minimized)
    pill_window(c, 84, 32);
  else
    pill_window(c, 392, 56);
}

void pill_dismiss(const ControllerPtr& c) {
  c->pill.dismissed = true;
  hide_pill(c);
}

void pill_check_in_resolved(const ControllerPtr& c) {
  c->pill.check_in_card_open = false;
  pill_window(c, 392, 56);
}

void pill_set_tooltip_open(const ControllerPtr& c, bool open) {
  double height;
  {
    std::lock_guard g(c->pill.size_mu);
    height = c->pill.last_height;
  }
  if (open) {
    if (height >= 132) return;
    {
      std::lock_guard g(c->pill.tooltip_mu);
      if (!c->pill.height_before_tooltip) c->pill.height_before_tooltip = height;
    }
    pill_window(c, 392, 132);
    return;
  }
  std::optional<double> saved;
  {
    std::lock_guard g(c->pill.tooltip_mu);
    saved = std::exchange(c->pill.height_before_tooltip, std::nullopt);
  }
  if (saved) pill_window(c, 392, *saved);
}

void pill_open_check_in(const ControllerPtr& c) {
  c->pill.minimized = false;
  c->pill.check_in_card_open = true;
  pill_window(c, 392, 112);
}

}  // namespace bf::scribe
