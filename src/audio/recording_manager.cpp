#include "audio/recording_manager.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/duration_text.hpp"
#include "audio/journal.hpp"
#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/thread_annotations.hpp"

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

  // Locks. device_mu orders the calls into the recorder and the device among themselves
  // (open, stop, close, commands, rebuilds): it is held across those calls, which block on
  // the device or the recorder thread, and is never taken with another lock held. The
  // state locks below are held only to read or write their own fields, never across a call
  // out, so readers, cancels and the mute calls never wait for a device. mute_op_mu orders
  // the mute calls and is taken with no other lock held. on_demand_mu is only held alone.
  // Order, outermost first: device_mu or mute_op_mu; state_mu; stream_mu; capture_mu;
  // mute_mu; cache_mu.
  Mutex device_mu;
  Mutex state_mu BF_ACQUIRED_AFTER(device_mu);
  Mutex stream_mu BF_ACQUIRED_AFTER(state_mu);
  Mutex capture_mu BF_ACQUIRED_AFTER(stream_mu);
  mutable Mutex mute_mu BF_ACQUIRED_AFTER(capture_mu);
  Mutex mute_op_mu;
  Mutex on_demand_mu;

  std::unique_ptr<AudioRecorder> recorder BF_GUARDED_BY(device_mu);
  // This manager's recordings' voice activity (its recorder writes it, its watcher reads it).
  const std::shared_ptr<VoiceActivity> voice = std::make_shared<VoiceActivity>();

  RecordingStateKind state BF_GUARDED_BY(state_mu) = RecordingStateKind::Idle;
  // A start is opening the stream (state still Idle): a second start is refused, a settings
  // change waits for it, and a cancel meanwhile makes it give up.
  bool starting BF_GUARDED_BY(state_mu) = false;
  std::string binding BF_GUARDED_BY(state_mu);

  bool stream_open BF_GUARDED_BY(stream_mu) = false;
  // The recorder's channel choice as readers see it (the recorder is device_mu's).
  std::optional<std::uint16_t> channel BF_GUARDED_BY(stream_mu);

  bool capture_active BF_GUARDED_BY(capture_mu) = false;
  std::vector<float> carried BF_GUARDED_BY(capture_mu);  // kept across a device change during the recording
  std::uint8_t vad_mode BF_GUARDED_BY(capture_mu) = 0;
  std::filesystem::path journal BF_GUARDED_BY(capture_mu);  // the recording's, while it records

  MuteState mute BF_GUARDED_BY(mute_mu);

  bool on_demand BF_GUARDED_BY(on_demand_mu) = true;

  // resolve_input_device takes the lock and the cache as a pair.
  std::mutex cache_mu;
  DeviceCache device_cache;

  std::atomic<std::uint64_t> stream_generation{0}, stop_generation{0}, recording_session{0};
  std::atomic<bool> is_recording{false};
  std::shared_ptr<MicLevelEmitter> levels;
  // The idle-close timers; stopped and joined before the recorder goes.
  TaskGroup timers;

  ~Inner() {
    timers.stop_and_join();
    if (recorder) recorder->close();
  }

  RecorderContext recorder_context() const {
    return RecorderContext{ctx.host, ctx.clock, ctx.resource_dir, levels, ctx.open_timeout,
                           ctx.stop_timeout, voice};
  }

  void clear_device_cache() {
    std::lock_guard g(cache_mu);
    device_cache.reset();
  }
  void set_stream_open(bool open) BF_EXCLUDES(stream_mu) {
    MutexLock g(stream_mu);
    stream_open = open;
  }
  bool stream_is_open() BF_EXCLUDES(stream_mu) {
    MutexLock g(stream_mu);
    return stream_open;
  }
  void set_channel(std::optional<std::uint16_t> c) BF_REQUIRES(device_mu) BF_EXCLUDES(stream_mu) {
    if (recorder) recorder->selected_channel = c;
    MutexLock g(stream_mu);
    channel = recorder ? recorder->selected_channel : std::nullopt;
  }
  // No recording and no start under way.
  bool idle() BF_EXCLUDES(state_mu) {
    MutexLock g(state_mu);
    return state == RecordingStateKind::Idle && !starting;
  }

  // Ends the mute, restoring the output's earlier state; logs when `loud`.
  void remove_mute_now(bool loud) BF_EXCLUDES(mute_op_mu, mute_mu) {
    MutexLock op(mute_op_mu);
    MuteState was;
    {
      MutexLock g(mute_mu);
      was = mute;
      mute.applied = false;
    }
    if (!was.applied) return;
    if (was.prev_muted != true && ctx.mute) ctx.mute->set_muted(false);
    if (loud) bf::log::debug(T, "Mute removed (restored prev_muted={})", prev_muted_text(was.prev_muted));
  }
  // From an operation that holds device_mu: the removal runs once it is released.
  void remove_mute_after(AfterUnlock& after) {
    after.add([this] { remove_mute_now(false); });
  }

  Result<void> open_recorder() BF_REQUIRES(device_mu);
  Result<void> ensure_stream(AfterUnlock& after) BF_REQUIRES(device_mu);
  void stop_stream(AfterUnlock& after) BF_REQUIRES(device_mu);
  // Stops the recorder's capture of a recording; its samples, or an empty recording (with
  // `failure` set when the recorder failed).
  std::vector<float> stop_capture(bool log_errors, std::string* failure = nullptr) BF_REQUIRES(device_mu);
  // A fresh journal for a recording about to start; empty when none can be made.
  std::filesystem::path new_journal();
};

