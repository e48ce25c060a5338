#include "audio/recording_manager.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "audio/duration_text.hpp"
#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::audio {

namespace {
constexpr const char* T = "brook_fen_lib::managers::audio";
constexpr const char* TA = "brook_fen_lib::actions";

// Calls to run once the locks of the operation that queued them are released (destroyed
// after them: declare it before the locks).
class AfterUnlock {
 public:
  AfterUnlock() = default;
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;
  ~AfterUnlock() {
    for (auto& call : calls_) call();
  }
  void add(std::function<void()> call) { calls_.push_back(std::move(call)); }

 private:
  std::vector<std::function<void()>> calls_;
};

std::string prev_muted_text(const std::optional<bool>& prev) {
  return prev ? (*prev ? "Some(true)" : "Some(false)") : "None";
}
}  // namespace

struct AudioRecordingManager::Inner {
  ManagerContext ctx;
  std::mutex state_mu;
  RecordingStateKind state = RecordingStateKind::Idle;
  std::string binding;
  std::mutex on_demand_mu;
  bool on_demand = true;
  mutable std::mutex stream_open_mu;
  bool stream_open = false;
  // A device open under way (it runs with stream_open_mu released, so that readers of the
  // stream state and the mute calls never wait for a device); opens and stops wait for it.
  bool stream_opening = false;
  std::condition_variable stream_opened;
  mutable std::mutex recorder_mu;
  std::unique_ptr<AudioRecorder> recorder;
  std::mutex capture_mu;
  bool capture_active = false;
  std::vector<float> carried;  // kept across a device change during the recording
  std::uint8_t vad_mode = 0;
  mutable std::mutex mute_mu;
  MuteState mute;
  std::atomic<std::uint64_t> stream_generation{0}, stop_generation{0}, recording_session{0};
  std::atomic<bool> is_recording{false};
  std::mutex cache_mu;
  DeviceCache device_cache;
  std::shared_ptr<MicLevelEmitter> levels;
  // The idle-close timers; stopped and joined before the recorder goes.
  TaskGroup timers;

  ~Inner() {
    timers.stop_and_join();
    if (recorder) recorder->close();
  }

  RecorderContext recorder_context() const {
    return RecorderContext{ctx.host, ctx.clock, ctx.resource_dir, levels, ctx.open_timeout,
                           ctx.stop_timeout};
  }

  // The system output's mute is a call into the platform, so it never runs under the
  // state locks: mute_op_mu orders the mute calls among themselves and is taken with no
  // other lock held; `mute` itself is read and written under mute_mu. Lock order:
  // mute_op_mu, then stream_open_mu, then mute_mu.
  std::mutex mute_op_mu;

  // Ends the mute, restoring the output's earlier state; logs when `loud`.
  void remove_mute_now(bool loud) {
    std::lock_guard op(mute_op_mu);
    MuteState was;
    {
      std::lock_guard g(mute_mu);
      was = mute;
      mute.applied = false;
    }
    if (!was.applied) return;
    if (was.prev_muted != true && ctx.mute) ctx.mute->set_muted(false);
    if (loud) bf::log::debug(T, "Mute removed (restored prev_muted={})", prev_muted_text(was.prev_muted));
  }
  // From an operation that holds stream_open_mu: the removal runs once it is released.
  void remove_mute_after(AfterUnlock& after) {
    after.add([this] { remove_mute_now(false); });
  }
};
Result<AudioRecordingManager> AudioRecordingManager::create(ManagerContext ctx) {
  auto inner = std::make_shared<Inner>();
  inner->levels = std::make_shared<MicLevelEmitter>(ctx.events, ctx.clock);
  inner->ctx = std::move(ctx);
  const AudioSettings s = inner->ctx.settings->read();
  inner->on_demand = !s.always_on_microphone;
  AudioRecordingManager m(inner);
  if (s.always_on_microphone)
    if (auto r = m.ensure_microphone_stream(); !r) return fail(r.error());
  return m;
}

