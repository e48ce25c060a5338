// The recording session: folder lock, streams, state saves, health; and finishing.
#include "scribe/capture/session.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::scribe {

using namespace std::chrono;

namespace {
constexpr const char* kTarget = "brook_fen_scribe::session";

double secs(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<double>(duration_cast<nanoseconds>(d).count()) / 1e9;
}

// Capture threads run detached; this counts them so that a caller (a test, the exit
// handler) can tell when every one has ended.
std::mutex g_threads_mu;
std::condition_variable g_threads_cv;
int g_threads = 0;
}  // namespace

int capture_threads_running() {
  std::lock_guard g(g_threads_mu);
  return g_threads;
}

bool wait_capture_threads_ended(std::chrono::milliseconds limit) {
  std::unique_lock l(g_threads_mu);
  return g_threads_cv.wait_for(l, limit, [] { return g_threads == 0; });
}

std::string RecorderError::text() const {
  switch (kind) {
    case Kind::Microphone: return fmt::format("microphone: {}", capture ? capture->text() : detail);
    case Kind::Loopback: return fmt::format("loopback: {}", capture ? capture->text() : detail);
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Wav: return fmt::format("wav: {}", detail);
  }
  return {};
}

// ---- folder lock --------------------------------------------------------------------------

std::expected<int, RecorderError> lock_meeting_folder(const fs::path& folder) {
  const fs::path p = folder / "session.lock";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(RecorderError::io(fmt::format("{}: {}", p.string(), std::strerror(errno))));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(RecorderError::io(kLockHeldText, true));
    return std::unexpected(RecorderError::io(std::strerror(e)));
  }
  return fd;
}

// ---- capture handles ----------------------------------------------------------------------

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& o) noexcept {
  if (this != &o) {
    this->~CaptureHandle();
    new (this) CaptureHandle(std::move(o));
  }
  return *this;
}

CaptureHandle::~CaptureHandle() {
  if (stop) {
    stop.send(true);
    stop.reset();
  }
  if (writer) (void)writer->drain(true);
  writer.reset();
  if (thread.joinable()) thread.detach();
}