Result<AudioRecordingManager> AudioRecordingManager::create(ManagerContext ctx) {
  auto inner = std::make_shared<Inner>();
  inner->levels = std::make_shared<MicLevelEmitter>(ctx.events, ctx.clock, ctx.overlay);
  inner->ctx = std::move(ctx);
  const AudioSettings s = inner->ctx.settings->read();
  {
    MutexLock g(inner->on_demand_mu);
    inner->on_demand = !s.always_on_microphone;
  }
  AudioRecordingManager m(inner);
  if (s.always_on_microphone)
    if (auto r = m.ensure_microphone_stream(); !r) return fail(r.error());
  return m;
}

const ManagerContext& AudioRecordingManager::context() const { return inner_->ctx; }
std::uint64_t AudioRecordingManager::stop_generation() const { return inner_->stop_generation.load(); }
std::uint64_t AudioRecordingManager::recording_session() const { return inner_->recording_session.load(); }
VoiceActivity& AudioRecordingManager::voice_activity() const { return *inner_->voice; }
std::uint64_t AudioRecordingManager::next_recording_session() { return ++inner_->recording_session; }
bool AudioRecordingManager::is_recording() const { return inner_->is_recording.load(); }
std::optional<std::string> AudioRecordingManager::recording_binding() const {
  MutexLock g(inner_->state_mu);
  if (inner_->state != RecordingStateKind::Recording) return std::nullopt;
  return inner_->binding;
}
RecordingStateKind AudioRecordingManager::state() const {
  MutexLock g(inner_->state_mu);
  return inner_->state;
}
bool AudioRecordingManager::stream_is_open() const { return inner_->stream_is_open(); }
MuteState AudioRecordingManager::mute_state() const {
  MutexLock g(inner_->mute_mu);
  return inner_->mute;
}
std::optional<std::uint16_t> AudioRecordingManager::recorder_channel() const {
  MutexLock g(inner_->stream_mu);
  return inner_->channel;
}
// Tests read it while nothing else runs.
const AudioRecorder* AudioRecordingManager::recorder_for_test() const BF_NO_THREAD_SAFETY_ANALYSIS {
  return inner_->recorder.get();
}

void AudioRecordingManager::clear_device_cache() { inner_->clear_device_cache(); }

Result<void> AudioRecordingManager::open_recorder() {
  MutexLock dev(inner_->device_mu);
  return inner_->open_recorder();
}

Result<void> AudioRecordingManager::Inner::open_recorder() {
  if (recorder) return {};
  const AudioSettings s = ctx.settings->read();
  auto r = AudioRecorder::create(s.vad_backend, recorder_context(), s.selected_channel, ctx.live_feed);
  if (!r) return fail(r.error());
  recorder = std::move(*r);
  set_channel(recorder->selected_channel);
  return {};
}