const ManagerContext& AudioRecordingManager::context() const { return inner_->ctx; }
std::uint64_t AudioRecordingManager::stop_generation() const { return inner_->stop_generation.load(); }
std::uint64_t AudioRecordingManager::recording_session() const { return inner_->recording_session.load(); }
std::uint64_t AudioRecordingManager::next_recording_session() { return ++inner_->recording_session; }
bool AudioRecordingManager::is_recording() const { return inner_->is_recording.load(); }
RecordingStateKind AudioRecordingManager::state() const {
  std::lock_guard g(inner_->state_mu);
  return inner_->state;
}
bool AudioRecordingManager::stream_is_open() const {
  std::lock_guard g(inner_->stream_open_mu);
  return inner_->stream_open;
}
MuteState AudioRecordingManager::mute_state() const {
  std::lock_guard g(inner_->mute_mu);
  return inner_->mute;
}
std::optional<std::uint16_t> AudioRecordingManager::recorder_channel() const {
  std::lock_guard g(inner_->recorder_mu);
  if (!inner_->recorder) return std::nullopt;
  return inner_->recorder->selected_channel;
}
const AudioRecorder* AudioRecordingManager::recorder_for_test() const { return inner_->recorder.get(); }

void AudioRecordingManager::clear_device_cache() {
  std::lock_guard g(inner_->cache_mu);
  inner_->device_cache.reset();
}

Result<void> AudioRecordingManager::open_recorder() {
  Inner& m = *inner_;
  std::lock_guard g(m.recorder_mu);
  if (m.recorder) return {};
  const AudioSettings s = m.ctx.settings->read();
  auto r = AudioRecorder::create(s.vad_backend, m.recorder_context(), s.selected_channel, m.ctx.live_feed);
  if (!r) return fail(r.error());
  m.recorder = std::move(*r);
  return {};
}

