#include "commands/events.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"

namespace bf::commands {

namespace {

constexpr EventSpec kEvents[] = {
    {"read-state-event", "ReadStateEvent", "The read-aloud engine's state after every change.", true},
    {"read-voice-download-progress", "ReadVoiceDownloadProgress", "Progress of a read-aloud voice download.", true},
    {"scribe-state-event", "ScribeStateEvent", "The meeting recorder's state after every change.", true},
    {"scribe-check-in", "ScribeCheckIn", "The recorder asks whether the meeting goes on.", true},
    {"scribe-interrupted-event", "ScribeInterruptedEvent", "The meetings that were cut off and can be finished.",
     true},
    {"translator-progress", "TranslatorProgress", "Progress of setting up the local translator.", true},
    {"update-progress", "UpdateProgress", "Progress of an update download.", true},
    {"history-update-payload", "HistoryUpdatePayload", "A change of the dictation history.", true},
    {"stream-text-event", "StreamTextEvent", "Live text while dictating.", true},
    {"stream-phase-event", "StreamPhaseEvent", "The phase of the work after a dictation.", true},

    {"settings-changed", "{setting: string, value?: any, reset_bindings?: string[], error?: string}",
     "A setting changed outside the page that shows it (value: its new wire form)."},
    {"theme-changed", "Theme", "The theme setting changed."},
    {"check-for-updates", "null", "The user asked for an update check from the tray or a command."},
    {"log", "{level: i32, target: string, message: string}", "One log line (level 1 error to 5 trace)."},
    {"secure-input-changed", "SecureInputStatus", "Secure input was turned on or off."},
    {"native-keys-event", "{modifiers: string[], key: string?, is_key_down: bool, hotkey_string: string}",
     "A key seen while a shortcut is being recorded."},

    {"show-overlay", "string", "Shows the overlay in a state (\"recording\", \"transcribing\", ...)."},
    {"hide-overlay", "null", "Hides the overlay."},
    {"overlay-side", "string", "The screen edge the overlay sits at: \"top\" or \"bottom\"."},
    {"mic-level", "f32?[]", "Microphone levels while recording."},
    {"recording-ready", "null", "The microphone delivers samples."},
    {"recording-locked", "null", "A push-to-talk recording was locked on."},
    {"recording-error", "{error_type: string, detail: string}", "A recording could not start."},
    {"transcription-progress", "u8", "Percent of a long transcription."},
    {"transcription-error", "string", "A dictation could not be transcribed."},
    {"paste-error", "null", "The text could not be put where the user types."},
    {"history-error", "string", "A dictation could not be kept in the history (the reason, in words)."},

    {"model-state-changed", "{event_type: string, model_id: string?, model_name: string?, error: string?}",
     "The speech model was selected, loaded, unloaded or failed."},
    {"models-updated", "null", "The list of models changed."},
    {"model-deleted", "string", "A model (by id) was deleted."},
    {"model-download-progress", "{model_id: string, downloaded: u64, total: u64, percentage: f64}",
     "Progress of a model download."},
    {"model-verification-started", "string", "A downloaded model (by id) is being verified."},
    {"model-verification-completed", "string", "A downloaded model (by id) was verified."},
    {"model-download-complete", "string", "A model (by id) is downloaded."},
    {"model-download-failed", "{model_id: string, error: string}", "A model download failed."},
    {"model-download-cancelled", "string", "A model download (by id) was cancelled."},

    {"translator-status", "TranslatorStatus", "The local translator's state."},
    {"learned-fixes-changed", "null", "The learned fixes changed."},
    {"fix-box-show", "FixBoxShow", "Opens the fix box with its mode and text."},

    {"scribe-levels", "(u64, u64)", "Microphone and far-side peaks (0 to 1000) while a meeting records."},
    {"scribe-move-progress", "(u64, u64)", "Meetings moved so far, of all, while the folder moves."},
    {"speakers-changed", "null", "The Speakers window's view changed."},
    {"speakers-resorted", "string?", "Sorting the speakers again ended: null, or the failure."},

    {"read-follow-caption", "bool", "The read-aloud caption setting changed."},
    {"read-player-held", "bool", "The read-aloud player is held open, or let go."},
    {"read-region-unavailable", "null", "Reading a screen region is not possible here."},
    {"read-selection-empty", "{}", "There was no selected text to read."},
};

}  // namespace

std::span<const EventSpec> event_table() { return kEvents; }

const EventSpec* find_event(std::string_view name) {
  for (const auto& e : kEvents)
    if (e.name == name) return &e;
  return nullptr;
}

const types::Shape& event_payload(const EventSpec& spec) {
  static const std::vector<types::Shape> shapes = [] {
    std::vector<types::Shape> out;
    for (const auto& e : kEvents) {
      auto s = types::parse_shape(e.payload, type_registry());
      if (!s) {
        log::error(kLogTarget, "event {}: {}", e.name, s.error().full());
        std::abort();  // the table is fixed when the program is built
      }
      out.push_back(std::move(*s));
    }
    return out;
  }();
  return shapes[static_cast<std::size_t>(&spec - kEvents)];
}

Result<void> check_event(std::string_view name, const nlohmann::ordered_json& payload) {
  const EventSpec* spec = find_event(name);
  if (!spec) return fail(fmt::format("event \"{}\" is not in the event table", name), "unknown_event");
  const types::Shape& shape = event_payload(*spec);
  auto bad = [&](const Error& e) {
    return fail(fmt::format("event \"{}\" carries a payload of another shape: {}", name, e.full()), "event_shape");
  };
  // The decoder of a record lets unknown keys pass; an event's record carries exactly its own.
  if (shape.kind == types::Shape::Kind::Ref && payload.is_object()) {
    const auto* d = type_registry().find(shape.ref_id);
    if (d && d->kind == types::TypeDescription::Kind::Record) {
      for (const auto& [k, v] : payload.items()) {
        bool known = false;
        for (const auto& f : d->fields) known = known || f.name == k;
        if (!known) return bad(Error(fmt::format("unknown field `{}`", k)));
      }
      for (const auto& f : d->fields)
        if (!payload.contains(f.name)) return bad(types::missing_field(f.name));
    }
  }
  if (auto c = types::check_value(payload, shape, type_registry()); !c) return bad(c.error());
  return {};
}

}  // namespace bf::commands