Result<void> AudioRecordingManager::ensure_microphone_stream() {
  AfterUnlock after;
  MutexLock dev(inner_->device_mu);
  return inner_->ensure_stream(after);
}

Result<void> AudioRecordingManager::Inner::ensure_stream(AfterUnlock& after) {
  Clock& clock = *ctx.clock;
  if (stream_is_open()) {
    if (!recorder || !(recorder->failed() || (recorder->has_worker() && recorder->worker_finished()))) {
      bf::log::trace(T, "Microphone stream already active");
      return {};
    }
    bf::log::warn(T, "Microphone stream is no longer running (device disconnected?); reopening");
    remove_mute_after(after);
    recorder->close();
    {
      MutexLock g(capture_mu);
      capture_active = false;
    }
    set_stream_open(false);
    clear_device_cache();
  }
  const auto t0 = clock.now();
  remove_mute_after(after);
  AudioSettings s = ctx.settings->read();
  const auto t1 = clock.now();
  Resolution res = resolve_input_device(*ctx.host, ctx.lid.get(), cache_mu, device_cache, s, clock);
  const auto device_resolve = clock.now() - t1;
  const auto t2 = clock.now();
  if (auto r = open_recorder(); !r) return fail(r.error());
  const auto vad_ensure = clock.now() - t2;
  const auto t3 = clock.now();
  if (recorder) {
    auto r = recorder->open(res.device);
    if (!r) {
      bf::log::warn(T, "Recorder open failed ({}); re-resolving device and retrying once", r.error().message());
      clear_device_cache();
      res = resolve_input_device(*ctx.host, ctx.lid.get(), cache_mu, device_cache, s, clock);
      auto r2 = recorder->open(res.device);
      if (!r2) {
        Error e(fmt::format("Failed to open recorder: {}", r2.error().message()), r2.error().code);
        return fail(std::move(e));
      }
    }
  }
  bf::log::debug(T, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", duration_text(device_resolve),
                 duration_text(vad_ensure), duration_text(clock.now() - t3));
  set_stream_open(true);
  if (res.stale_name) {
    auto changed = ctx.settings->clear_selected_microphone_if(*res.stale_name);
    if (changed && *changed && ctx.events)
      after.add([events = ctx.events] {
        events->emit("settings-changed",
                     nlohmann::ordered_json{{"setting", "selected_microphone"}, {"value", "Default"}});
      });
  }
  bf::log::info(T, "Microphone stream initialized in {}", duration_text(clock.now() - t0));
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  AfterUnlock after;
  MutexLock dev(inner_->device_mu);
  inner_->stop_stream(after);
}

void AudioRecordingManager::Inner::stop_stream(AfterUnlock& after) {
  if (!stream_is_open()) return;
  // Marked closed first: a mute asked for meanwhile finds no stream.
  set_stream_open(false);
  remove_mute_after(after);
  if (recorder) {
    bool active;
    {
      MutexLock c(capture_mu);
      active = capture_active;
    }
    if (active) {
      (void)recorder->stop();
      MutexLock c(capture_mu);
      capture_active = false;
    }
    recorder->close();
  }
  bf::log::debug(T, "Microphone stream stopped");
}

std::vector<float> AudioRecordingManager::Inner::stop_capture(bool log_errors, std::string* failure) {
  std::vector<float> rec;
  if (recorder) {
    auto r = recorder->stop();
    if (r) {
      rec = std::move(*r);
    } else {
      if (log_errors) bf::log::error(T, "stop() failed: {}", r.error().message());
      if (failure) *failure = r.error().message();
    }
  } else {
    if (log_errors) bf::log::error(T, "Recorder not available");
    if (failure) *failure = "Recorder not available";
  }
  return rec;
}

std::filesystem::path AudioRecordingManager::Inner::new_journal() {
  if (ctx.journal_dir.empty()) return {};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->wall_now().time_since_epoch()).count();
  auto j = claim_journal(ctx.journal_dir, ms);
  if (!j) {
    bf::log::warn(T, "no journal for this recording ({}); it is kept in memory only", j.error().full());
    return {};
  }
  return *j;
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
    AfterUnlock done;
    MutexLock dev(inner->device_mu);
    // Under device_mu no start can complete, so the check holds for the close.
    if (inner->stream_generation.load() == g && inner->idle()) {
      bf::log::info(T, "Closing idle microphone stream after {}", duration_text(after));
      inner->stop_stream(done);
    }
  });
}