Result<void> AudioRecordingManager::ensure_microphone_stream() {
  Inner& m = *inner_;
  Clock& clock = *m.ctx.clock;
  AfterUnlock after;
  std::unique_lock open_lock(m.stream_open_mu);
  m.stream_opened.wait(open_lock, [&] { return !m.stream_opening; });
  if (m.stream_open) {
    bool alive = true;
    {
      std::lock_guard g(m.recorder_mu);
      if (!m.recorder) {
        bf::log::trace(T, "Microphone stream already active");
        return {};
      }
      alive = !(m.recorder->failed() || (m.recorder->has_worker() && m.recorder->worker_finished()));
    }
    if (alive) {
      bf::log::trace(T, "Microphone stream already active");
      return {};
    }
    bf::log::warn(T, "Microphone stream is no longer running (device disconnected?); reopening");
    m.remove_mute_after(after);
    {
      std::lock_guard g(m.recorder_mu);
      m.recorder->close();
    }
    {
      std::lock_guard g(m.capture_mu);
      m.capture_active = false;
    }
    m.stream_open = false;
    clear_device_cache();
  }
  const auto t0 = clock.now();
  m.remove_mute_after(after);
  // The device is resolved and opened with the lock released; stream_opening keeps other
  // opens and stops out until the outcome is known.
  m.stream_opening = true;
  open_lock.unlock();
  struct OpenDone {
    Inner& m;
    std::unique_lock<std::mutex>& lock;
    ~OpenDone() {
      if (!lock.owns_lock()) lock.lock();
      m.stream_opening = false;
      m.stream_opened.notify_all();
    }
  } open_done{m, open_lock};
  AudioSettings s = m.ctx.settings->read();
  const auto t1 = clock.now();
  Resolution res = resolve_input_device(*m.ctx.host, m.ctx.lid.get(), m.cache_mu, m.device_cache, s, clock);
  const auto device_resolve = clock.now() - t1;
  const auto t2 = clock.now();
  if (auto r = open_recorder(); !r) return fail(r.error());
  const auto vad_ensure = clock.now() - t2;
  const auto t3 = clock.now();
  {
    std::lock_guard g(m.recorder_mu);
    if (m.recorder) {
      auto r = m.recorder->open(res.device);
      if (!r) {
        bf::log::warn(T, "Recorder open failed ({}); re-resolving device and retrying once",
                      r.error().message());
        clear_device_cache();
        res = resolve_input_device(*m.ctx.host, m.ctx.lid.get(), m.cache_mu, m.device_cache, s, clock);
        auto r2 = m.recorder->open(res.device);
        if (!r2) {
          Error e(fmt::format("Failed to open recorder: {}", r2.error().message()), r2.error().code);
          return fail(std::move(e));
        }
      }
    }
    bf::log::debug(T, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
                   duration_text(device_resolve), duration_text(vad_ensure),
                   duration_text(clock.now() - t3));
  }
  open_lock.lock();
  m.stream_open = true;
  if (res.stale_name) {
    auto changed = m.ctx.settings->clear_selected_microphone_if(*res.stale_name);
    if (changed && *changed && m.ctx.events)
      after.add([events = m.ctx.events] {
        events->emit("settings-changed",
                     nlohmann::ordered_json{{"setting", "selected_microphone"}, {"value", "Default"}});
      });
  }
  bf::log::info(T, "Microphone stream initialized in {}", duration_text(clock.now() - t0));
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  Inner& m = *inner_;
  AfterUnlock after;
  std::unique_lock open_lock(m.stream_open_mu);
  m.stream_opened.wait(open_lock, [&] { return !m.stream_opening; });
  if (!m.stream_open) return;
  m.remove_mute_after(after);
  {
    std::lock_guard g(m.recorder_mu);
    if (m.recorder) {
      bool active;
      {
        std::lock_guard c(m.capture_mu);
        active = m.capture_active;
      }
      if (active) {
        (void)m.recorder->stop();
        std::lock_guard c(m.capture_mu);
        m.capture_active = false;
      }
      m.recorder->close();
    }
  }
  m.stream_open = false;
  bf::log::debug(T, "Microphone stream stopped");
}

void AudioRecordingManager::schedule_idle_stream_close() {
  const std::uint64_t g = ++inner_->stream_generation;
  std::weak_ptr<Inner> weak = inner_;
  auto clock = inner_->ctx.clock;
  const auto after = inner_->ctx.idle_close_after;
  const auto deadline = clock->now() + after;
  // A newer generation makes an older timer a no-op, so each timer is left to run out.
  inner_->timers.spawn("mic-idle-close", [weak, clock, g, after, deadline](std::stop_token stop) {
    if (!bf::sleep_until(*clock, deadline, stop)) return;
    auto inner = weak.lock();
    if (!inner) return;
    AudioRecordingManager m(inner);
    std::lock_guard s(inner->state_mu);
    if (inner->stream_generation.load() == g && inner->state == RecordingStateKind::Idle) {
      bf::log::info(T, "Closing idle microphone stream after {}", duration_text(after));
      m.stop_microphone_stream();
    }
  });
}

