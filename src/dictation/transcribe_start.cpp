// The start of a dictation, on the coordinator thread: everything that must already run when
// the first word is spoken. The slow preparations (model load, voice-activity model, engine
// warm-up, stream worker) run elsewhere so that the recorder starts as early as possible;
// the only step that can fail the start is the recorder's.
#include <algorithm>
#include <cctype>
#include <thread>

#include "audio/duration_text.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/actions.hpp"
#include "dictation/coordinator.hpp"

namespace bf::dictation {

namespace {
constexpr std::string_view T = kActionsTarget;
std::string dur(Clock::duration d) { return audio::duration_text(d); }
}  // namespace

void show_overlay_state(const DictationApp& app, const std::string& state) {
  if (app.settings().overlay_style == settings::OverlayStyle::none) return;
  if (!app.ports->overlay()) return;
  auto ports = app.ports;
  if (auto r = app.on_main([ports, state] { ports->overlay()->show(state); }); !r)
    log::error(T, "Failed to show the overlay ({}): {}", state, r.error().full());
}

void show_error_look(const DictationApp& app) {
  auto* overlay = app.ports->overlay();
  if (app.settings().overlay_style != settings::OverlayStyle::none && overlay) {
    auto ports = app.ports;
    auto r = app.on_main([ports] { ports->overlay()->show_error_notice(); });
    if (r) {
      app.ports->tray().show_state(TrayState::idle);
      return;
    }
    log::error(T, "Failed to show the overlay's error notice: {}", r.error().full());
  }
  if (overlay) overlay->hide();
  app.ports->tray().show_state(TrayState::idle);
}

void preload_vad(audio::AudioRecordingManager manager) {
  if (auto r = manager.open_recorder(); !r) log::debug(T, "VAD pre-load failed: {}", r.error().full());
}

nlohmann::ordered_json recording_error_payload(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string type = "unknown";
  if (audio::is_microphone_permission_error(text)) type = "microphone_permission_denied";
  else if (lower.find("no input device found") != std::string::npos ||
           (lower.find("failed to fetch preferred config") != std::string::npos &&
            lower.find("coreaudio") != std::string::npos))
    type = "no_input_device";
  nlohmann::ordered_json j;
  j["error_type"] = type;
  j["detail"] = text;
  return j;
}

void TranscribeAction::start(const App& app, const std::string& binding_id, const std::string&) const {
  Clock& clock = *app->clock;
  const auto t0 = clock.now();
  log::debug(T, "TranscribeAction::start called for binding: {}", binding_id);
  if (app->closing->load()) {
    log::debug(T, "TranscribeAction::start: the application is closing; no dictation starts");
    return;
  }
  if (!app->ports) {
    log::error(T, "TranscribeAction::start: the dictation is not wired");
    return;
  }
  const auto& ports = *app->ports;
  ports.delivery().arm_focus();
  if (!app->transcription || !app->recording) {
    log::error(T, "TranscribeAction::start: the transcription or recording manager is not managed");
    return;
  }
  auto tm = *app->transcription;
  auto rm = *app->recording;

  const auto t4 = clock.now();
  if (alt_) transcription::set_language_override(app->settings().alt_input_language);
  else transcription::set_language_override(std::nullopt);
  tm.start_background_load();
  if (!app->threads->spawn("bf-vad-preload", [rm](std::stop_token) { preload_vad(rm); }))
    log::debug(T, "VAD pre-load failed: its thread did not start");
  const auto model_kickoff = clock.now() - t4;

  const auto t7 = clock.now();
  ports.tray().show_state(TrayState::recording);
  const auto tray = clock.now() - t7;
  if (auto* media = ports.media()) media->pause_for_recording();

  const auto t9 = clock.now();
  const auto s = app->settings();
  const std::string& in_lang = alt_ ? s.alt_input_language : s.selected_language;
  const std::string& out_lang = alt_ ? s.alt_output_language : s.output_language;
  // No local translator in this build: nothing to warm up.
  if (auto* translator = ports.translator()) {
    const bool translate = translator->needs_translation(in_lang, out_lang, s.translate_to_english);
    if (translate || s.auto_fix_transcripts) translator->prewarm("keydown");
  }

  std::string overlay_state = "recording";
  std::uint8_t vad_mode = s.vad_enabled ? 1 : 0;
  std::optional<models::ModelInfo> info;
  if (app->models) info = app->models->get_model_info(s.selected_model);
  // The live look only when a stream worker really started (a worker still busy with the
  // previous dictation refuses, and this one is then transcribed in batch).
  if (info && info->supports_streaming && tm.start_stream()) {
    overlay_state = "streaming";
    vad_mode = s.vad_enabled ? 2 : 0;
  }
  const auto plan = clock.now() - t9;

  const auto t11 = clock.now();
  if (s.overlay_style != settings::OverlayStyle::none)
    show_overlay_state(*app, s.overlay_style == settings::OverlayStyle::minimal ? "recording" : overlay_state);
  const auto overlay = clock.now() - t11;
  log::debug(T, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
             dur(model_kickoff), dur(tray), dur(plan), dur(overlay));
  log::debug(T, "Microphone mode - always_on: {}", s.always_on_microphone);

  auto started = rm.try_start_recording(binding_id, vad_mode);
  if (!started) {
    log::debug(T, "Failed to start recording: {}", started.error());
    tm.end_live_preview_feed();
    app->emit("recording-error", recording_error_payload(started.error()));
    show_error_look(*app);
    if (auto* media = ports.media()) media->resume_after_recording();
    transcription::set_language_override(std::nullopt);
  } else {
    log::debug(T, "Recording request accepted in {}; waiting for first microphone samples", dur(clock.now() - t0));
    const std::uint64_t session = rm.recording_session();
    auto ready = std::make_shared<Receiver<audio::Ready>>(std::move(*started));
    if (!app->threads->spawn("bf-mic-ready", [ready, rm, session](std::stop_token stop) {
          audio::wait_for_recording_ready(std::move(*ready), rm, session, stop);
        }))
      log::error(T, "the readiness step cannot start: its thread did not start");
    ports.recording_keys().register_recording_shortcuts();
  }
  log::debug(T, "TranscribeAction::start completed in {}", dur(clock.now() - t0));
}

}  // namespace bf::dictation