std::expected<Receiver<Ready>, std::string> AudioRecordingManager::try_start_recording(
    const std::string& binding_id, std::uint8_t vad_mode) {
  Inner& m = *inner_;
  {
    MutexLock state(m.state_mu);
    if (m.state != RecordingStateKind::Idle || m.starting) return std::unexpected("Already recording");
    m.starting = true;
  }
  // A cancel from here on moves stop_generation; the start then gives up instead of
  // beginning a recording nobody wants.
  const std::uint64_t cancels = m.stop_generation.load();
  ++m.stream_generation;
  bool cancelled = false;
  std::optional<std::uint64_t> watch;  // the session for the auto-stop watcher
  std::uint32_t watch_secs = 0;
  std::uint64_t start_ms = 0;
  auto started = [&]() -> std::expected<Receiver<Ready>, std::string> {
    AfterUnlock after;
    MutexLock dev(m.device_mu);
    if (auto r = m.ensure_stream(after); !r) {
      bf::log::error(T, "Failed to open microphone stream: {}", r.error().message());
      return std::unexpected(r.error().message());
    }
    if (!m.recorder) return std::unexpected("Recorder not available");
    m.voice->seen.store(false);
    start_ms = voice_clock_ms(*m.ctx.clock);
    m.voice->last_ms.store(start_ms);
    if (!m.recorder->has_command_queue()) return std::unexpected("Failed to start recorder: Recorder is not open");
    auto [tx, rx] = make_channel<Ready>();
    auto journal = m.new_journal();
    if (!m.recorder->send(CmdStart{std::move(tx), m.ctx.clock->now(), vad_mode, journal})) {
      remove_journal(journal);
      return std::unexpected("Failed to start recorder: sending on a closed channel");
    }
    const std::uint64_t session = ++m.recording_session;
    {
      MutexLock state(m.state_mu);
      cancelled = m.stop_generation.load() != cancels;
      if (!cancelled) {
        m.state = RecordingStateKind::Recording;
        m.binding = binding_id;
        m.is_recording = true;
      }
    }
    if (cancelled) {
      bf::log::debug(T, "Recording start cancelled while the microphone opened");
      (void)m.stop_capture(false);
      remove_journal(journal);
      return make_channel<Ready>().second;  // its sender is gone: the readiness wait ends at once
    }
    // The capture fields are read under device_mu, still held: nobody sees the state between.
    {
      MutexLock c(m.capture_mu);
      m.capture_active = true;
      m.carried.clear();
      m.vad_mode = vad_mode;
      m.journal = std::move(journal);
    }
    watch_secs = m.ctx.settings->read().auto_stop_silence_secs;
    if (watch_secs != 0 && m.ctx.auto_stop) watch = session;
    bf::log::debug(T, "Recording requested for binding {}", binding_id);
    return std::move(rx);
  }();
  {
    MutexLock state(m.state_mu);
    m.starting = false;
  }
  if (cancelled) close_after_use();
  if (watch) {
    // Detached: it holds the manager itself and ends within one pass once the session moves on
    // or the recording ends.
    try {
      spawn_named("bf-auto-stop", [watcher = m.ctx.auto_stop, copy = *this, session = *watch, start_ms,
                                   secs = watch_secs] { watcher->watch(copy, session, start_ms, secs); })
          .detach();
    } catch (const std::system_error& e) {
      bf::log::error(T, "the auto-stop watcher cannot start: {}", e.what());
    }
  }
  return started;
}