std::expected<Receiver<Ready>, std::string> AudioRecordingManager::try_start_recording(
    const std::string& binding_id, std::uint8_t vad_mode) {
  Inner& m = *inner_;
  std::unique_lock state(m.state_mu);
  if (m.state != RecordingStateKind::Idle) return std::unexpected("Already recording");
  ++m.stream_generation;
  if (auto r = ensure_microphone_stream(); !r) {
    bf::log::error(T, "Failed to open microphone stream: {}", r.error().message());
    return std::unexpected(r.error().message());
  }
  std::lock_guard rec(m.recorder_mu);
  if (!m.recorder) return std::unexpected("Recorder not available");
  voice_activity_seen().store(false);
  const std::uint64_t start_ms = voice_clock_ms(*m.ctx.clock);
  last_voice_activity_ms().store(start_ms);
  if (!m.recorder->has_command_queue())
    return std::unexpected("Failed to start recorder: Recorder is not open");
  auto [tx, rx] = make_channel<Ready>();
  if (!m.recorder->send(CmdStart{std::move(tx), m.ctx.clock->now(), vad_mode}))
    return std::unexpected("Failed to start recorder: sending on a closed channel");
  const std::uint64_t session = ++m.recording_session;
  const AudioSettings s = m.ctx.settings->read();
  if (s.auto_stop_silence_secs != 0 && m.ctx.auto_stop_watcher) {
    auto watcher = m.ctx.auto_stop_watcher;
    AudioRecordingManager copy(inner_);
    std::thread([watcher, copy, session, start_ms, secs = s.auto_stop_silence_secs] {
      watcher(copy, session, start_ms, secs);
    }).detach();
  }
  {
    std::lock_guard c(m.capture_mu);
    m.capture_active = true;
    m.carried.clear();
    m.vad_mode = vad_mode;
  }
  m.state = RecordingStateKind::Recording;
  m.binding = binding_id;
  m.is_recording = true;
  bf::log::debug(T, "Recording requested for binding {}", binding_id);
  return std::move(rx);
}

