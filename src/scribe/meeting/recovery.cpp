#include "scribe/meeting/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/session.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/capture/speaker_lines.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/retention.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {

namespace {

std::optional<WallTime> file_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

double raw_secs(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(n / 2) / 16000.0;
}

double wav_secs(const fs::path& p) { return raw_secs(p); }

// Milliseconds since 1970 from a session file, read only within years 1970 to 9999: outside
// them the conversion would overflow, and no recording happened there.
std::optional<WallTime> ms_time(const std::optional<std::int64_t>& ms) {
  if (!ms || *ms < 0 || *ms > 253402300799999) return std::nullopt;
  return WallTime(std::chrono::milliseconds(*ms));
}

// A 16 kHz mono 16-bit WAV without samples.
Result<void> write_empty_wav(const fs::path& p) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(0);
  return write_file_atomic(p, h);
}

FinishedSession job_from(const fs::path& folder, const SessionState& st, bool interruption) {
  FinishedSession f;
  f.folder = folder;
  f.mic_wav = folder / "mic.wav";
  if (read_wav_header(folder / "loopback.wav")) f.loopback_wav = folder / "loopback.wav";
  f.marks = st.marks;
  f.started_at = st.started_at;
  f.stopped_at = st.stopped_at ? st.stopped_at : std::optional<LocalDateTime>(st.heartbeat_at);
  f.recorded_secs = st.saved_secs.value_or(st.recorded_secs);
  if (st.confirmed)
    f.confirmed = Consent{st.confirmed->at_secs, WallTime(std::chrono::duration_cast<WallTime::duration>(
                                                     st.confirmed->at_wall.instant.time_since_epoch()))};
  f.announced = st.announced;
  f.title = st.title;
  if (interruption)
    f.interruption = Interruption{st.stopped_at.value_or(st.heartbeat_at), st.stop_reason.value_or("crash"),
                                  st.saved_secs.value_or(0.0)};
  return f;
}

// The settle step; true when the folder goes on to be recovered or queued.
bool settle(const fs::path& folder) {
  auto m = mark_recovered(folder);
  if (!m) {
    log::warn(kRecoveryTarget, "scribe: cannot recover {}: {}", folder.string(), m.error());
    return false;
  }
  if (*m == RecoveryMark::Done) {
    log::info(kRecoveryTarget, "scribe: meeting {} already has its transcript; not queued", folder.string());
    return false;
  }
  if (*m == RecoveryMark::Failed) {
    log::warn(kRecoveryTarget,
              "scribe: meeting {} already had an attempt at its transcript and still has none; not queued again "
              "(audio kept)",
              folder.string());
    return false;
  }
  return true;
}