std::expected<CaptureHandle, CaptureError> spawn_capture_thread(StreamKind kind, const std::optional<std::string>& device,
                                                                const fs::path& raw_path, bool append, std::uint64_t gap,
                                                                bool noise_reduction, std::shared_ptr<TapSlot> tap_slot,
                                                                const CaptureHosts& hosts) {
  std::error_code ec;
  if (raw_path.has_parent_path() && !fs::exists(raw_path.parent_path(), ec)) {
    if (auto r = ensure_private_dir(raw_path.parent_path()); !r) return std::unexpected(CaptureError::io(r.error().message()));
  }
  auto stats = std::make_shared<StreamStats>();
  const char* tag = kind == StreamKind::Microphone ? "mic" : "loopback";
  auto writer = RawStreamWriter::open(raw_path, append, gap, stats, hosts.clock, tag);
  if (!writer) return std::unexpected(CaptureError::io(writer.error().message()));
  auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
  auto [stop_tx, stop_rx] = make_channel<bool>();
  CaptureRequest req{std::move(reply_tx), std::move(stop_rx), raw_path, device, *writer, stats,
                     std::move(tap_slot), kind, noise_reduction, hosts};
  std::thread th;
  {
    std::lock_guard g(g_threads_mu);
    ++g_threads;
  }
  try {
    auto shared = std::make_shared<CaptureRequest>(std::move(req));
    th = spawn_named(fmt::format("scribe-capture-{}", tag), [shared]() mutable {
      start_capture(std::move(*shared));
      shared.reset();
      std::lock_guard g(g_threads_mu);
      if (--g_threads == 0) g_threads_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    std::lock_guard g(g_threads_mu);
    --g_threads;
    return std::unexpected(CaptureError::io(e.what()));
  }
  // The wait has a deadline: a device that never answers must not hold the caller.
  RecvStatus st;
  auto reply = reply_rx.recv_until(*hosts.clock, hosts.clock->now() + hosts.open_deadline, &st);
  if (!reply) {
    stop_tx.reset();  // a stream that opens after all stops at once
    th.detach();
    if (st == RecvStatus::timeout)
      return std::unexpected(CaptureError::stream(
          fmt::format("the device did not open within {} s", static_cast<double>(hosts.open_deadline.count()) / 1000.0)));
    return std::unexpected(CaptureError::stream("capture thread ended before the stream opened"));
  }
  if (auto* e = std::get_if<CaptureError>(&*reply)) {
    th.join();
    return std::unexpected(std::move(*e));
  }
  CaptureHandle h;
  h.stop = std::move(stop_tx);
  h.device = std::get<std::string>(*reply);
  h.raw_path = raw_path;
  h.writer = std::move(*writer);
  h.stats = std::move(stats);
  h.kind = kind;
  h.thread = std::move(th);
  return h;
}

std::expected<double, CaptureError> stop_stream(CaptureHandle handle) {
  if (handle.stop) {
    handle.stop.send(true);
    handle.stop.reset();
  }
  Result<void> r;
  if (handle.writer) r = handle.writer->drain(true);
  handle.writer.reset();
  if (handle.thread.joinable()) handle.thread.detach();
  if (!r) return std::unexpected(CaptureError::io(r.error().message()));
  return handle.stats ? static_cast<double>(handle.stats->samples_written.load()) / kRawRate : 0.0;
}

// ---- session ------------------------------------------------------------------------------

void FolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Session, RecorderError> Session::open(SessionConfig cfg, CaptureHosts hosts) {
  if (!hosts.clock) hosts.clock = Clock::system();
  if (auto r = ensure_private_dir(cfg.folder); !r) return std::unexpected(RecorderError::io(r.error().message()));
  auto fd = lock_meeting_folder(cfg.folder);
  if (!fd) return std::unexpected(fd.error());
  Session s;
  s.lock_ = FolderLock(*fd);
  s.config = cfg;
  s.hosts = hosts;
  auto mic_slot = std::make_shared<TapSlot>();
  auto mic = spawn_capture_thread(StreamKind::Microphone, cfg.mic_name, s.mic_raw(), false, 0, cfg.noise_reduction,
                                  mic_slot, hosts);
  if (!mic) {
    RecorderError e;
    e.kind = RecorderError::Kind::Microphone;
    e.capture = mic.error();
    return std::unexpected(e);  // `s` closes the lock descriptor; the lock file stays
  }
  s.tap_slot = std::make_shared<TapSlot>();
  s.mic_stats = mic->stats;
  s.mic_device = mic->device;
  s.mic = std::move(*mic);
  s.far_end_stats = std::make_shared<StreamStats>();
  if (cfg.far_end_wanted) {
    auto far = spawn_capture_thread(StreamKind::Loopback, cfg.far_end_name, s.loopback_raw(), false, 0, false, s.tap_slot,
                                    hosts);
    if (far) {
      s.far_end_stats = far->stats;
      s.far_end_device_seen = far->device;
      s.far_end = std::move(*far);
    } else {
      s.far_end_error = far.error().text();
      s.far_end_missing = true;
    }
  }
  Clock& c = *hosts.clock;
  s.mic_attached = c.now();
  s.far_end_attached = c.now();
  s.started_at = local_time(c.wall_now());
  s.started = c.now();
  s.mic_state = MicState{};
  s.save_state();
  return s;
}

double Session::recorded_secs() const {
  const auto now = hosts.clock->now();
  auto d = now - started;
  d -= paused_total;
  if (pause_started) d -= now - *pause_started;
  return secs(d);
}

void Session::begin_pause() {
  if (pause_started) return;
  pause_started = hosts.clock->now();
  if (mic && mic->stats) mic->stats->paused = true;
  if (far_end && far_end->stats) far_end->stats->paused = true;
}

void Session::end_pause() {
  auto began = pause_started;
  pause_started.reset();
  if (!began) return;
  const double t = recorded_secs();
  paused_total += hosts.clock->now() - *began;
  pauses.emplace_back(t, t);
  if (mic && mic->stats) mic->stats->paused = false;
  if (far_end && far_end->stats) far_end->stats->paused = false;
}

void Session::set_title(const std::optional<std::string>& t) {
  bool blank = !t || t->find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  title = blank ? std::nullopt : t;
  save_state();
}

static std::optional<Session::WallTime> first_at(const std::optional<Session::WallTime>& pinned,
                                                 const std::shared_ptr<StreamStats>& stats, std::uint64_t offset) {
  if (pinned) return pinned;
  if (!stats) return std::nullopt;
  auto f = stats->first_sample();
  if (!f) return std::nullopt;
  return *f - duration_cast<system_clock::duration>(nanoseconds(static_cast<std::int64_t>(offset) * 1000000000 / kRawRate));
}

std::optional<Session::WallTime> Session::mic_first_at() const {
  return first_at(mic_first_pinned, mic ? mic->stats : mic_stats, mic_offset);
}

std::optional<Session::WallTime> Session::loopback_first_at() const {
  if (far_end_first_pinned) return far_end_first_pinned;
  if (far_end) return first_at(std::nullopt, far_end->stats, far_end_offset);
  // A far end lost and not reattached: its file still starts where its stream started.
  if (far_end_device_seen) return first_at(std::nullopt, far_end_stats, far_end_offset);
  return std::nullopt;
}

static std::optional<std::int64_t> epoch_ms(const std::optional<Session::WallTime>& t) {
  if (!t) return std::nullopt;
  return duration_cast<milliseconds>(t->time_since_epoch()).count();
}

SessionState Session::snapshot() const {
  SessionState s;
  s.version = 1;
  s.status = "recording";
  s.started_at = started_at;
  s.title = title;
  s.mic_device = mic_device;
  s.loopback_device = far_end ? std::optional<std::string>(far_end->device) : far_end_device_seen;
  s.mic_first_ms = epoch_ms(mic_first_at());
  s.loopback_first_ms = epoch_ms(loopback_first_at());
  s.announced = announced;
  s.confirmed = confirmed;
  s.marks = marks;
  s.pauses = pauses;
  s.paused = pause_started.has_value();
  s.recorded_secs = recorded_secs();
  s.heartbeat_at = local_time(hosts.clock->wall_now());
  s.stop_reason = stop_reason;
  return s;
}

void Session::save_state() {
  SessionState now = snapshot();
  const auto at = hosts.clock->now();
  if (last_written && last_written_at) {
    SessionState a = *last_written, b = now;
    a.heartbeat_at = b.heartbeat_at;
    a.recorded_secs = b.recorded_secs;
    if (a == b && at - *last_written_at < seconds(5)) return;
  }
  auto r = SessionState::save(config.folder, now);
  if (!r && !last_written) log::warn(kTarget, "scribe: cannot write {}: {}", "session.json", r.error().message());
  last_written = std::move(now);
  last_written_at = at;
}

void Session::watch_far_end_wait() {
  if (!far_end || !far_end->stats || far_end->stats->first_sample()) return;
  std::optional<bool> running;
  if (hosts.system)
    if (auto ids = hosts.system->devices())
      for (auto id : *ids.value)
        if (hosts.system->device_name(id) == far_end->device) {
          running = hosts.system->device_running(id);
          break;
        }
  if (running && !*running)
    far_end_waiting_since.reset();
  else if (!far_end_waiting_since)
    far_end_waiting_since = hosts.clock->now();
}

HealthReport Session::mic_health() const {
  HealthReport h;
  const auto now = hosts.clock->now();
  const auto& ms = mic ? mic->stats : mic_stats;
  auto sig = ms ? ms->last_signal() : std::nullopt;
  auto cb = ms ? ms->last_callback() : std::nullopt;
  h.mic_quiet_secs = secs(now - sig.value_or(mic_attached));
  h.mic_stall_secs = secs(now - cb.value_or(mic_attached));
  if (far_end && far_end->stats && !far_end->stats->first_sample() && far_end_waiting_since)
    h.far_end_wait_secs = secs(now - *far_end_waiting_since);
  if (ms) h.mic_error = ms->error();
  if (far_end && far_end->stats) h.far_end_error_text = far_end->stats->error();
  switch (mic_state.kind) {
    case MicState::Kind::Healthy: break;
    case MicState::Kind::Lost:
      h.condition = mic_state.reason ? "microphone_lost:" + *mic_state.reason : std::string("microphone_stalled");
      break;
    case MicState::Kind::Resumed: h.condition = "microphone_resumed:" + mic_state.device; break;
  }
  h.recorded_secs = recorded_secs();
  h.mic_level = mic && mic->stats ? mic->stats->level.load() : 0;
  h.far_end_level = far_end && far_end->stats ? far_end->stats->level.load() : 0;
  h.far_end_secs = far_end && far_end->stats ? static_cast<double>(far_end->stats->samples_written.load()) / kRawRate : 0;
  h.marks = marks.size();
  h.paused = pause_started.has_value();
  h.far_end_failed = far_end_error.has_value();
  return h;
}

// ---- finishing ----------------------------------------------------------------------------

std::pair<double, double> stream_leads(std::optional<Session::WallTime> mic, std::optional<Session::WallTime> far_end) {
  if (!mic || !far_end) return {0, 0};
  const double d = static_cast<double>(duration_cast<nanoseconds>(*mic - *far_end).count()) / 1e9;
  if (std::fabs(d) < 0.005) return {0, 0};
  if (std::fabs(d) > kMaxStreamLeadSecs) {
    log::warn(kTarget, "scribe: first-sample skew of {}s between streams \u2014 not padding", d);
    return {0, 0};
  }
  return {std::max(d, 0.0), std::max(-d, 0.0)};
}

namespace {

void put_u32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

std::array<unsigned char, 44> wav_header(std::uint64_t samples) {
  std::array<unsigned char, 44> h{};
  const std::uint64_t data = samples * 2;
  const std::uint32_t d32 = data > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<std::uint32_t>(data);
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + d32);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  h[20] = 1;  // PCM
  h[22] = 1;  // mono
  put_u32(h.data() + 24, kRawRate);
  put_u32(h.data() + 28, kRawRate * 2);
  h[32] = 2;
  h[34] = 16;
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, d32);
  return h;
}

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<std::uint64_t, RecorderError> write_stream_wav(const fs::path& raw, const fs::path& wav, double lead) {
  // Only a regular file is read, and no further than its size when opened: a link to a
  // device, a FIFO or a file still growing can neither fill the disk nor hang the caller.
  int in = ::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(RecorderError::io(fmt::format("{}: {}", raw.string(), std::strerror(errno))));
  struct stat sb;
  if (::fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(in);
    return std::unexpected(RecorderError::io(fmt::format("{}: not a regular file", raw.string())));
  }
  std::uint64_t budget = static_cast<std::uint64_t>(sb.st_size);
  int out = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(RecorderError::wav(fmt::format("{}: {}", wav.string(), std::strerror(e))));
  }
  auto wav_fail = [&](const std::string& what) {
    int e = errno;
    ::close(in);
    ::close(out);
    return std::unexpected(RecorderError::wav(fmt::format("{}: {}", what, std::strerror(e))));
  };
  auto header = wav_header(0);
  if (!write_all(out, header.data(), header.size())) return wav_fail(wav.string());
  if (!(lead > 0) || !std::isfinite(lead)) lead = 0;
  lead = std::min(lead, kMaxStreamLeadSecs);
  const auto zeros = static_cast<std::uint64_t>(std::llround(lead * kRawRate));
  std::vector<unsigned char> buf(65536, 0);
  std::uint64_t left = zeros;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() / 2));
    if (!write_all(out, buf.data(), n * 2)) return wav_fail(wav.string());
    left -= n;
  }
  std::uint64_t samples = zeros;
  bool odd = false;
  unsigned char carry = 0;
  std::vector<unsigned char> obuf;
  obuf.reserve(65536 + 2);
  while (budget > 0) {
    ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(budget, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(in);
      ::close(out);
      return std::unexpected(RecorderError::io(fmt::format("{}: {}", raw.string(), std::strerror(e))));
    }
    if (n == 0) break;
    budget -= static_cast<std::uint64_t>(n);
    obuf.clear();
    std::size_t i = 0;
    if (odd) {
      obuf.push_back(carry);
      obuf.push_back(buf[0]);
      i = 1;
      odd = false;
    }
    std::size_t whole = (static_cast<std::size_t>(n) - i) & ~static_cast<std::size_t>(1);
    obuf.insert(obuf.end(), buf.begin() + static_cast<std::ptrdiff_t>(i), buf.begin() + static_cast<std::ptrdiff_t>(i + whole));
    if (i + whole < static_cast<std::size_t>(n)) {
      odd = true;
      carry = buf[i + whole];
    }
    if (!write_all(out, obuf.data(), obuf.size())) return wav_fail(wav.string());
    samples += obuf.size() / 2;
  }
  ::close(in);
  header = wav_header(samples);
  if (::pwrite(out, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fsync(out) != 0) {
    int e = errno;
    ::close(out);
    return std::unexpected(RecorderError::wav(fmt::format("{}: {}", wav.string(), std::strerror(e))));
  }
  if (::close(out) != 0) return std::unexpected(RecorderError::wav(fmt::format("{}: {}", wav.string(), std::strerror(errno))));
  return samples;
}

