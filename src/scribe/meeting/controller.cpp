#include "scribe/meeting/controller.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"
#include "scribe/meeting/monitor.hpp"
#include "scribe/meeting/naming.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/writer/index.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace {

std::optional<std::string> system_locale(const MeetingHost& h) {
  return h.shell ? h.shell->preferred_locale() : std::nullopt;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = text::uni::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Clears the start's claim on every way out that did not reach Recording.
struct StartingClaim {
  ScribeController& c;
  bool held = true;
  ~StartingClaim() {
    if (!held) return;
    std::lock_guard g(c.status_mu);
    c.starting = false;
  }
};

}  // namespace

std::expected<fs::path, std::string> meeting_audio_dir(const MeetingHost& host) {
  auto data = host.process ? host.process->app_data_dir() : fail("no data folder is known");
  if (!data) return std::unexpected(fmt::format("app data dir: {}", data.error().full()));
  fs::path dir = *data / "meeting-audio";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  return dir;
}

std::string meeting_folder_name(WallTime local_time, std::string_view slug) {
  std::time_t t = std::chrono::system_clock::to_time_t(local_time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16], time[8];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::strftime(time, sizeof time, "%H%M", &tm);
  return fmt::format("{}_{}_{}", date, time, slug.empty() ? std::string_view("meeting") : slug);
}

std::expected<void, std::string> start_recording(const ControllerPtr& c, std::optional<std::string> title,
                                                 std::optional<bool> announced) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  const MeetingHost& host = c->host();
  auto s = c->settings();
  if (!s.scribe_enabled) return std::unexpected("meetings_not_enabled");
  if (host.packs) {
    auto pack = pick_meeting_pack(host.packs->pack_candidates(), meeting_language(s, system_locale(host)), s.selected_model,
                                  s.selected_language, host.models.get());
    if (!pack.pack_id) return std::unexpected("meetings_no_pack");
    if (!pack.installed) return std::unexpected("meetings_pack_missing");
  }
  // The busy test and the claim are one lock hold, so two starts at once give one meeting.
  {
    std::lock_guard g(c->status_mu);
    if (is_busy(c->status) || c->starting) return std::unexpected("meetings_busy");
    c->starting = true;
  }
  StartingClaim claim{*c};
  if (host.process && host.process->dictation_recording()) return std::unexpected("meetings_dictation_active");

  s = c->settings();
  if (s.scribe_capture_loopback && !s.scribe_loopback_permission_requested) {
    if (host.process) host.process->ask_system_audio_permission();
    (void)host.settings->update_settings([](settings::AppSettings& x) { x.scribe_loopback_permission_requested = true; });
  }
  auto parent = meeting_audio_dir(host);
  if (!parent) return std::unexpected(parent.error());
  const std::string slug = slugify_title(title.value_or(""));
  const fs::path folder = unique_path(*parent / meeting_folder_name(host.clock->wall_now(), slug));

  CaptureOpenRequest req;
  req.folder = folder;
  req.microphone = trimmed_or_none(s.scribe_microphone);
  req.loopback_device = trimmed_or_none(s.scribe_loopback_device);
  req.capture_loopback = s.scribe_capture_loopback;
  req.denoise = s.noise_reduction;
  if (!host.capture) return std::unexpected("meeting capture is not available in this build");
  auto opened = host.capture->open(req);
  if (!opened) {
    log::error(kScribeTarget, "scribe: start failed: {}", opened.error().display());
    if (opened.error().kind == "microphone") return std::unexpected("meetings_microphone_unavailable");
    return std::unexpected(opened.error().display());
  }
  std::unique_ptr<CaptureSession> session = std::move(*opened);
  if (announced) {
    session->set_announced(*announced);
    session->save_state();
  }
  session->set_title(title);
  std::optional<std::string> unavailable = session->far_end_unavailable();
  if (unavailable) {
    log::warn(kScribeTarget, "scribe: recording the microphone only, what you hear could not open: {}", *unavailable);
    if (host.process) host.process->ask_system_audio_permission();
  }
  log::info(kScribeTarget, "scribe: recording '{}' started", folder.filename().string());

  {
    std::lock_guard g(c->session_mu);
    c->session = std::move(session);
  }
  {
    std::lock_guard g(c->meeting_dir_mu);
    c->meeting_dir = folder.string();
  }
  c->consent_card = !announced && s.scribe_announce_prompt;
  c->consent_stopped = false;
  {
    std::lock_guard g(c->ui_language_mu);
    c->ui_language = resolve_ui_language(s.app_language, system_locale(host));
  }
  {
    std::lock_guard g(c->title_mu);
    c->title = trimmed_or_none(title);
  }
  {
    std::lock_guard g(c->suggestion_mu);
    c->suggestion.reset();
  }
  {
    std::lock_guard g(c->speaker_count_mu);
    c->speaker_count.reset();
  }
  c->set_warning(unavailable ? std::optional<std::string>("loopback_unavailable") : std::nullopt);
  {
    std::lock_guard g(c->check_in_mu);
    CheckInState ci;
    ci.interval_secs = static_cast<double>(s.scribe_check_in_minutes) * 60.0;
    if (ci.interval_secs > 0) ci.next_due_secs = ci.interval_secs;
    c->check_in = ci;
  }
  {
    std::lock_guard g(c->status_mu);
    c->status = Recording{};
    c->starting = false;
    claim.held = false;
  }
  if (host.process) host.process->pause_media();
  emit_state(c);
  std::uint64_t gen = ++c->generation;
  start_recording_threads(c, gen);
  return {};
}