std::expected<std::optional<RecoveryJob>, std::string> recover_folder(const fs::path& folder) {
  SessionState st = SessionState::load(folder).value_or(SessionState::reconstruct(folder));
  const fs::path mic_raw = folder / "mic.s16", far_raw = folder / "loopback.s16";
  std::error_code ec;
  const bool has_mic = fs::exists(mic_raw, ec), has_far = fs::exists(far_raw, ec);
  bool converted_before = false;
  if (!has_mic && !has_far) {
    if (!read_wav_header(folder / "mic.wav")) return std::unexpected(fmt::format("wav: {}: no audio to recover", folder.string()));
    converted_before = true;
  } else {
    double mic_s = raw_secs(mic_raw), far_s = raw_secs(far_raw);
    std::optional<WallTime> stop;
    for (const auto& p : {mic_raw, far_raw})
      if (auto t = file_time(p); t && (!stop || *t > *stop)) stop = *t;
    double mic_lead = st.mic_lead, far_lead = st.loopback_lead;
    if (st.mic_first_ms && st.loopback_first_ms) std::tie(mic_lead, far_lead) = stream_leads(ms_time(st.mic_first_ms), ms_time(st.loopback_first_ms));
    if (has_mic) {
      if (auto r = raw_to_wav(mic_raw, folder / "mic.wav", mic_lead); !r) return std::unexpected(r.error().text());
    } else if (!read_wav_header(folder / "mic.wav")) {
      if (auto r = write_empty_wav(folder / "mic.wav"); !r) return std::unexpected("io: " + r.error().full());
    }
    if (has_far && fs::file_size(far_raw, ec) >= 2)
      if (auto r = raw_to_wav(far_raw, folder / "loopback.wav", far_lead); !r) return std::unexpected(r.error().text());
    fs::remove(mic_raw, ec);
    fs::remove(far_raw, ec);
    st.mic_lead = mic_lead;
    st.loopback_lead = far_lead;
    if (!st.stopped_at) st.stopped_at = stop ? local_time(*stop) : st.heartbeat_at;
    if (!st.stop_reason) st.stop_reason = "crash";
    double longer = std::max(mic_s, far_s);
    if (!st.saved_secs) st.saved_secs = longer;
    st.status = (longer < 1.0 && *st.saved_secs < 1.0) ? "empty" : "awaiting-transcript";
    if (auto r = SessionState::save(folder, st); !r) return std::unexpected("io: " + r.error().full());
  }
  if (!st.saved_secs) st.saved_secs = std::max(wav_secs(folder / "mic.wav"), wav_secs(folder / "loopback.wav"));
  if (st.status == "empty") {
    log::info(kRecoveryTarget, "scribe: interrupted meeting {} kept under a second of audio; nothing to transcribe",
              folder.string());
    return std::optional<RecoveryJob>{};
  }
  bool interruption = !(converted_before && st.stop_reason == "rerun");
  RecoveryJob job{job_from(folder, st, interruption)};
  log::info(kRecoveryTarget, "scribe: recovered interrupted meeting {} ({}s of audio, stopped {}, {})", folder.string(),
            *st.saved_secs, format_rfc3339(st.stopped_at.value_or(st.heartbeat_at)), st.stop_reason.value_or("crash"));
  return std::optional<RecoveryJob>{std::move(job)};
}

// A page the recovery may read and rewrite: a meeting page the app wrote (not a link, not a
// device), inside the meetings folder. A damaged record can name any file; only these count.
bool own_meeting_page(const fs::path& page, const fs::path& destination) {
  struct stat sb;
  if (!page.is_absolute() || ::lstat(page.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  std::error_code e1, e2;
  const fs::path where = fs::weakly_canonical(page, e1);
  const fs::path dest = fs::weakly_canonical(destination, e2);
  if (e1 || e2) return false;
  const fs::path rel = where.lexically_relative(dest);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return false;
  return is_meeting_transcript(page);
}

void cut_off_speaker_runs(const fs::path& root, const fs::path& destination, const std::string& pattern) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    auto sp = SpeakersFile::load(dir);
    if (!sp || sp->run.status != "running") continue;
    sp->run.status = "failed";
    sp->run.error = "interrupted";
    if (auto segs = SegmentsFile::load(dir); segs && own_meeting_page(segs->transcript, destination)) {
      auto rebuilt = relabel_transcript_lines(*segs, nullptr, std::string("failed"), pattern);
      if (auto page = read_file(segs->transcript); page && sha256_hex(*page) == sp->written.transcript_sha256)
        if (write_file_atomic(segs->transcript, rebuilt.page)) sp->written.transcript_sha256 = sha256_hex(rebuilt.page);
    }
    (void)SpeakersFile::save(dir, *sp);
    log::info("brook_fen_lib::scribe::speakers", "speakers: {} was interrupted — marked failed", dir.string());
  }
}

}  // namespace