std::expected<Finished, RecorderError> Session::finish(Session s) {
  s.end_pause();
  const LocalDateTime stopped_at = local_time(s.hosts.clock->wall_now());
  const double recorded = s.recorded_secs();
  const auto mic_first = s.mic_first_at();
  const auto far_first = s.loopback_first_at();
  const std::string mic_device = s.mic_device;
  std::optional<std::string> far_device = s.far_end ? std::optional<std::string>(s.far_end->device) : std::nullopt;
  if (s.mic) {
    CaptureHandle h = std::move(*s.mic);
    s.mic.reset();
    if (auto r = stop_stream(std::move(h)); !r) {
      RecorderError e;
      e.kind = RecorderError::Kind::Microphone;
      e.capture = r.error();
      return std::unexpected(e);
    }
  }
  std::optional<fs::path> far_raw;
  if (s.far_end) {
    CaptureHandle h = std::move(*s.far_end);
    s.far_end.reset();
    far_raw = h.raw_path;
    if (auto r = stop_stream(std::move(h)); !r) {
      RecorderError e;
      e.kind = RecorderError::Kind::Loopback;
      e.capture = r.error();
      return std::unexpected(e);
    }
  } else if (s.far_end_device_seen) {
    // A far end lost and not attached again: what it recorded is still the meeting's.
    std::error_code ec;
    if (fs::exists(s.loopback_raw(), ec)) {
      far_raw = s.loopback_raw();
      far_device = s.far_end_device_seen;
    }
  }
  auto [mic_lead, far_lead] = stream_leads(mic_first, far_first);
  const fs::path folder = s.config.folder;
  const fs::path mic_wav = folder / "mic.wav";
  if (auto r = write_stream_wav(s.mic_raw(), mic_wav, mic_lead); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::remove(s.mic_raw(), ec);
  std::optional<fs::path> loop_wav;
  if (far_raw) {
    loop_wav = folder / "loopback.wav";
    if (auto r = write_stream_wav(*far_raw, *loop_wav, far_lead); !r) return std::unexpected(r.error());
    fs::remove(*far_raw, ec);
  }
  SessionState st = s.snapshot();
  st.status = "stopped";
  st.recorded_secs = recorded;
  // The final state keeps what the WAV files are: the far end's device and first sample.
  st.loopback_device = far_device;
  st.loopback_first_ms = far_device ? epoch_ms(far_first) : std::nullopt;
  st.stopped_at = stopped_at;
  if (auto r = SessionState::save(folder, st); !r)
    log::warn(kTarget, "scribe: cannot write {}: {}", "session.json", r.error().message());
  s.release_lock();
  fs::remove(folder / "session.lock", ec);
  Finished f;
  f.folder = folder;
  f.mic_wav = mic_wav;
  f.mic_device = mic_device;
  f.marks = std::move(s.marks);
  f.pauses = std::move(s.pauses);
  f.loopback_wav = loop_wav;
  f.far_end_device = far_device;
  f.started_at = s.started_at;
  f.stopped_at = stopped_at;
  f.recorded_secs = recorded;
  f.confirmed = s.confirmed;
  f.announced = s.announced;
  return f;
}

void finish_on_exit(Session session, fs::path folder, Sender<std::expected<Finished, RecorderError>> done) {
  auto r = Session::finish(std::move(session));
  if (r) {
    auto st = SessionState::load(folder);
    SessionState s = st ? *st : SessionState::reconstruct(folder);
    s.status = "awaiting-transcript";
    s.stop_reason = "quit";
    s.saved_secs = r->recorded_secs;
    s.stopped_at = r->stopped_at;
    (void)SessionState::save(folder, s);
  }
  done.send(std::move(r));
}

}  // namespace bf::scribe