namespace {

std::unique_ptr<CaptureSession> take_session(ScribeController& c) {
  std::lock_guard g(c.session_mu);
  return std::move(c.session);
}

void end_check_ins(ScribeController& c) {
  std::lock_guard g(c.check_in_mu);
  c.check_in.reset();
}

}  // namespace

std::expected<void, std::string> stop_recording(const ControllerPtr& c) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  auto session = take_session(*c);
  if (!session) return std::unexpected("meetings_not_recording");
  ++c->generation;
  c->consent_card = false;
  end_check_ins(*c);
  auto title = ScribeController::copy(c->title_mu, c->title);
  auto finished = session->finish();
  session.reset();
  if (!finished) {
    std::string text = finished.error().display();
    c->set_status(Failed{text});
    emit_state(c);
    return std::unexpected(text);
  }
  log::info(kScribeTarget, "scribe: stopped after {:.1f}s ({} mark(s)); audio in {}", finished->recorded_secs,
            finished->marks.size(), finished->folder.string());
  if (c->host().process) c->host().process->resume_media();
  {
    std::lock_guard g(c->last_meeting_dir_mu);
    c->last_meeting_dir = finished->folder.string();
  }
  c->set_status(Transcribing{std::nullopt, "prepare", c->host().clock->now()});
  emit_state(c);
  if (c->host().pipeline) {
    c->host().pipeline->start(c, std::move(*finished), title);
  } else {
    {
      std::lock_guard g(c->meeting_dir_mu);
      c->meeting_dir.reset();
    }
    c->set_status(Failed{"meeting transcription is not available in this build"});
    emit_state(c);
  }
  return {};
}

std::optional<std::function<std::expected<double, std::string>()>> take_running_meeting(const ControllerPtr& c) {
  if (!c) return std::nullopt;
  std::shared_ptr<CaptureSession> session = take_session(*c);
  if (!session) return std::nullopt;
  ++c->generation;
  end_check_ins(*c);
  // The state file says "quit" before the stop begins: a stop that misses the exit's deadline
  // (or a process that ends during it) is recovered as a quit, not as a crash.
  session->set_stop_reason("quit");
  session->save_state();
  return [session]() -> std::expected<double, std::string> {
    auto f = session->finish_on_exit();
    if (!f) return std::unexpected(f.error().display());
    return *f;
  };
}

std::expected<void, std::string> cancel_recording(const ControllerPtr& c) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  auto session = take_session(*c);
  if (!session) return std::unexpected("meetings_not_recording");
  ++c->generation;
  c->consent_card = false;
  {
    std::lock_guard g(c->meeting_dir_mu);
    c->meeting_dir.reset();
  }
  end_check_ins(*c);
  fs::path folder = session->folder();
  auto finished = session->finish();
  session.reset();
  if (finished) {
    std::error_code ec;
    fs::remove_all(finished->folder, ec);
  } else {
    log::warn(kScribeTarget, "scribe: cancel: stop failed: {}", finished.error().display());
  }
  if (c->host().process) c->host().process->resume_media();
  c->set_status(Idle{});
  c->set_warning(std::nullopt);
  emit_state(c);
  return {};
}