std::vector<RecoveryJob> collect_recovery_jobs(const ControllerPtr& c, const fs::path& root) {
  const auto settings = c->settings();
  cut_off_speaker_runs(root, destination_dir(settings, c->host()), settings.scribe_person_label);
  std::vector<fs::path> candidates;
  RecoveryCandidates rc(root);
  while (auto p = rc.next()) candidates.push_back(*p);
  std::sort(candidates.begin(), candidates.end());
  std::vector<RecoveryJob> jobs;
  for (const auto& folder : candidates) {
    if (!settle(folder)) continue;
    auto r = recover_folder(folder);
    if (!r) {
      log::warn(kRecoveryTarget, "scribe: cannot recover {}: {}", folder.string(), r.error());
      continue;
    }
    if (*r) jobs.push_back(std::move(**r));
  }
  for (const auto& folder : list_meeting_folders(root)) {
    if (std::any_of(jobs.begin(), jobs.end(), [&](const RecoveryJob& j) { return j.session.folder == folder; })) continue;
    if (!settle(folder)) continue;
    if (!read_wav_header(folder / "mic.wav")) {
      log::warn(kRecoveryTarget, "scribe: cannot queue {}: {}: mic.wav is not readable", folder.string(), folder.string());
      continue;
    }
    SessionState st = SessionState::load(folder).value_or(SessionState::reconstruct(folder));
    st.status = "awaiting-transcript";
    st.stop_reason = "rerun";
    if (!st.stopped_at) {
      if (auto t = file_time(folder / "mic.wav"))
        st.stopped_at = local_time(*t);
      else
        st.stopped_at = st.heartbeat_at;
    }
    st.saved_secs = st.recorded_secs > 0 ? st.recorded_secs
                                         : std::max(wav_secs(folder / "mic.wav"), wav_secs(folder / "loopback.wav"));
    if (auto r = SessionState::save(folder, st); !r) {
      log::warn(kRecoveryTarget, "scribe: cannot queue {}: {}", folder.string(), r.error().full());
      continue;
    }
    jobs.push_back({job_from(folder, st, false)});
    log::info(kRecoveryTarget, "scribe: meeting {} ended with Stop but has no transcript; queued once ({}s of audio)",
              folder.string(), *st.saved_secs);
  }
  return jobs;
}

std::vector<InterruptedRow> interrupted_meetings(const ControllerPtr& c) {
  std::vector<InterruptedRow> rows;
  auto root = meeting_audio_dir(c->host());
  if (!root) return rows;
  std::vector<InterruptedMeeting> list;
  InterruptedSessions it(*root);
  while (auto m = it.next()) list.push_back(std::move(*m));
  sort_interrupted_meetings(list);
  for (const auto& m : list) {
    const auto& st = m.state;
    InterruptedRow r;
    r.id = m.folder.filename().string();
    r.title = st.title;
    r.started_at = format_rfc3339(st.started_at);
    r.stopped_at = format_rfc3339(st.stopped_at.value_or(st.heartbeat_at));
    r.saved_secs = st.saved_secs.value_or(st.recorded_secs);
    r.reason = st.stop_reason.value_or("crash");
    r.status = st.status == "failed"         ? "failed"
               : st.status == "recovered"    ? "ready"
               : st.status == "transcribing" ? "transcribing"
                                             : "waiting";
    r.transcript = st.transcript;
    rows.push_back(std::move(r));
  }
  return rows;
}

void emit_interrupted(const ControllerPtr& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : interrupted_meetings(c)) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["title"] = r.title ? nlohmann::ordered_json(*r.title) : nlohmann::ordered_json(nullptr);
    j["started_at"] = r.started_at;
    j["stopped_at"] = r.stopped_at;
    j["saved_secs"] = r.saved_secs;
    j["reason"] = r.reason;
    j["status"] = r.status;
    j["transcript"] = r.transcript ? nlohmann::ordered_json(*r.transcript) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json ev = nlohmann::ordered_json::object();
  ev["meetings"] = std::move(list);
  c->host().emit("scribe-interrupted-event", ev);
}

namespace {

enum class Ready { yes, wait, never };

// Ready when the meeting pack for the language is downloaded and nothing records or is
// transcribed; never when no pack can transcribe the meeting language at all.
Ready ready_test(const ControllerPtr& c, std::string* why) {
  const auto& host = c->host();
  if (!host.transcriber || !host.packs) {
    *why = "transcription manager missing";
    return Ready::wait;
  }
  auto s = c->settings();
  auto pack = pick_meeting_pack(host.packs->pack_candidates(), meeting_language(s, host.shell ? host.shell->preferred_locale() : std::nullopt),
                                s.selected_model, s.selected_language, host.models.get());
  if (!pack.pack_id) {
    *why = "meetings_no_pack";
    return Ready::never;
  }
  if (!pack.installed) {
    *why = "meetings_pack_missing";
    return Ready::never;
  }
  if (host.process && host.process->dictation_recording()) return Ready::wait;
  return Ready::yes;
}

}  // namespace