namespace {
void close_after_use(AudioRecordingManager& mgr, std::mutex& on_demand_mu, const bool& on_demand,
                     SettingsAccess& settings) {
  bool od;
  {
    std::lock_guard g(on_demand_mu);
    od = on_demand;
  }
  if (!od) return;
  if (settings.read().lazy_stream_close) mgr.schedule_idle_stream_close();
  else mgr.stop_microphone_stream();
}
}  // namespace

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                        std::uint64_t s) {
  Inner& m = *inner_;
  Clock& clock = *m.ctx.clock;
  ++m.recording_session;
  {
    std::lock_guard g(m.state_mu);
    if (m.state != RecordingStateKind::Recording || m.binding != binding_id) return std::nullopt;
    m.state = RecordingStateKind::Stopping;
  }
  const AudioSettings settings = m.ctx.settings->read();
  if (settings.extra_recording_buffer_ms > 0) {
    bf::log::debug(T, "Extra recording buffer: sleeping {}ms before stopping",
                   settings.extra_recording_buffer_ms);
    const auto total = std::chrono::milliseconds(settings.extra_recording_buffer_ms);
    const auto begin = clock.now();
    while (clock.now() - begin < total) {
      if (m.stop_generation.load() != s) {
        bf::log::debug(T, "Recording stop cancelled during extra buffer");
        break;
      }
      const auto left = total - (clock.now() - begin);
      clock.sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(25)));
    }
  }
  std::vector<float> rec;
  {
    std::lock_guard g(m.recorder_mu);
    if (m.recorder) {
      auto r = m.recorder->stop();
      if (r) rec = std::move(*r);
      else bf::log::error(T, "stop() failed: {}", r.error().message());
    } else {
      bf::log::error(T, "Recorder not available");
    }
  }
  {
    std::lock_guard c(m.capture_mu);
    m.capture_active = false;
    if (!m.carried.empty()) {
      rec.insert(rec.begin(), m.carried.begin(), m.carried.end());
      m.carried.clear();
    }
  }
  {
    std::lock_guard g(m.state_mu);
    m.state = RecordingStateKind::Idle;
    m.is_recording = false;
  }
  close_after_use(*this, m.on_demand_mu, m.on_demand, *m.ctx.settings);
  if (m.stop_generation.load() != s) {
    bf::log::debug(T, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  if (!rec.empty() && rec.size() < 16000) rec.resize(20000, 0.0f);
  return rec;
}

void AudioRecordingManager::cancel_recording() {
  Inner& m = *inner_;
  ++m.recording_session;
  ++m.stop_generation;
  std::unique_lock g(m.state_mu);
  if (m.state == RecordingStateKind::Recording) {
    m.state = RecordingStateKind::Idle;
    m.is_recording = false;
    g.unlock();
    {
      std::lock_guard r(m.recorder_mu);
      if (m.recorder) (void)m.recorder->stop();
    }
    {
      std::lock_guard c(m.capture_mu);
      m.capture_active = false;
      m.carried.clear();
    }
    close_after_use(*this, m.on_demand_mu, m.on_demand, *m.ctx.settings);
  } else if (m.state == RecordingStateKind::Stopping) {
    bf::log::debug(T, "Cancellation requested while recording is stopping");
    g.unlock();
  } else {
    g.unlock();
  }
  remove_mute();
}

void AudioRecordingManager::remove_mute() { inner_->remove_mute_now(true); }

void AudioRecordingManager::apply_mute() {
  Inner& m = *inner_;
  std::lock_guard op(m.mute_op_mu);
  {
    std::lock_guard o(m.stream_open_mu);
    std::lock_guard g(m.mute_mu);
    if (m.mute.applied || !m.stream_open || !m.ctx.mute) return;
  }
  // A stream stop meanwhile queues its removal behind mute_op_mu, so it undoes this.
  const std::optional<bool> prev = m.ctx.mute->read_muted();
  m.ctx.mute->set_muted(true);
  {
    std::lock_guard g(m.mute_mu);
    m.mute.prev_muted = prev;
    m.mute.applied = true;
  }
  bf::log::debug(T, "Mute applied (prev_muted={})", prev_muted_text(prev));
}

// ---- settings operations --------------------------------------------------------------

Result<void> AudioRecordingManager::set_input_channel(std::optional<std::uint16_t> channel) {
  Inner& m = *inner_;
  std::lock_guard state(m.state_mu);
  if (m.state != RecordingStateKind::Idle) return fail("Cannot change the input channel while recording");
  const auto fallback = m.ctx.settings->read().selected_channel;
  bool was_open;
  {
    std::lock_guard g(m.stream_open_mu);
    was_open = m.stream_open;
  }
  if (was_open) {
    ++m.stream_generation;
    stop_microphone_stream();
  }
  {
    std::lock_guard g(m.recorder_mu);
    if (m.recorder) m.recorder->selected_channel = channel;
  }
  if (was_open) {
    if (auto r = ensure_microphone_stream(); !r) {
      std::lock_guard g(m.recorder_mu);
      if (m.recorder) m.recorder->selected_channel = fallback;
      return r;
    }
  }
  return {};
}

Result<void> AudioRecordingManager::restart_microphone_stream() {
  Inner& m = *inner_;
  clear_device_cache();
  bool was_open;
  {
    std::lock_guard g(m.stream_open_mu);
    was_open = m.stream_open;
  }
  if (!was_open) return {};
  ++m.stream_generation;
  // A dictation in progress keeps what it has recorded and goes on on the new device.
  bool resume = false;
  std::uint8_t vad_mode = 0;
  {
    std::lock_guard r(m.recorder_mu);
    bool active;
    {
      std::lock_guard c(m.capture_mu);
      active = m.capture_active;
      vad_mode = m.vad_mode;
    }
    if (active && m.recorder) {
      auto rec = m.recorder->stop();
      std::lock_guard c(m.capture_mu);
      if (rec) m.carried.insert(m.carried.end(), rec->begin(), rec->end());
      m.capture_active = false;
      resume = true;
    }
  }
  stop_microphone_stream();
  auto r = ensure_microphone_stream();
  if (r && resume) {
    std::lock_guard g(m.recorder_mu);
    auto [tx, rx] = make_channel<Ready>();
    if (m.recorder && m.recorder->send(CmdStart{std::move(tx), m.ctx.clock->now(), vad_mode})) {
      std::lock_guard c(m.capture_mu);
      m.capture_active = true;
    }
  }
  return r;
}

Result<void> AudioRecordingManager::set_microphone_mode(bool on_demand) {
  Inner& m = *inner_;
  bool current;
  {
    std::lock_guard g(m.on_demand_mu);
    current = m.on_demand;
  }
  if (!current && on_demand) {
    std::lock_guard state(m.state_mu);
    if (m.state == RecordingStateKind::Idle) {
      ++m.stream_generation;
      stop_microphone_stream();
    }
  } else if (current && !on_demand) {
    ++m.stream_generation;
    if (auto r = ensure_microphone_stream(); !r) return r;
  }
  std::lock_guard g(m.on_demand_mu);
  m.on_demand = on_demand;
  return {};
}

Result<void> AudioRecordingManager::set_vad_backend(VadBackend backend) {
  Inner& m = *inner_;
  std::lock_guard state(m.state_mu);
  if (m.state != RecordingStateKind::Idle) return fail("Cannot change the VAD backend while recording");
  const AudioSettings s = m.ctx.settings->read();
  auto fresh = AudioRecorder::create(backend, m.recorder_context(), s.selected_channel, m.ctx.live_feed);
  if (!fresh) return fail(fresh.error());
  bool was_open;
  {
    std::lock_guard g(m.stream_open_mu);
    was_open = m.stream_open;
  }
  ++m.stream_generation;
  if (was_open) stop_microphone_stream();
  std::unique_ptr<AudioRecorder> old;
  {
    std::lock_guard g(m.recorder_mu);
    old = std::move(m.recorder);
    m.recorder = std::move(*fresh);
  }
  if (was_open) {
    if (auto r = ensure_microphone_stream(); !r) {
      {
        std::lock_guard g(m.recorder_mu);
        m.recorder->close();
        m.recorder = std::move(old);
      }
      if (auto again = ensure_microphone_stream(); !again)
        bf::log::error(T, "Failed to restore microphone stream after VAD backend change failed: {}",
                       again.error().message());
      return fail(fmt::format("Failed to reopen microphone with {} VAD: {}", vad_backend_name(backend),
                              r.error().message()));
    }
  }
  bf::log::info(T, "VAD backend changed to {}", vad_backend_name(backend));
  return {};
}

// ---- readiness, overlay, helpers ------------------------------------------------------

Result<void> emit_overlay_event(EventSink& sink, std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
      }))
    return fail(fmt::format("invalid event name: {}", name));
  sink.emit(name, nullptr);
  return {};
}

