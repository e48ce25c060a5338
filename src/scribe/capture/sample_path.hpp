// One stream's way from its audio callback to its raw file ("mic.s16", "loopback.s16":
// headerless 16-bit little-endian mono at 16 kHz). Per callback: time marks, mixdown to mono,
// 16 kHz conversion in 1024-frame chunks, 320-sample blocks (noise-reduced for the
// microphone), peak and loudness, 16-bit samples queued; about every 0.45 s the queued block
// goes to the stream's writer thread. No disk write ever runs on the audio thread: the writer
// thread writes each block at its own place in the file, so a block that could not be written
// (a failed write or a full queue) stays a run of zeros and everything after it keeps its time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf::audio {
class Denoiser;
class FftResampler;
}  // namespace bf::audio

namespace bf::scribe {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kRawRate = 16000;

// A stream's health, shared by its callbacks, its capture thread and the session.
struct StreamStats {
  mutable std::mutex first_mu;
  std::optional<std::chrono::system_clock::time_point> first_sample_at;
  mutable std::mutex signal_mu;
  std::optional<Clock::time_point> last_signal_at;
  mutable std::mutex callback_mu;
  std::optional<Clock::time_point> last_callback_at;
  std::atomic<std::uint64_t> samples_written{0};
  std::atomic<std::uint64_t> level{0};
  std::atomic<std::uint64_t> peak_level{0};
  mutable std::mutex error_mu;
  std::optional<std::string> last_error;
  std::atomic<bool> paused{false};
  mutable std::mutex device_mu;
  std::optional<std::uint32_t> output_device;
  // Blocks the writer queue had no room for (their span stays zeros).
  std::atomic<std::uint64_t> dropped_blocks{0};

  std::optional<std::chrono::system_clock::time_point> first_sample() const;
  std::optional<Clock::time_point> last_signal() const;
  std::optional<Clock::time_point> last_callback() const;
  std::optional<std::string> error() const;
  void set_error(std::string text);
};

// The raw file of one stream and its writer thread. The callback side (append, write_out)
// runs under `mu`; the thread writes with positioned writes and never blocks the callback:
// a full queue drops the block, counts it and logs it from the thread.
class RawStreamWriter {
 public:
  static constexpr std::size_t kQueueBlocks = 32;  // about 29 s of audio

  // Opens (append: keeps the file, else truncates) `path` (mode 0600); `gap` zero samples
  // are queued first. Starts the writer thread ("scribe-write-<tag>").
  static Result<std::shared_ptr<RawStreamWriter>> open(const fs::path& path, bool append,
                                                       std::uint64_t gap, std::shared_ptr<StreamStats> stats,
                                                       std::shared_ptr<Clock> clock, std::string tag);
  ~RawStreamWriter();  // drains the queue (pending samples are dropped), joins the thread

  std::mutex mu;                       // guards pending and last_flush_at
  std::vector<std::int16_t> pending;
  Clock::time_point last_flush_at{};

  // Under `mu`: hands `pending` to the writer thread (never blocks; a full queue drops it).
  void write_pending_locked();
  // From the session (not the audio thread): hands pending over, waits until every queued
  // block is on disk, and makes the file as long as every sample produced (zeros where a
  // block failed). Returns the first write error since the previous drain. A final drain
  // closes the writer: whatever a callback still produces afterwards is not written.
  Result<void> drain(bool final = false);
  const fs::path& path() const { return path_; }
  // Waits until the writer thread has written every block handed to it.
  void wait_idle();
  // For tests: while held, the writer thread takes no block (a disk that does not keep up).
  void hold(bool on);
  Clock& clock() { return *clock_; }
  // Samples placed in the file so far (pending excluded), from the file's start.
  std::uint64_t queued_end() const;

 private:
  RawStreamWriter() = default;
  struct Block {
    std::uint64_t start = 0;  // sample index in the file
    std::vector<std::int16_t> samples;
  };
  void run();
  fs::path path_;
  int fd_ = -1;
  std::shared_ptr<StreamStats> stats_;
  std::shared_ptr<Clock> clock_;
  std::uint64_t next_start_ = 0;  // under mu: where pending begins in the file
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Block> queue_;
  bool busy_ = false, stopping_ = false;
  bool closed_ = false;  // under mu
  bool held_ = false;
  std::uint64_t dropped_unlogged_ = 0;
  std::uint64_t end_wanted_ = 0;  // highest sample end handed over
  std::optional<std::string> write_error_;
  std::thread thread_;
};

// The per-stream sample path, owned by the stream's callback.
class Resampler {
 public:
  static constexpr std::size_t kBlockLen = 320;
  static constexpr std::size_t kChunk = 1024;
  // `denoise` only for the microphone. A rate of 16000 needs no converter.
  static Result<std::unique_ptr<Resampler>> create(std::uint32_t rate, std::shared_ptr<RawStreamWriter> writer,
                                                   std::shared_ptr<StreamStats> stats,
                                                   std::unique_ptr<audio::Denoiser> denoise);
  ~Resampler();
  // One callback of interleaved float samples with `channels` per frame.
  void push(const float* samples, std::size_t count, std::size_t channels);
  // The device formats the microphone accepts, converted as they are mixed down.
  void push_i16(const std::int16_t* s, std::size_t count, std::size_t channels);
  void push_i32(const std::int32_t* s, std::size_t count, std::size_t channels);
  void push_u16(const std::uint16_t* s, std::size_t count, std::size_t channels);

 private:
  Resampler() = default;
  template <class T, class F>
  void push_converted(const T* s, std::size_t count, std::size_t channels, F conv);
  void emit(const float* s, std::size_t n);
  std::vector<float> chunk_, block_, mono_, denoised_, converted_;
  std::unique_ptr<audio::FftResampler> converter_;
  std::unique_ptr<audio::Denoiser> denoise_;
  std::shared_ptr<RawStreamWriter> writer_;
  std::shared_ptr<StreamStats> stats_;
  // Per callback.
  float peak_ = 0;
  bool signal_ = false;
  bool paused_ = false;
  std::uint64_t written_ = 0;
};

// The stream error callback: logs "scribe capture stream error: {}" and keeps the text.
void stream_error(StreamStats& stats, const std::string& text);

}  // namespace bf::scribe