void transcribe_interrupted(const std::weak_ptr<ScribeController>& weak, std::vector<RecoveryJob> jobs,
                            bool settle_first, std::stop_token stop) {
  std::shared_ptr<Clock> clock_ptr;
  if (auto c = weak.lock())
    clock_ptr = c->host().clock;
  else
    return;
  auto& clock = *clock_ptr;
  if (settle_first && !sleep_until(clock, clock.now() + std::chrono::seconds(5), stop)) return;
  for (auto& job : jobs) {
    const fs::path folder = job.session.folder;
    bool told = false;
    std::optional<std::string> never;
    Clock::time_point started{};
    // The controller is held only while a job is tested or runs: the wait has no limit.
    ControllerPtr c;
    for (;;) {
      if (stop.stop_requested()) return;
      c = weak.lock();
      if (!c) return;  // no controller: every job is dropped
      std::string why;
      Ready r = ready_test(c, &why);
      if (r == Ready::never) {
        never = why;
        break;
      }
      if (r == Ready::yes) {
        std::lock_guard g(c->status_mu);
        if (!is_busy(c->status) && !c->starting) {
          started = clock.now();
          c->status = Transcribing{std::nullopt, "prepare", started};
          break;
        }
      }
      c.reset();
      if (!told) {
        log::info(kRecoveryTarget, "scribe: {} waits for the meeting model and an idle recorder", folder.string());
        told = true;
      }
      if (!sleep_until(clock, clock.now() + std::chrono::seconds(3), stop)) return;
    }
    SessionState st = SessionState::load(folder).value_or(SessionState::reconstruct(folder));
    if (never) {
      // Waiting could last for ever: the meeting is failed now and can be tried again.
      st.status = "failed";
      (void)SessionState::save(folder, st);
      log::warn(kRecoveryTarget, "scribe: interrupted meeting {} cannot be transcribed: {} (audio kept)", folder.string(),
                *never);
      emit_interrupted(c);
      continue;
    }
    const std::string status_before = st.status;
    st.status = "transcribing";
    st.attempts += 1;
    std::expected<PipelineResult, std::string> result;
    if (auto w = SessionState::save(folder, st); !w) {
      result = std::unexpected(fmt::format("cannot record the attempt in session.json: {}", w.error().full()));
    } else {
      emit_interrupted(c);
      {
        std::lock_guard g(c->title_mu);
        c->title = job.session.title;
      }
      {
        std::lock_guard g(c->meeting_dir_mu);
        c->meeting_dir = folder.string();
      }
      c->separation_pending = false;
      emit_state(c);
      result = run_meeting_pipeline(c, job.session, job.session.title, started, stop);
      SessionState after = SessionState::load(folder).value_or(SessionState::reconstruct(folder));
      if (!result && result.error() == kPipelineStopped) {
        // Stopped with the app, not failed: the attempt does not count, and the next launch
        // queues the meeting again.
        after.status = status_before;
        if (after.attempts > 0) after.attempts -= 1;
        (void)SessionState::save(folder, after);
        log::info(kRecoveryTarget, "scribe: transcription of {} stopped with the app; the next launch makes it",
                  folder.string());
        return;
      }
      if (!result) {
        log::error(kRecoveryTarget, "scribe: transcription of interrupted meeting failed: {} (audio kept in {})",
                   result.error(), folder.string());
        after.status = "failed";
      } else {
        after.status = "recovered";
        after.transcript = result->paths.page_path.string();
      }
      (void)SessionState::save(folder, after);
      emit_interrupted(c);
      if (result)
        log::info(kRecoveryTarget, "scribe: transcript of interrupted meeting {} ({} lines) in {}s",
                  result->paths.page_path.string(), result->lines,
                  std::chrono::duration<double>(clock.now() - started).count());
    }
    if (result) {
      Done d;
      d.transcript = d.notes = result->paths.page_path.string();
      d.audio_dir = folder.string();
      d.lines = result->lines;
      if (result->speakers) {
        d.speakers = result->speakers->status;
        d.people = result->speakers->people;
      }
      finish_pipeline(c, d);
    } else {
      finish_pipeline(c, Failed{result.error()});
    }
    if (c->host().transcriber) c->host().transcriber->reset();
  }
}

