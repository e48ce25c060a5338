// The far end's running stream: the tap's IO procedure mixes every input channel of a cycle
// to mono, hands the samples to the sink (the sample path), and silences the outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "scribe/capture/tap.hpp"

namespace bf::scribe {

using TapSink = std::function<void(const float* mono, std::size_t n)>;

struct TapIoState {
  std::mutex lock;
  std::vector<float> mix_buffer;
  TapSink sink;
  std::uint64_t cycles = 0;
  std::uint64_t frames = 0;
  std::uint64_t last_input = 0;  // buffers << 48 | channels << 32 | bytes
  std::atomic<std::uint64_t> first_cycle{0};  // microseconds after start + 1; 0 before
  std::uint64_t start_duration = 0;           // microseconds
  Clock::time_point start_instant{};
  Clock* clock = nullptr;
};

// One IO cycle (the algorithm itself, callable without a host).
void tap_io_proc(TapIoState& st, const std::vector<sa::InputBuffer>* inputs, std::span<sa::OutputBuffer> outputs);

class TapStream {
 public:
  // On failure the tap comes back untouched with the text ("... while creating the IO
  // proc" / "... while starting IO").
  struct OpenError {
    std::string text;
    ProcessTap tap;
  };
  static std::expected<std::unique_ptr<TapStream>, OpenError> open(ProcessTap tap, TapSink sink, Clock& clock);
  ~TapStream();  // stop, unregister, "scribe tap IO stopped: ..." line, then the tap
  std::uint64_t first_cycle() const { return state_->first_cycle.load(); }
  std::uint64_t start_duration() const { return state_->start_duration; }
  const ProcessTap& tap() const { return tap_; }

 private:
  TapStream() = default;
  ProcessTap tap_;
  std::unique_ptr<TapIoState> state_;
};

}  // namespace bf::scribe
