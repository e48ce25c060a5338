// The coordinator's decisions and its thread. Only the coordinator thread touches
// CoordinatorState; the action operations run on it and may block it briefly, while inputs
// wait in the channel with the time stamps their senders took.
#include "dictation/coordinator.hpp"

#include <stdexcept>

#include "audio/duration_text.hpp"
#include "audio/visualizer.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::dictation {

namespace {

constexpr std::string_view T = kCoordinatorTarget;

std::string dur(Duration d) { return audio::duration_text(d); }

Duration saturating_since(TimePoint later, TimePoint earlier) {
  return later > earlier ? later - earlier : Duration::zero();
}

const std::string* recording_binding(const CoordinatorState& s) {
  if (auto* r = std::get_if<StageRecording>(&s.stage)) return &r->binding_id;
  return nullptr;
}

bool is_processing(const CoordinatorState& s) { return std::holds_alternative<StageProcessing>(s.stage); }

void to_idle(CoordinatorState& s) {
  s.stage = StageIdle{};
  s.recording_started.reset();
}

// The binding whose release may be a key bounce: the recording's, or the remembered press's
// while processing.
const std::string* current_binding(const CoordinatorState& s) {
  if (auto* b = recording_binding(s)) return b;
  if (is_processing(s) && s.remembered_press) return &s.remembered_press->binding_id;
  return nullptr;
}

}  // namespace

std::string debug_form(const CoordinatorStage& stage) {
  if (std::holds_alternative<StageIdle>(stage)) return "Idle";
  if (auto* r = std::get_if<StageRecording>(&stage)) return "Recording(\"" + r->binding_id + "\")";
  return "Processing";
}

CoordinatorAction begin_stop(CoordinatorState& s, const std::string& binding_id, const std::string& shortcut) {
  s.stage = StageProcessing{};
  s.recording_started.reset();
  s.locked = false;
  s.double_tap_wait.reset();
  return ActionStop{binding_id, shortcut};
}

std::optional<CoordinatorAction> handle_tap(CoordinatorState& s, const std::string& binding_id,
                                            const std::string& shortcut, TimePoint released, Duration threshold,
                                            ShortcutActivation activation) {
  // Without a start time the hold counts as endless.
  const bool long_hold = !s.recording_started || saturating_since(released, *s.recording_started) >= threshold;
  if (long_hold) return begin_stop(s, binding_id, shortcut);
  const Duration held = saturating_since(released, *s.recording_started);
  if (activation == ShortcutActivation::hold_or_double_tap) {
    log::debug(T, "Tap ({}) for '{}': waiting {} for a second press", dur(held), binding_id, dur(kDoubleTapWindow));
    s.double_tap_wait = DoubleTapWait{binding_id, shortcut, released + kDoubleTapWindow};
    return std::nullopt;
  }
  log::debug(T, "Tap ({}) for '{}': recording locked on until the next press", dur(held), binding_id);
  s.locked = true;
  return std::nullopt;
}