bool start_recovery_queue(const ControllerPtr& c, std::vector<RecoveryJob> jobs) {
  std::weak_ptr<ScribeController> weak = c;
  return c->spawn("scribe-queue", [weak, jobs = std::move(jobs)](std::stop_token stop) mutable {
    transcribe_interrupted(weak, std::move(jobs), true, stop);
  });
}

void recover_meetings(const std::weak_ptr<ScribeController>& weak, std::stop_token stop) {
  std::shared_ptr<Clock> clock;
  {
    auto c = weak.lock();
    if (!c) return;
    clock = c->host().clock;
    if (auto root = meeting_audio_dir(c->host())) {
      auto jobs = collect_recovery_jobs(c, *root);
      if (!interrupted_meetings(c).empty()) {
        emit_interrupted(c);
        if (c->host().desktop) c->host().desktop->show_main_window();
      }
      if (!jobs.empty() && !start_recovery_queue(c, std::move(jobs)) && !c->shutting_down()) {
        log::error(kRecoveryTarget, "scribe: the recovery queue thread could not start");
        std::abort();
      }
    }
  }
  // The retention timer for the rest of the run; the controller is held only for each pass.
  for (;;) {
    if (auto c = weak.lock())
      enforce_retention(c);
    else
      return;
    if (!sleep_until(*clock, clock->now() + std::chrono::seconds(21600), stop)) return;
  }
}

std::expected<fs::path, std::string> meeting_folder_by_id(const fs::path& root, const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id.front() == '.')
    return std::unexpected("bad meeting id");
  fs::path p = root / id;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::unexpected("meeting not found");
  return p;
}

std::expected<void, std::string> interrupted_open(const ControllerPtr& c, const std::string& id) {
  auto root = meeting_audio_dir(c->host());
  if (!root) return std::unexpected(root.error());
  auto folder = meeting_folder_by_id(*root, id);
  if (!folder) return std::unexpected(folder.error());
  if (!c->host().desktop) return std::unexpected("no opener");
  std::string target = folder->string();
  if (auto st = SessionState::load(*folder); st && st->transcript) {
    // Only a transcript page in the transcript folder is opened; anything else opens the folder.
    auto page = contained_canonical(*st->transcript, {destination_dir(c->settings(), c->host())});
    if (page && page->extension() == ".md") target = page->string();
  }
  if (auto r = c->host().desktop->open(target); !r) return std::unexpected(r.error().full());
  return {};
}

std::expected<void, std::string> interrupted_dismiss(const ControllerPtr& c, const std::string& id) {
  auto root = meeting_audio_dir(c->host());
  if (!root) return std::unexpected(root.error());
  auto folder = meeting_folder_by_id(*root, id);
  if (!folder) return std::unexpected(folder.error());
  auto st = SessionState::load(*folder);
  if (!st) return std::unexpected("meeting not found");
  st->notice_dismissed = true;
  if (auto r = SessionState::save(*folder, *st); !r) return std::unexpected(r.error().full());
  emit_interrupted(c);
  return {};
}

std::expected<void, std::string> interrupted_rerun(const ControllerPtr& c, const std::string& id) {
  auto root = meeting_audio_dir(c->host());
  if (!root) return std::unexpected(root.error());
  auto folder = meeting_folder_by_id(*root, id);
  if (!folder) return std::unexpected(folder.error());
  auto st = SessionState::load(*folder);
  if (!st) return std::unexpected("meeting not found");
  if (st->status != "failed") return std::unexpected("meetings_not_failed");
  if (!read_wav_header(*folder / "mic.wav")) return std::unexpected("meetings_audio_gone");
  st->status = "awaiting-transcript";
  st->notice_dismissed = false;
  if (auto r = SessionState::save(*folder, *st); !r) return std::unexpected(r.error().full());
  std::vector<RecoveryJob> jobs{{job_from(*folder, *st, st->stop_reason && *st->stop_reason != "rerun")}};
  emit_interrupted(c);
  if (!start_recovery_queue(c, std::move(jobs))) return std::unexpected("the app is closing");
  return {};
}

}  // namespace bf::scribe
