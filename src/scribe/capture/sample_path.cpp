// The per-stream sample path and the raw file's writer thread.
#include "scribe/capture/sample_path.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/denoiser.hpp"
#include "audio/resampler.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::scribe {

namespace {
constexpr const char* kTarget = "brook_fen_scribe::capture";
// Every 0.45 s: the samples still pending plus the one block the writer thread may not have
// written yet stay under a second, which is what a crash can cost.
constexpr auto kWriteOutEvery = std::chrono::milliseconds(450);
}  // namespace

// ---- StreamStats --------------------------------------------------------------------------

std::optional<std::chrono::system_clock::time_point> StreamStats::first_sample() const {
  std::lock_guard g(first_mu);
  return first_sample_at;
}
std::optional<Clock::time_point> StreamStats::last_signal() const {
  std::lock_guard g(signal_mu);
  return last_signal_at;
}
std::optional<Clock::time_point> StreamStats::last_callback() const {
  std::lock_guard g(callback_mu);
  return last_callback_at;
}
std::optional<std::string> StreamStats::error() const {
  std::lock_guard g(error_mu);
  return last_error;
}
void StreamStats::set_error(std::string text) {
  std::lock_guard g(error_mu);
  last_error = std::move(text);
}

void stream_error(StreamStats& stats, const std::string& text) {
  log::error(kTarget, "scribe capture stream error: {}", log::value(text));
  stats.set_error(text);
}

// ---- RawStreamWriter ----------------------------------------------------------------------

Result<std::shared_ptr<RawStreamWriter>> RawStreamWriter::open(const fs::path& path, bool append, std::uint64_t gap,
                                                               std::shared_ptr<StreamStats> stats,
                                                               std::shared_ptr<Clock> clock, std::string tag) {
  // Positioned writes: no O_APPEND (it would ignore the offsets).
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)), "io");
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("cannot read the size of {}: {}", path.string(), std::strerror(e)), "io");
  }
  auto w = std::shared_ptr<RawStreamWriter>(new RawStreamWriter());
  w->path_ = path;
  w->fd_ = fd;
  w->stats_ = std::move(stats);
  w->clock_ = std::move(clock);
  // A file cut in the middle of a sample (a crash) continues at the next whole sample.
  w->next_start_ = static_cast<std::uint64_t>(sb.st_size) / 2;
  w->end_wanted_ = w->next_start_;
  w->pending.assign(gap, 0);
  w->last_flush_at = w->clock_->now();
  RawStreamWriter* raw = w.get();
  w->thread_ = spawn_named("scribe-write-" + tag, [raw] { raw->run(); });
  return w;
}