void AudioRecordingManager::close_after_use() {
  Inner& m = *inner_;
  bool od;
  {
    MutexLock g(m.on_demand_mu);
    od = m.on_demand;
  }
  if (!od) return;
  if (m.ctx.settings->read().lazy_stream_close) schedule_idle_stream_close();
  else stop_microphone_stream();
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                        std::uint64_t s, StopDetails* details) {
  Inner& m = *inner_;
  Clock& clock = *m.ctx.clock;
  ++m.recording_session;
  {
    MutexLock g(m.state_mu);
    if (m.state != RecordingStateKind::Recording || m.binding != binding_id) return std::nullopt;
    m.state = RecordingStateKind::Stopping;
  }
  const AudioSettings settings = m.ctx.settings->read();
  if (settings.extra_recording_buffer_ms > 0) {
    bf::log::debug(T, "Extra recording buffer: sleeping {}ms before stopping", settings.extra_recording_buffer_ms);
    // Any stored number is waited without overflow: beyond what the clock can count, the wait
    // lasts until the stop is cancelled.
    const auto most = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2);
    const auto total = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(settings.extra_recording_buffer_ms, most))));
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
  std::string failure;
  std::filesystem::path journal;
  {
    MutexLock dev(m.device_mu);
    rec = m.stop_capture(true, &failure);
    MutexLock c(m.capture_mu);
    m.capture_active = false;
    journal = std::move(m.journal);
    m.journal.clear();
    if (!failure.empty()) {
      // The journal holds the whole recording written so far, across device changes too.
      rec.clear();
      if (!journal.empty()) {
        if (auto j = read_journal(journal); j) {
          rec = std::move(*j);
          if (rec.empty()) bf::log::error(T, "the recorder failed at the stop and its journal holds nothing");
          else bf::log::warn(T, "the recorder failed at the stop; {} samples recovered from the journal", rec.size());
        } else {
          bf::log::error(T, "the recorder failed at the stop and its journal cannot be read: {}", j.error().full());
        }
      }
      if (rec.empty()) rec = std::move(m.carried);
    } else if (!m.carried.empty()) {
      rec.insert(rec.begin(), m.carried.begin(), m.carried.end());
    }
    m.carried.clear();
  }
  {
    MutexLock g(m.state_mu);
    m.state = RecordingStateKind::Idle;
    m.is_recording = false;
  }
  close_after_use();
  if (m.stop_generation.load() != s) {
    bf::log::debug(T, "Recording stop cancelled; discarding captured samples");
    remove_journal(journal);
    return std::nullopt;
  }
  if (details) {
    details->journal = std::move(journal);
    details->recorder_failed = !failure.empty();
    details->failure = std::move(failure);
  } else {
    remove_journal(journal);
  }
  if (!rec.empty() && rec.size() < 16000) rec.resize(20000, 0.0f);
  return rec;
}

void AudioRecordingManager::cancel_recording() {
  Inner& m = *inner_;
  ++m.recording_session;
  ++m.stop_generation;
  RecordingStateKind was;
  {
    MutexLock g(m.state_mu);
    was = m.state;
    if (was == RecordingStateKind::Recording) {
      m.state = RecordingStateKind::Idle;
      m.is_recording = false;
    }
  }
  if (was == RecordingStateKind::Recording) {
    {
      MutexLock dev(m.device_mu);
      (void)m.stop_capture(false);
      MutexLock c(m.capture_mu);
      m.capture_active = false;
      m.carried.clear();
      remove_journal(m.journal);
      m.journal.clear();
    }
    close_after_use();
  } else if (was == RecordingStateKind::Stopping) {
    bf::log::debug(T, "Cancellation requested while recording is stopping");
  }
  remove_mute();
}

void AudioRecordingManager::remove_mute() { inner_->remove_mute_now(true); }

void AudioRecordingManager::apply_mute() {
  Inner& m = *inner_;
  MutexLock op(m.mute_op_mu);
  if (!m.ctx.mute || !m.stream_is_open()) return;
  {
    MutexLock g(m.mute_mu);
    if (m.mute.applied) return;
  }
  // A stream stop meanwhile queues its removal behind mute_op_mu, so it undoes this.
  const std::optional<bool> prev = m.ctx.mute->read_muted();
  m.ctx.mute->set_muted(true);
  {
    MutexLock g(m.mute_mu);
    m.mute.prev_muted = prev;
    m.mute.applied = true;
  }
  bf::log::debug(T, "Mute applied (prev_muted={})", prev_muted_text(prev));
}

// ---- settings operations --------------------------------------------------------------
// Each holds device_mu for the whole change: a start waits for it, and a start already
// under way makes it refuse like a recording does.

