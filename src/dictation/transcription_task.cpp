// The stop of a dictation and the road's stages after it (road.hpp). The stop does only what
// must show at once (tray and overlay, mute and media restored, stop sound) and hands the rest
// to the post-recording task, so the coordinator is free within milliseconds. The task stops
// the recorder, keeps the WAV, takes the live preview's text or transcribes, post-processes,
// records the usage row and the history entry and hands the paste to the delivery; between its steps it checks the cancellation
// generation, and whatever happens it tells the coordinator ProcessingFinished exactly once.
//
// The task runs on a thread of its own and the WAV is written on another, so the waits inside
// it (extra buffer, recorder stop, live reply, engine run) never hold a command worker. The
// task and its post-processing are the road's threads: a stop of those (the shutdown) ends
// the task as a cancel does, except that the recording is kept in the history to retry.
#include <chrono>
#include <thread>

#include "audio/duration_text.hpp"
#include "audio/feedback.hpp"
#include "audio/journal.hpp"
#include "audio/wav_writer.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/actions.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/road.hpp"
#include "dictation/stream_phase.hpp"
#include "managers/models/engine_names.hpp"
#include "text/unicode.hpp"

namespace bf::dictation {

namespace {

constexpr std::string_view T = kActionsTarget;
constexpr auto kLiveReplyLimit = std::chrono::seconds(30);
constexpr auto kCancelCheck = std::chrono::milliseconds(25);
// The words the history's retry uses for the same case.
constexpr std::string_view kNoSpeech = "Recording contains no speech";

std::string dur(Clock::duration d) { return audio::duration_text(d); }
std::int64_t ms_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void idle_look(const DictationApp& app) {
  if (auto* overlay = app.ports->overlay()) overlay->hide();
  app.ports->tray().show_state(TrayState::idle);
}

// The transcript through unchanged, in the language the dictation was made in.
PostProcessOutcome pass_through(const DictationApp& app, const PostProcessRequest& req) {
  auto s = app.settings();
  return PostProcessOutcome{req.transcription, req.alt ? s.alt_input_language : s.selected_language, std::nullopt,
                            std::nullopt, false};
}

// A claimed or half-written recording that no entry will name.
void remove_recording(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log::warn(T, "Failed to remove the unusable recording {}: {}", path.string(), ec.message());
}

}  // namespace

bool save_and_verify(const std::filesystem::path& path, std::vector<float> samples) {
  const std::uint64_t n = samples.size();
  if (auto r = audio::save_wav(path, std::move(samples)); !r) {
    log::error(T, "Failed to save WAV file: {}", r.error().full());
    remove_recording(path);
    return false;
  }
  auto count = wav_sample_count(path);
  if (count && *count != n) count = fail(fmt::format("WAV sample count mismatch: expected {}, got {}", n, *count));
  if (!count) {
    log::error(T, "WAV verification failed: {}", count.error().full());
    remove_recording(path);
    return false;
  }
  return true;
}

namespace {

// Writes a recording the exit cut short; its name, or empty when it could not be kept.
std::string write_recording(const history::HistoryManager& history, Clock& clock, std::vector<float> samples) {
  const auto unix_secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  auto name = claim_recording_name(history.recordings_dir(), unix_secs);
  if (!name) {
    log::error(T, "Failed to save WAV file: {}", name.error().full());
    return {};
  }
  if (!save_and_verify(history.recordings_dir() / *name, std::move(samples))) return {};
  return *name;
}

// The journal is the only copy of the audio left of a dictation kept without its recording:
// named after the entry, it becomes the entry's recording at the next start.
void keep_journal_for_entry(std::filesystem::path& journal, std::int64_t id) {
  std::error_code ec;
  if (journal.empty() || !std::filesystem::exists(journal, ec)) return;
  if (auto linked = audio::link_journal_to_entry(journal, id)) {
    log::info(T, "the dictation's journal is kept to give History entry {} its recording at the next start", id);
    journal = *linked;
  } else {
    // Left under its old name, the audio still comes back, only as an entry of its own.
    log::warn(T, "the dictation's journal cannot be named after History entry {} ({}); the next start recovers it "
                 "as an entry of its own", id, linked.error().full());
  }
}

// The entry of a dictation the exit cut short: its recording, and the transcript when one was
// made, so the user can retry it at the next start. True once the entry is committed with its
// recording, when its journal may go.
bool keep_for_retry(const history::HistoryManager& history, const std::string& file_name, const std::string& text,
                    bool post_process, std::filesystem::path& journal) {
  auto h = history;
  if (file_name.empty()) {
    if (journal.empty()) {
      log::error(T, "the application is closing and the recording could not be written; the dictation is lost");
      return false;
    }
    // The words are kept now; the journal gives their entry its recording at the next start.
    if (!text::uni::trim(text).empty()) {
      if (auto r = h.save_transcription("", text, post_process, std::nullopt, std::nullopt)) {
        keep_journal_for_entry(journal, r->id);
        return false;
      } else {
        log::error(T, "Failed to save the history entry of a dictation cut short by the exit: {}", r.error().full());
      }
    }
    log::error(T, "the application is closing and the recording could not be written; its journal is "
                  "recovered at the next start");
    return false;
  }
  if (auto r = h.save_transcription(file_name, text, post_process, std::nullopt, std::nullopt); !r) {
    log::error(T, "Failed to save the history entry of a dictation cut short by the exit: {}", r.error().full());
    return false;
  }
  log::info(T, "the application is closing; the dictation's recording is kept in History to retry");
  return true;
}

void paste_transcription(const App& app, const DeliveryRequest& d) {
  if (d.recording.stop_generation() != d.cancel_snapshot) {
    log::debug(T, "Transcription operation cancelled before paste");
    idle_look(*app);
    return;
  }
  // The user quit: whatever window has the focus now is not where they meant the text to go.
  if (app->closing->load()) {
    log::info(T, "the application is closing; the transcript is not pasted (it is in History)");
    return;
  }
  auto r = app->ports->delivery().paste(d.paste);
  if (r) {
    log::debug(T, "Text pasted successfully in {}", dur(app->clock->now() - d.scheduled));
  } else {
    log::error(T, "Failed to paste transcription: {}", r.error().full());
    app->emit("paste-error", nullptr);
  }
  // The overlay stays on its notice: the text went nowhere, or the history did not keep it.
  if (!r || !d.kept_in_history) show_error_look(*app);
  else idle_look(*app);
}

void tell_history_error(const DictationApp& app, const Error& e) {
  app.emit("history-error", fmt::format("The dictation could not be kept in History: {}", e.full()));
}

}  // namespace

void DictationRoad::post_recording(PostRecordingRequest t, const std::stop_token& stop) const {
  const App& app = app_;
  // Exactly one ProcessingFinished per task, on every way out.
  struct Finished {
    const App& app;
    ~Finished() {
      if (app->coordinator) app->coordinator->notify_processing_finished();
    }
  } finished{app};
  Clock& clock = *app->clock;
  auto& rm = t.recording;
  auto& tm = t.transcription;
  // The road's stop is the exit: the dictation then ends as a cancel does, but keeps its recording
  // (and its transcript, when one was made) for a retry. A cancel of the user's keeps nothing.
  auto user_cancelled = [&] { return rm.stop_generation() != t.cancel_snapshot; };
  auto exiting = [&] { return stop.stop_requested() && !user_cancelled(); };
  auto cancelled = [&] { return stop.stop_requested() || user_cancelled(); };

  log::debug(T, "Starting async transcription task for binding: {}", t.binding_id);
  const auto t1 = clock.now();
  audio::StopDetails stopped;
  auto samples = rm.stop_recording(t.binding_id, t.cancel_snapshot, &stopped);
  // The journal stays until the dictation's entry is committed with its recording, the user
  // cancels it or it holds nothing; on any other way out the next start turns it into an entry
  // to retry, or into the recording of the entry committed without one.
  std::filesystem::path journal = stopped.journal;
  auto drop_journal = [&] {
    audio::remove_journal(journal);
    journal.clear();
  };
  if (!samples) {
    log::debug(T, "No samples retrieved from recording stop");
    tm.end_live_preview_feed();
    idle_look(*app);
    return;
  }
  log::debug(T, "Recording stopped and samples retrieved in {}, sample count: {}", dur(clock.now() - t1),
             samples->size());
  if (cancelled()) {
    log::debug(T, "Transcription operation cancelled after recording stop");
    tm.end_live_preview_feed();
    if (!exiting() || samples->empty() ||
        keep_for_retry(t.history, write_recording(t.history, clock, std::move(*samples)), "", t.post_process, journal))
      drop_journal();
    idle_look(*app);
    return;
  }
  if (samples->empty()) {
    drop_journal();
    tm.end_live_preview_feed();
    if (stopped.recorder_failed) {
      log::error(T, "the recorder failed at the stop and nothing of the recording could be kept");
      emit_transcription_error(*app, fmt::format("The recording failed and nothing of it could be kept: {}",
                                                 stopped.failure));
      show_error_look(*app);
      return;
    }
    log::debug(T, "Recording produced no audio samples; skipping persistence");
    // The voice detector kept nothing: the user spoke too softly or not at all.
    emit_transcription_error(*app, std::string(kNoSpeech));
    show_error_look(*app);
    return;
  }

  // The WAV is written while the transcript is computed.
  const auto unix_secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  std::string file_name;
  auto [wav_tx, wav_rx] = make_channel<bool>();
  // The task waits for the save below; the worker is joined however the task leaves.
  Worker wav_saver;
  if (auto name = claim_recording_name(t.history.recordings_dir(), unix_secs); !name) {
    log::error(T, "Failed to save WAV file: {}", name.error().full());
    wav_tx.reset();
  } else {
    file_name = *name;
    auto path = t.history.recordings_dir() / file_name;
    // Renamed after its recording, so that a recovery reuses the WAV once it is written.
    if (!journal.empty()) journal = audio::link_journal_to_recording(journal, file_name);
    try {
      wav_saver = Worker("bf-wav-save", [path, copy = *samples, tx = std::move(wav_tx)](std::stop_token) mutable {
        bool ok = false;
        try {
          ok = save_and_verify(path, std::move(copy));
        } catch (const std::exception& e) {
          log::error(T, "WAV save task panicked: {}", e.what());
          remove_recording(path);
        }
        tx.send(ok);
      });
    } catch (const std::system_error& e) {
      log::error(T, "WAV save task panicked: {}", e.what());
      remove_recording(path);
    }
  }

  const auto t7 = clock.now();
  Result<std::string> transcript = fail("no transcript");
  bool have = false;
  if (auto live = tm.finish_live_preview(kLiveReplyLimit); !live) {
    transcript = std::unexpected(live.error());
    have = true;
  } else if (*live) {
    transcript = std::move(**live);
    have = true;
  }
  // A cancel stops the engine between decoding steps.
  if (!have) transcript = tm.transcribe(*samples, true, cancelled);

  auto verified_flag = wav_rx.recv();
  const bool verified = verified_flag && *verified_flag;
  // A recording that failed is gone from the disk: nothing may name it.
  if (!verified) file_name.clear();

  if (cancelled()) {
    log::debug(T, "Transcription operation cancelled before output handling");
    // An engine that ran to its end before the exit gave the whole transcript; a stopped one an error.
    if (!exiting() ||
        keep_for_retry(t.history, file_name, transcript ? *transcript : "", t.post_process, journal))
      drop_journal();
    idle_look(*app);
    return;
  }
  if (!transcript) {
    if (cancelled()) {
      log::debug(T, "Transcription operation cancelled after transcription error");
      if (!exiting()) drop_journal();
      idle_look(*app);
      return;
    }
    log::error(T, "Transcription failed: {}", transcript.error().full());
    // Before the transcription's own error, which the overlay then shows.
    if (verified) {
      if (auto r = t.history.save_transcription(file_name, "", t.post_process, std::nullopt, std::nullopt); !r) {
        log::error(T, "Failed to save failed history entry: {}", r.error().full());
        tell_history_error(*app, r.error());
      } else {
        drop_journal();
      }
    }
    emit_transcription_error(*app, transcript.error().full());
    show_error_look(*app);
    settle_logs(t.history);
    return;
  }
  log::debug(T, "Transcription completed in {}: '{}'", dur(clock.now() - t7), "[REDACTED]");
  if (t.post_process) {
    if (t.live_overlay && app->events) emit_stream_phase(*app->events, "polishing");
    else show_overlay_state(*app, "processing");
  }

  // Post-processing, abandoned at the next 25 ms check once the dictation is cancelled.
  PostProcessRequest req{*transcript, t.post_process, t.alt, true};
  auto outcome = post_process(req, cancelled);
  if (!outcome || cancelled()) {
    log::debug(T, "Transcription operation cancelled {}", outcome ? "before paste" : "during output handling");
    if (!exiting() || keep_for_retry(t.history, file_name, *transcript, t.post_process, journal))
      drop_journal();
    idle_look(*app);
    return;
  }
  PostProcessOutcome result = std::move(*outcome);
  HistoryRequest entry{t.history,
                       file_name,
                       *transcript,
                       t.post_process,
                       result.post_processed_text,
                       result.post_process_prompt,
                       samples->size(),
                       clock.now() - t7,
                       result.language,
                       result.translated};
  if (!verified)
    log::warn(T, "No verified recording for this dictation; saving the transcript without audio so it is still recoverable");
  const auto id = record(entry);
  const bool kept = id.has_value();
  if (kept && !verified) keep_journal_for_entry(journal, *id);
  else if (kept) drop_journal();
  struct Settle {
    const DictationRoad& road;
    const history::HistoryManager& history;
    ~Settle() { road.settle_logs(history); }
  } settle{*this, t.history};
  if (result.text.empty()) {
    // Nothing heard (the entry above keeps the recording); a clean-up that emptied a real
    // transcript is not this.
    if (text::uni::trim(*transcript).empty()) {
      emit_transcription_error(*app, std::string(kNoSpeech));
      show_error_look(*app);
      return;
    }
    if (kept) idle_look(*app);
    else show_error_look(*app);
    return;
  }
  if (exiting()) {
    log::info(T, "the application is closing; the transcript is not pasted (it is in History)");
    return;
  }
  deliver(DeliveryRequest{PasteRequest{result.text, t.submit_after_paste}, rm, t.cancel_snapshot, clock.now(), kept});
}

std::optional<PostProcessOutcome> DictationRoad::post_process(const PostProcessRequest& req,
                                                              const std::function<bool()>& cancelled) const {
  const App& app = app_;
  Clock& clock = *app->clock;
  auto [pp_tx, pp_rx] = make_channel<PostProcessOutcome>();
  auto passes = app->ports->post_processor();
  // A request it makes ends early through its own stop (the group's shutdown).
  if (!app->threads->spawn("bf-post-process", [passes, req, tx = std::move(pp_tx)](std::stop_token) mutable {
        tx.send(passes->post_process(req));
      })) {
    if (cancelled()) return std::nullopt;
    log::error(T, "the post-processing cannot start; delivering the transcript as it is");
  }
  // Abandoned at the next 25 ms check once the dictation is cancelled.
  for (;;) {
    RecvStatus st = RecvStatus::ok;
    auto got = pp_rx.recv_until(clock, clock.now() + kCancelCheck, &st);
    if (got) return std::move(*got);
    if (cancelled() || st == RecvStatus::closed) {
      // The passes ended without an answer: the transcript goes on as it is.
      if (st == RecvStatus::closed && !cancelled()) return pass_through(*app, req);
      return std::nullopt;
    }
  }
}

std::optional<std::int64_t> DictationRoad::record(const HistoryRequest& h) const {
  const App& app = app_;
  Clock& clock = *app->clock;
  if (app->usage) {
    const auto s = app->settings();
    history::UsageEvent ev;
    ev.ts = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    ev.audio_ms = history::samples_to_ms(h.audio_samples);
    ev.transcribe_ms = ms_of(h.transcribe_time);
    ev.words = history::count_words(h.transcription);
    ev.chars = history::count_chars(h.transcription);
    ev.model = s.selected_model;
    ev.language = h.language;
    ev.translated = h.translated;
    ev.post_processed = h.post_process;
    app->usage->record(ev);
  }
  auto history = h.history;
  auto r = history.save_transcription(h.file_name, h.transcription, h.post_process, h.post_processed_text,
                                      h.post_process_prompt);
  if (!r) {
    log::error(T, "Failed to save history entry: {}", r.error().full());
    tell_history_error(*app, r.error());
    return std::nullopt;
  }
  return r->id;
}

void DictationRoad::settle_logs(const history::HistoryManager& history) const {
  if (app_->usage)
    if (auto r = app_->usage->checkpoint_log(); !r)
      log::warn(T, "usage: folding the log into usage.db failed: {}", r.error().full());
  if (auto r = history.checkpoint_log(); !r)
    log::warn(T, "history: folding the log into history.db failed: {}", r.error().full());
}

void DictationRoad::deliver(DeliveryRequest d) const {
  auto app = app_;
  if (auto r = app->on_main([app, d] { paste_transcription(app, d); }); !r) {
    log::error(T, "Failed to run paste on main thread: {}", r.error().full());
    idle_look(*app);
  }
}

bool DictationApp::stop_threads(std::chrono::milliseconds limit) const {
  closing->store(true);
  // A recording still under way is stopped and kept for a retry, within the same limit. Should
  // its stop have reached the post-recording task first, the task keeps it instead.
  if (recording && history) {
    auto rm = *recording;
    auto h = *history;
    (void)threads->spawn("bf-exit-keep", [rm, h, c = clock](std::stop_token) mutable {
      auto binding = rm.recording_binding();
      if (!binding) return;
      log::info(T, "the application is closing during a recording; stopping it");
      audio::StopDetails stopped;
      auto samples = rm.stop_recording(*binding, rm.stop_generation(), &stopped);
      rm.remove_mute();
      if (!samples) return;
      if (samples->empty() ||
          keep_for_retry(h, write_recording(h, *c, std::move(*samples)), "", false, stopped.journal))
        audio::remove_journal(stopped.journal);
    });
  }
  if (threads->stop_and_join_for(limit)) return true;
  log::warn(T, "a dictation thread did not stop within {} ms; it is let go", limit.count());
  return false;
}

void emit_stream_phase(EventSink& events, std::string_view kind) {
  nlohmann::ordered_json j;
  j["phase"] = "working";
  j["kind"] = std::string(kind);
  events.emit("stream-phase-event", j);
}

void emit_transcription_error(const DictationApp& app, const std::string& text) {
  app.emit("transcription-error", models::mask_engine_names(text));
}

void TranscribeAction::stop(const App& app, const std::string& binding_id, const std::string& shortcut) const {
  DictationRoad(app).stop(StopRequest{binding_id, shortcut, post_process_, alt_, false});
}

void TranscribeAction::stop_and_submit(const App& app, const std::string& binding_id,
                                       const std::string& shortcut) const {
  DictationRoad(app).stop(StopRequest{binding_id, shortcut, post_process_, alt_, true});
}

void DictationRoad::stop(const StopRequest& request) const {
  const App& app = app_;
  const std::string& binding_id = request.binding_id;
  if (app->recording) app->recording->next_recording_session();
  if (!app->ports) {
    log::error(T, "TranscribeAction::stop: the dictation is not wired");
    if (app->coordinator) app->coordinator->notify_processing_finished();
    return;
  }
  app->ports->recording_keys().unregister_cancel_shortcut();
  Clock& clock = *app->clock;
  const auto t3 = clock.now();
  log::debug(T, "TranscribeAction::stop called for binding: {}", binding_id);
  if (!app->recording || !app->transcription || !app->history) {
    log::error(T, "TranscribeAction::stop: the recording, transcription or history manager is not managed");
    if (app->coordinator) app->coordinator->notify_processing_finished();
    return;
  }
  auto rm = *app->recording;
  app->ports->tray().show_state(TrayState::transcribing);
  const auto s = app->settings();
  const bool live_overlay = app->transcription->streaming() && s.overlay_style == settings::OverlayStyle::live;
  if (live_overlay && app->events) emit_stream_phase(*app->events, "transcribing");
  else if (!live_overlay) show_overlay_state(*app, "transcribing");
  rm.remove_mute();
  if (auto* media = app->ports->media()) media->resume_after_recording();
  if (s.audio_feedback) {
    const auto& ctx = rm.context();
    if (ctx.feedback && ctx.settings) {
      const auto as = ctx.settings->read();
      if (auto path = audio::feedback_sound_path(ctx.resource_dir, ctx.data_dir, as.sound_theme, true))
        ctx.feedback->play(as, *path, false);
    }
  }
  PostRecordingRequest task{rm,           *app->transcription, *app->history,        binding_id,
                            request.post_process, request.alt,  live_overlay,         rm.stop_generation(),
                            request.submit_after_paste};
  if (!app->threads->spawn("bf-dictation", [road = *this, task = std::move(task)](std::stop_token stop) mutable {
        road.post_recording(std::move(task), stop);
      })) {
    if (app->closing->load()) log::debug(T, "the application is closing; the dictation is dropped");
    else log::error(T, "the post-recording task cannot start: the system refused a thread");
    idle_look(*app);
    if (app->coordinator) app->coordinator->notify_processing_finished();
  }
  log::debug(T, "TranscribeAction::stop completed in {}", dur(clock.now() - t3));
}

void FinishAndSendAction::start(const App& app, const std::string&, const std::string&) const {
  if (!app->coordinator) {
    log::warn(T, "finish-and-send pressed but the coordinator is not initialised");
    return;
  }
  app->coordinator->send(FinishAndSend{});
}

void TestAction::start(const App& app, const std::string& binding_id, const std::string& shortcut) const {
  log::info(T, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, app->product_name);
}

void TestAction::stop(const App& app, const std::string& binding_id, const std::string& shortcut) const {
  log::info(T, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, app->product_name);
}

}  // namespace bf::dictation