std::optional<CoordinatorAction> handle_press(CoordinatorState& s, const Input& in) {
  const bool hold_rules = in.activation != ShortcutActivation::toggle && !(s.recording_started && s.locked) &&
                          !(s.remembered_press && s.remembered_press->locked);

  // 1. Key bounce: a release waits 50 ms for a press of the same key that cancels it.
  if (hold_rules) {
    if (in.pressed && s.deferred_release && s.deferred_release->binding_id == in.binding_id) {
      s.deferred_release.reset();
      return std::nullopt;
    }
    const std::string* current = current_binding(s);
    if (!in.pressed && !s.deferred_release && current && *current == in.binding_id) {
      Duration tap = in.activation == ShortcutActivation::push_to_talk ? Duration::zero() : in.tap_threshold;
      s.deferred_release = DeferredRelease{in.binding_id, in.shortcut, in.at + kBounceWindow, in.at, tap, in.activation};
      return std::nullopt;
    }
  }

  // 2. Debounce of key presses (outside inputs are never debounced).
  if (in.pressed && !in.external) {
    if (s.last_press && saturating_since(in.at, *s.last_press) < kDebounce) {
      log::debug(T, "Debounced press for '{}'", in.binding_id);
      return std::nullopt;
    }
    s.last_press = in.at;
  }

  // 3. By stage.
  if (is_processing(s)) {
    auto& rp = s.remembered_press;
    if (rp && rp->binding_id != in.binding_id) {
      log::debug(T, "Ignoring input for '{}': '{}' is already pending", in.binding_id, rp->binding_id);
      return std::nullopt;
    }
    if (in.pressed && !rp) {
      rp = RememberedPress{in.binding_id, in.shortcut, in.at, in.activation == ShortcutActivation::toggle};
      log::debug(T, "Remembering press for '{}': pipeline busy", in.binding_id);
      return std::nullopt;
    }
    if (in.pressed && rp && (in.activation == ShortcutActivation::toggle || rp->locked)) {
      rp.reset();
      log::debug(T, "Forgetting remembered press for '{}'", in.binding_id);
      return std::nullopt;
    }
    log::debug(T, "Ignoring input for '{}': pipeline busy", in.binding_id);
    return std::nullopt;
  }

  const std::string* recording = recording_binding(s);
  if (!in.pressed) {
    if (hold_rules && recording && *recording == in.binding_id) {
      const bool with_threshold = in.activation == ShortcutActivation::hold_or_toggle ||
                                  in.activation == ShortcutActivation::hold_or_double_tap;
      return handle_tap(s, in.binding_id, in.shortcut, in.at, with_threshold ? in.tap_threshold : Duration::zero(),
                        in.activation);
    }
    return std::nullopt;
  }
  if (!recording) {
    s.stage = StageRecording{in.binding_id};
    s.recording_started = in.at;
    s.locked = in.activation == ShortcutActivation::toggle;
    return ActionStart{in.binding_id, in.shortcut};
  }
  if (*recording != in.binding_id) {
    log::debug(T, "Ignoring press for '{}': another binding is recording", in.binding_id);
    return std::nullopt;
  }
  if (s.double_tap_wait && s.double_tap_wait->binding_id == in.binding_id && in.at <= s.double_tap_wait->deadline) {
    s.double_tap_wait.reset();
    if (s.recording_started) s.locked = true;
    log::debug(T, "Double-tap for '{}': recording locked on until the next press", in.binding_id);
    return ActionRecordingLocked{};
  }
  if ((s.recording_started && s.locked) || (s.remembered_press && s.remembered_press->locked) ||
      in.activation == ShortcutActivation::toggle)
    return begin_stop(s, in.binding_id, in.shortcut);
  log::debug(T, "Ignoring press for '{}': key is held", in.binding_id);
  return std::nullopt;
}

// ---- the sending handle ----