Result<void> AudioRecordingManager::set_input_channel(std::optional<std::uint16_t> channel) {
  Inner& m = *inner_;
  AfterUnlock after;
  MutexLock dev(m.device_mu);
  if (!m.idle()) return fail("Cannot change the input channel while recording");
  const auto fallback = m.ctx.settings->read().selected_channel;
  const bool was_open = m.stream_is_open();
  if (was_open) {
    ++m.stream_generation;
    m.stop_stream(after);
  }
  m.set_channel(channel);
  if (was_open) {
    if (auto r = m.ensure_stream(after); !r) {
      m.set_channel(fallback);
      return r;
    }
  }
  return {};
}

Result<void> AudioRecordingManager::restart_microphone_stream() {
  Inner& m = *inner_;
  clear_device_cache();
  AfterUnlock after;
  MutexLock dev(m.device_mu);
  if (!m.stream_is_open()) return {};
  ++m.stream_generation;
  // A dictation in progress keeps what it has recorded and goes on on the new device.
  bool resume = false;
  std::uint8_t vad_mode = 0;
  bool active;
  std::filesystem::path journal;
  {
    MutexLock c(m.capture_mu);
    active = m.capture_active;
    vad_mode = m.vad_mode;
    journal = m.journal;
  }
  if (active && m.recorder) {
    auto rec = m.recorder->stop();
    MutexLock c(m.capture_mu);
    if (rec) m.carried.insert(m.carried.end(), rec->begin(), rec->end());
    m.capture_active = false;
    resume = true;
  }
  m.stop_stream(after);
  auto r = m.ensure_stream(after);
  if (r && resume) {
    auto [tx, rx] = make_channel<Ready>();
    if (m.recorder && m.recorder->send(CmdStart{std::move(tx), m.ctx.clock->now(), vad_mode, journal})) {
      MutexLock c(m.capture_mu);
      m.capture_active = true;
    }
  }
  return r;
}

Result<void> AudioRecordingManager::set_microphone_mode(bool on_demand) {
  Inner& m = *inner_;
  bool current;
  {
    MutexLock g(m.on_demand_mu);
    current = m.on_demand;
  }
  if (!current && on_demand) {
    AfterUnlock after;
    MutexLock dev(m.device_mu);
    if (m.idle()) {
      ++m.stream_generation;
      m.stop_stream(after);
    }
  } else if (current && !on_demand) {
    ++m.stream_generation;
    if (auto r = ensure_microphone_stream(); !r) return r;
  }
  MutexLock g(m.on_demand_mu);
  m.on_demand = on_demand;
  return {};
}

Result<void> AudioRecordingManager::set_vad_backend(VadBackend backend) {
  Inner& m = *inner_;
  AfterUnlock after;
  MutexLock dev(m.device_mu);
  if (!m.idle()) return fail("Cannot change the VAD backend while recording");
  const AudioSettings s = m.ctx.settings->read();
  auto fresh = AudioRecorder::create(backend, m.recorder_context(), s.selected_channel, m.ctx.live_feed);
  if (!fresh) return fail(fresh.error());
  const bool was_open = m.stream_is_open();
  ++m.stream_generation;
  if (was_open) m.stop_stream(after);
  std::unique_ptr<AudioRecorder> old = std::move(m.recorder);
  m.recorder = std::move(*fresh);
  m.set_channel(m.recorder->selected_channel);
  if (was_open) {
    if (auto r = m.ensure_stream(after); !r) {
      m.recorder->close();
      m.recorder = std::move(old);
      m.set_channel(m.recorder ? m.recorder->selected_channel : std::nullopt);
      if (auto again = m.ensure_stream(after); !again)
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
                              std::uint64_t session, const std::stop_token& stop) {
  if (!ready.recv(stop)) {
    bf::log::debug(TA, "Microphone readiness wait ended without receiving samples");
    return;
  }
  if (manager.recording_session() != session) {
    bf::log::debug(TA, "Microphone became ready for an inactive recording");
    return;
  }
  bf::log::debug(TA, "Microphone is receiving samples; recording is ready");
  const ManagerContext& ctx = manager.context();
  if (overlay_in_use(ctx.overlay) && ctx.events) (void)emit_overlay_event(*ctx.events, "recording-ready");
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