RawStreamWriter::~RawStreamWriter() {
  {
    std::lock_guard g(qmu_);
    stopping_ = true;
  }
  qcv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RawStreamWriter::write_pending_locked() {
  if (closed_) {
    pending.clear();
    return;
  }
  if (pending.empty()) return;
  Block b;
  b.start = next_start_;
  next_start_ += pending.size();
  b.samples.swap(pending);
  pending.reserve(b.samples.capacity());
  bool dropped = false;
  {
    // The writer thread holds this lock only to move a block in or out.
    std::lock_guard g(qmu_);
    end_wanted_ = std::max(end_wanted_, next_start_);
    if (queue_.size() >= kQueueBlocks) {
      dropped = true;
      ++dropped_unlogged_;
    } else {
      queue_.push_back(std::move(b));
    }
  }
  if (dropped) {
    if (stats_) stats_->dropped_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  qcv_.notify_one();
}

void RawStreamWriter::wait_idle() {
  std::unique_lock l(qmu_);
  qcv_.wait(l, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void RawStreamWriter::hold(bool on) {
  {
    std::lock_guard g(qmu_);
    held_ = on;
  }
  qcv_.notify_all();
}

std::uint64_t RawStreamWriter::queued_end() const {
  return next_start_;
}

static std::optional<std::string> pwrite_all(int fd, const void* data, std::size_t n, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return std::nullopt;
}

void RawStreamWriter::run() {
  std::vector<unsigned char> bytes;
  while (true) {
    Block b;
    std::uint64_t dropped = 0;
    {
      std::unique_lock l(qmu_);
      qcv_.wait(l, [&] { return stopping_ || (!held_ && (!queue_.empty() || dropped_unlogged_ > 0)); });
      if (held_ && !stopping_) continue;
      dropped = dropped_unlogged_;
      dropped_unlogged_ = 0;
      if (queue_.empty()) {
        if (dropped == 0 && stopping_) return;
      } else {
        b = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
    }
    if (dropped > 0)
      log::warn(kTarget, "scribe: the write queue of {} was full; {} block(s) left as silence", path_.filename().string(),
                dropped);
    if (b.samples.empty()) {
      continue;
    }
    bytes.resize(b.samples.size() * 2);
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
      auto u = static_cast<std::uint16_t>(b.samples[i]);
      bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    auto err = pwrite_all(fd_, bytes.data(), bytes.size(), static_cast<off_t>(b.start * 2));
    if (err) {
      // The span stays a hole: zeros once anything later is written, so the stream keeps its time.
      std::string text = fmt::format("write: {}", *err);
      if (stats_) stats_->set_error(text);
      std::lock_guard g(qmu_);
      if (!write_error_) write_error_ = text;
    }
    {
      std::lock_guard g(qmu_);
      busy_ = false;
    }
    qcv_.notify_all();
  }
}

Result<void> RawStreamWriter::drain(bool final) {
  {
    std::lock_guard g(mu);
    write_pending_locked();
    if (final) closed_ = true;
  }
  std::optional<std::string> err;
  std::uint64_t end;
  {
    std::unique_lock l(qmu_);
    qcv_.wait(l, [&] { return queue_.empty() && !busy_; });
    err = std::move(write_error_);
    write_error_.reset();
    end = end_wanted_;
  }
  // Blocks that never reached the file (dropped, failed at the end) still count as time.
  struct stat sb {};
  if (::fstat(fd_, &sb) == 0 && static_cast<std::uint64_t>(sb.st_size) < end * 2) {
    if (::ftruncate(fd_, static_cast<off_t>(end * 2)) != 0 && !err) err = std::string(std::strerror(errno));
  }
  if (err) return fail(*err, "io");
  return {};
}

// ---- Resampler ----------------------------------------------------------------------------

Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t rate, std::shared_ptr<RawStreamWriter> writer,
                                                     std::shared_ptr<StreamStats> stats,
                                                     std::unique_ptr<audio::Denoiser> denoise) {
  auto r = std::unique_ptr<Resampler>(new Resampler());
  if (rate != kRawRate) {
    auto conv = audio::FftResampler::create(rate, kRawRate);
    if (!conv) return fail(conv.error());
    r->converter_ = std::make_unique<audio::FftResampler>(std::move(*conv));
  }
  r->chunk_.reserve(kChunk);
  r->block_.reserve(kBlockLen);
  r->mono_.reserve(4096);
  r->denoised_.reserve(kBlockLen);
  r->converted_.reserve(2048);
  r->denoise_ = std::move(denoise);
  r->writer_ = std::move(writer);
  r->stats_ = std::move(stats);
  return r;
}

Resampler::~Resampler() = default;

void Resampler::push(const float* s, std::size_t count, std::size_t channels) {
  push_converted(s, count, channels, [](float x) { return x; });
}
void Resampler::push_i16(const std::int16_t* s, std::size_t count, std::size_t channels) {
  push_converted(s, count, channels, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
}
void Resampler::push_i32(const std::int32_t* s, std::size_t count, std::size_t channels) {
  push_converted(s, count, channels,
                 [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); });
}
void Resampler::push_u16(const std::uint16_t* s, std::size_t count, std::size_t channels) {
  push_converted(s, count, channels,
                 [](std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
}

template <class T, class F>
void Resampler::push_converted(const T* s, std::size_t count, std::size_t c, F conv) {
  Clock& clock = writer_->clock();
  const auto t = clock.now();
  {
    std::lock_guard g(stats_->first_mu);
    if (!stats_->first_sample_at) stats_->first_sample_at = clock.wall_now();
  }
  {
    std::lock_guard g(stats_->callback_mu);
    stats_->last_callback_at = t;
  }
  if (c == 0) return;
  mono_.clear();
  const std::size_t frames = count / c;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t k = 0; k < c; ++k) sum += conv(s[f * c + k]);
    mono_.push_back(sum / static_cast<float>(c));
  }
  paused_ = stats_->paused.load(std::memory_order_relaxed);
  peak_ = 0;
  signal_ = false;
  written_ = 0;
  {
    std::lock_guard g(writer_->mu);
    if (!converter_) {
      emit(mono_.data(), mono_.size());
    } else {
      std::size_t at = 0;
      while (at < mono_.size()) {
        std::size_t take = std::min(kChunk - chunk_.size(), mono_.size() - at);
        chunk_.insert(chunk_.end(), mono_.begin() + static_cast<std::ptrdiff_t>(at),
                      mono_.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        if (chunk_.size() == kChunk) {
          converted_.clear();
          if (converter_->process(chunk_.data(), kChunk, converted_)) emit(converted_.data(), converted_.size());
          chunk_.clear();
        }
      }
    }
    auto now = clock.now();
    auto since = now - writer_->last_flush_at;
    if (since.count() < 0) since = Clock::duration(0);
    if (since >= kWriteOutEvery) {
      writer_->write_pending_locked();
      writer_->last_flush_at = t;
    }
  }
  stats_->samples_written.fetch_add(written_, std::memory_order_relaxed);
  const auto lvl = static_cast<std::uint64_t>(std::max(0.0f, peak_) * 1000.0f);
  stats_->level.store(lvl, std::memory_order_relaxed);
  auto prev = stats_->peak_level.load(std::memory_order_relaxed);
  while (lvl > prev && !stats_->peak_level.compare_exchange_weak(prev, lvl, std::memory_order_relaxed)) {
  }
  if (signal_) {
    std::lock_guard g(stats_->signal_mu);
    stats_->last_signal_at = t;
  }
}

void Resampler::emit(const float* s, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    std::size_t take = std::min(kBlockLen - block_.size(), n - at);
    block_.insert(block_.end(), s + at, s + at + take);
    at += take;
    if (block_.size() < kBlockLen) break;
    const std::vector<float>* blk = &block_;
    if (denoise_) {
      denoised_.clear();
      denoise_->process(block_.data(), block_.size(), denoised_);
      blk = &denoised_;
    }
    float sq = 0;
    for (float x : *blk) {
      float a = std::fabs(x);
      if (a > peak_) peak_ = a;
      sq += x * x;
    }
    const float rms = std::sqrt(sq / static_cast<float>(std::max<std::size_t>(blk->size(), 1)));
    if (rms > 0.004f) signal_ = true;
    if (!paused_) {
      auto& pend = writer_->pending;
      for (float x : *blk) {
        if (std::isnan(x)) {
          pend.push_back(0);
          continue;
        }
        float c = std::clamp(x, -1.0f, 1.0f);
        pend.push_back(static_cast<std::int16_t>(std::trunc(c * 32767.0f)));
      }
      written_ += blk->size();
    }
    block_.clear();
  }
}

}  // namespace bf::scribe