void wait_for_recording_ready(Receiver<Ready> ready, AudioRecordingManager manager,
                              std::uint64_t session) {
  if (!ready.recv()) {
    bf::log::debug(TA, "Microphone readiness wait ended without receiving samples");
    return;
  }
  if (manager.recording_session() != session) {
    bf::log::debug(TA, "Microphone became ready for an inactive recording");
    return;
  }
  bf::log::debug(TA, "Microphone is receiving samples; recording is ready");
  const ManagerContext& ctx = manager.context();
  if (overlay_enabled().load() && ctx.events) (void)emit_overlay_event(*ctx.events, "recording-ready");
  if (manager.recording_session() == session) {
    const AudioSettings s = ctx.settings->read();
    if (s.audio_feedback && ctx.feedback)
      if (auto path = feedback_sound_path(ctx.resource_dir, ctx.data_dir, s.sound_theme, false))
        ctx.feedback->play(s, *path, true);
  }
  if (manager.recording_session() == session) {
    if (ctx.settings->read().mute_while_recording) manager.apply_mute();
  }
}

bool is_microphone_permission_error(std::string_view message) {
  std::string s(message);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("access is denied") != std::string::npos ||
         s.find("permission denied") != std::string::npos || s.find("0x80070005") != std::string::npos;
}

void end_live_preview_feed(StreamFeed& feed, std::atomic<bool>& streaming) {
  if (auto tx = feed.close()) {
    (void)tx->send(EndOfStream{});
    tx->reset();
  }
  streaming.store(false);
}

}  // namespace bf::audio