void TranscriptionCoordinator::send(CoordinatorInput message) const {
  if (!tx_.send(std::move(message))) log::warn(T, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::send_input(std::string_view binding_id, std::string_view shortcut, bool pressed,
                                          ShortcutActivation activation, Duration tap_threshold, bool external,
                                          std::optional<TimePoint> at) const {
  Input in;
  in.binding_id = std::string(binding_id);
  in.shortcut = std::string(shortcut);
  in.tap_threshold = tap_threshold;
  in.pressed = pressed;
  in.external = external;
  in.activation = activation;
  in.at = at ? *at : clock_->now();
  send(std::move(in));
}

void TranscriptionCoordinator::notify_processing_finished() const { send(ProcessingFinished{}); }

// ---- the thread ----

void Coordinator::recording_locked_event() {
  if (!overlay_in_use(locked_->overlay)) return;
  auto app = locked_;
  auto r = app->on_main([app] {
    if (auto* overlay = app->ports->overlay()) overlay->emit("recording-locked", nullptr);
  });
  if (!r) log::debug(T, "recording-locked not sent: {}", r.error().full());
}

void Coordinator::dispatch(const std::optional<CoordinatorAction>& action, bool submit_after_paste) {
  if (!action) return;
  if (std::holds_alternative<ActionRecordingLocked>(*action)) {
    recording_locked_event();
    return;
  }
  if (auto* stop = std::get_if<ActionStop>(&*action)) {
    auto a = find_action_ ? find_action_(stop->binding_id) : nullptr;
    if (!a) {
      log::warn(T, "No action in ACTION_MAP for '{}'", stop->binding_id);
      return;
    }
    if (submit_after_paste) a->stop_and_submit(locked_, stop->binding_id, stop->shortcut);
    else a->stop(locked_, stop->binding_id, stop->shortcut);
    return;
  }
  const auto& start = std::get<ActionStart>(*action);
  auto back_to_idle = [&] {
    if (auto* b = recording_binding(state_); b && *b == start.binding_id) to_idle(state_);
  };
  auto a = find_action_ ? find_action_(start.binding_id) : nullptr;
  if (!a) {
    log::warn(T, "No action in ACTION_MAP for '{}'", start.binding_id);
    back_to_idle();
    return;
  }
  a->start(locked_, start.binding_id, start.shortcut);
  const bool began = activity_->recording(*locked_);
  if (!began) {
    log::debug(T, "Start for '{}' did not begin recording; staying idle", start.binding_id);
    back_to_idle();
    return;
  }
  if ((state_.recording_started && state_.locked) || (state_.remembered_press && state_.remembered_press->locked))
    recording_locked_event();
}

bool RecorderActivity::recording(const DictationApp& app) const { return app.recording && app.recording->is_recording(); }

Coordinator::Coordinator(const App& app, ActionLookup find_action, std::shared_ptr<const RecordingActivity> activity)
    : app_(app), clock_(app->clock), find_action_(std::move(find_action)), activity_(std::move(activity)) {
  if (!activity_) throw std::invalid_argument("the coordinator needs the recording activity");
}

void Coordinator::handle(CoordinatorInput message, TimePoint now) {
  locked_ = app_.lock();
  if (!locked_) return;
  struct Unlock {
    App& a;
    ~Unlock() { a.reset(); }
  } unlock{locked_};
  auto& s = state_;
  if (auto* in = std::get_if<Input>(&message)) {
    dispatch(handle_press(s, *in));
    return;
  }
  if (std::holds_alternative<Cancel>(message)) {
    s.deferred_release.reset();
    s.double_tap_wait.reset();
    s.remembered_press.reset();
    if (recording_binding(s)) to_idle(s);
    return;
  }
  if (std::holds_alternative<ProcessingFinished>(message)) {
    if (!is_processing(s)) {
      log::debug(T, "Ignoring processing-finished while stage is {}", debug_form(s.stage));
      return;
    }
    to_idle(s);
    if (s.remembered_press) {
      RememberedPress rp = std::move(*s.remembered_press);
      s.remembered_press.reset();
      log::debug(T, "Pipeline drained; starting remembered press for '{}'", rp.binding_id);
      s.stage = StageRecording{rp.binding_id};
      s.recording_started = rp.at;
      s.locked = rp.locked;
      dispatch(ActionStart{rp.binding_id, rp.shortcut});
    }
    return;
  }
  const bool finish = std::holds_alternative<FinishAndSend>(message);
  const std::string* recording = recording_binding(s);
  if (!recording) {
    if (finish) log::debug(T, "finish-and-send pressed with nothing recording; ignored");
    else log::debug(T, "auto-stop with nothing recording; ignored");
    return;
  }
  Input in;
  in.binding_id = *recording;
  in.pressed = true;
  in.external = true;
  in.activation = ShortcutActivation::toggle;
  in.at = now;
  if (finish) {
    log::debug(T, "finish-and-send: stopping '{}' and submitting after paste", in.binding_id);
    in.shortcut = "transcribe_submit";
  } else {
    log::info(T, "auto-stop: {} s of silence, finishing", std::get<AutoStop>(message).seconds);
    in.shortcut = "auto_stop";
  }
  dispatch(handle_press(s, in), finish);
}

std::optional<TimePoint> Coordinator::next_deadline() const {
  std::optional<TimePoint> d;
  if (state_.deferred_release) d = state_.deferred_release->deadline;
  if (state_.double_tap_wait && (!d || state_.double_tap_wait->deadline < *d)) d = state_.double_tap_wait->deadline;
  return d;
}

void Coordinator::handle_timeouts(TimePoint now) {
  locked_ = app_.lock();
  if (!locked_) return;
  struct Unlock {
    App& a;
    ~Unlock() { a.reset(); }
  } unlock{locked_};
  auto& s = state_;
  if (s.deferred_release && now >= s.deferred_release->deadline) {
    DeferredRelease dr = std::move(*s.deferred_release);
    s.deferred_release.reset();
    if (auto* b = recording_binding(s)) {
      if (*b == dr.binding_id)
        dispatch(handle_tap(s, dr.binding_id, dr.shortcut, dr.at, dr.tap_threshold, dr.activation));
    } else if (is_processing(s) && s.remembered_press && s.remembered_press->binding_id == dr.binding_id) {
      const Duration held = saturating_since(dr.at, s.remembered_press->at);
      if (held >= dr.tap_threshold) {
        s.remembered_press.reset();
        log::debug(T, "Forgetting remembered press for '{}': released after a {} hold while busy", dr.binding_id,
                   dur(held));
      } else if (dr.activation != ShortcutActivation::hold_or_double_tap) {
        log::debug(T, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains", dur(held),
                   dr.binding_id);
        s.remembered_press->locked = true;
      } else {
        s.remembered_press.reset();
        log::debug(T, "Tap ({}) for '{}' while busy: forgotten (double-tap mode)", dur(held), dr.binding_id);
      }
    }
  }
  if (s.double_tap_wait && now >= s.double_tap_wait->deadline) {
    DoubleTapWait w = std::move(*s.double_tap_wait);
    s.double_tap_wait.reset();
    const std::string* b = recording_binding(s);
    if (b && *b == w.binding_id && !s.locked && !(s.remembered_press && s.remembered_press->locked)) {
      log::debug(T, "No second press for '{}': ending the tap's recording", w.binding_id);
      dispatch(begin_stop(s, w.binding_id, w.shortcut));
    }
  }
}

void Coordinator::run(Receiver<CoordinatorInput> rx) {
  Clock& clock = *clock_;
  for (;;) {
    RecvStatus status = RecvStatus::ok;
    std::optional<CoordinatorInput> msg;
    if (auto deadline = next_deadline()) msg = rx.recv_until(clock, *deadline, &status);
    else msg = rx.recv(&status);
    if (msg) {
      handle(std::move(*msg), clock.now());
      continue;
    }
    if (status == RecvStatus::closed) break;
    handle_timeouts(clock.now());
  }
  log::debug(T, "Transcription coordinator exited");
}

Receiver<CoordinatorInput> open_transcription_coordinator(const App& app) {
  auto [tx, rx] = make_channel<CoordinatorInput>();
  app->coordinator = std::make_shared<TranscriptionCoordinator>(std::move(tx), app->clock);
  return std::move(rx);
}

void StartGate::open() {
  std::lock_guard g(mu_);
  if (state_ == State::waiting) state_ = State::opened;
  cv_.notify_all();
}

void StartGate::abandon() {
  std::lock_guard g(mu_);
  if (state_ == State::waiting) state_ = State::abandoned;
  cv_.notify_all();
}

bool StartGate::wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return state_ != State::waiting; });
  return state_ == State::opened;
}

// ---- the silence auto-stop watcher ----

void auto_stop_watcher(const App& app, audio::AudioRecordingManager manager, std::uint64_t session,
                       std::uint64_t start_ms, std::uint32_t seconds) {
  Clock& clock = *app->clock;
  for (;;) {
    clock.sleep_for(std::chrono::milliseconds(250));
    if (manager.recording_session() != session || !manager.is_recording()) return;
    const auto& voice = manager.voice_activity();
    if (!voice.seen.load(std::memory_order_acquire)) continue;
    const std::uint64_t elapsed = audio::voice_clock_ms(clock);
    const std::uint64_t since = std::max(start_ms, voice.last_ms.load());
    const std::uint64_t silence = elapsed > since ? elapsed - since : 0;
    if (silence >= static_cast<std::uint64_t>(seconds) * 1000) {
      if (auto c = app->coordinator) c->send(AutoStop{seconds});
      return;
    }
  }
}

}  // namespace bf::dictation