std::expected<bool, std::string> toggle_pause(const ControllerPtr& c) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  bool now_paused;
  {
    std::lock_guard g(c->session_mu);
    if (!c->session) return std::unexpected("meetings_not_recording");
    if (c->session->paused())
      c->session->resume();
    else
      c->session->pause();
    c->session->save_state();
    now_paused = c->session->paused();
  }
  emit_state(c);
  return now_paused;
}

std::expected<double, std::string> add_mark(const ControllerPtr& c, std::optional<std::string> note) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  double t;
  {
    std::lock_guard g(c->session_mu);
    if (!c->session) return std::unexpected("meetings_not_recording");
    t = c->session->recorded_secs();
    c->session->add_mark(Mark{t, std::string(text::uni::trim(note.value_or("")))});
    c->session->save_state();
  }
  emit_state(c);
  return t;
}

void acknowledge(const ControllerPtr& c) {
  bool changed = false;
  {
    std::lock_guard g(c->status_mu);
    if (is_finished(c->status)) {
      c->status = Idle{};
      changed = true;
    }
  }
  if (!changed) return;
  c->set_warning(std::nullopt);
  emit_state(c);
}

void set_speaker_count(const ControllerPtr& c, std::optional<std::uint32_t> count) {
  {
    std::lock_guard g(c->speaker_count_mu);
    c->speaker_count = (count && *count >= 1 && *count <= 8) ? count : std::nullopt;
  }
  emit_state(c);
}

void handle_scribe_binding(const ControllerPtr& c, BindingAction action) {
  if (!c) return;
  switch (action) {
    case BindingAction::toggle: {
      ScribeStatus st = c->clone_status();
      if (std::holds_alternative<Recording>(st)) {
        if (auto r = stop_recording(c); !r) log::warn(kScribeTarget, "scribe: stop: {}", r.error());
      } else if (std::holds_alternative<Transcribing>(st)) {
        log::debug(kScribeTarget, "scribe: toggle ignored — transcribing");
      } else if (auto r = start_recording(c, std::nullopt, std::nullopt); !r) {
        log::warn(kScribeTarget, "scribe: start: {}", r.error());
        // A second start racing this one owns the status; only an idle recorder shows why.
        if (r.error() != "meetings_busy") {
          c->set_status(Failed{r.error()});
          emit_state(c);
        }
      }
      return;
    }
    case BindingAction::pause:
      if (auto r = toggle_pause(c))
        log::debug(kScribeTarget, "scribe: pause → paused={}", *r);
      else
        log::debug(kScribeTarget, "scribe: pause ignored: {}", r.error());
      return;
    case BindingAction::mark:
      if (auto r = add_mark(c, std::nullopt))
        log::debug(kScribeTarget, "scribe: mark at {:.1f}s", *r);
      else
        log::warn(kScribeTarget, "scribe: mark ignored: {}", r.error());
      return;
  }
}

std::expected<void, std::string> set_announced(const ControllerPtr& c, bool announced) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  std::lock_guard g(c->session_mu);
  if (c->session) {
    c->session->set_announced(announced);
    c->session->save_state();
  }
  return {};
}

void consent_told(const ControllerPtr& c) {
  {
    std::lock_guard g(c->session_mu);
    if (c->session) {
      c->session->set_announced(true);
      if (!c->session->has_confirmed())
        c->session->set_confirmed(Consent{c->session->recorded_secs(), c->host().clock->wall_now()});
      c->session->save_state();
    }
  }
  c->consent_card = false;
  emit_state(c);
}

void consent_close(const ControllerPtr& c) {
  c->consent_card = false;
  emit_state(c);
}

std::expected<void, std::string> consent_stop(const ControllerPtr& c) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  if (auto r = stop_recording(c); !r) return r;
  c->consent_stopped = true;
  emit_state(c);
  return {};
}

std::expected<void, std::string> check_in_reply(const ControllerPtr& c, bool keep) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  double recorded = 0.0;
  {
    std::lock_guard g(c->session_mu);
    if (c->session) recorded = c->session->recorded_secs();
  }
  {
    std::lock_guard g(c->check_in_mu);
    if (c->check_in) {
      c->check_in->pending_deadline.reset();
      if (keep && c->check_in->interval_secs > 0) c->check_in->next_due_secs = recorded + c->check_in->interval_secs;
    }
  }
  if (keep) return {};
  return stop_recording(c);
}

}  // namespace bf::scribe
