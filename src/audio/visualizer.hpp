// The 16-band level display of the recording overlay: one windowed FFT over the raw
// microphone blocks whenever enough samples have gathered, and the throttled "mic-level"
// event that carries each vector to the overlay.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/overlay_updates.hpp"
#include "base/events.hpp"

namespace bf::audio {

class Visualizer {
 public:
  explicit Visualizer(std::uint32_t rate);
  ~Visualizer();
  Visualizer(const Visualizer&) = delete;
  Visualizer& operator=(const Visualizer&) = delete;

  std::optional<std::vector<float>> push(const float* block, std::size_t n);
  void reset() { buffer_.clear(); }
  std::size_t fft_size() const { return n_; }
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 16>& bands() const { return bands_; }

 private:
  float rate_;
  std::size_t n_;
  std::vector<float> window_;
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> bands_{};
  std::vector<float> buffer_;
  struct Fft;
  std::unique_ptr<Fft> fft_;
};

// Sends level vectors as "mic-level" to the overlay, at most one per 33 ms of wall time,
// none while the overlay is off. One emitter per process; the last send time is its own.
class MicLevelEmitter {
 public:
  MicLevelEmitter(std::shared_ptr<EventSink> sink, std::shared_ptr<Clock> clock,
                  std::shared_ptr<const OverlaySwitch> overlay = nullptr)
      : sink_(std::move(sink)), clock_(std::move(clock)), overlay_(std::move(overlay)) {}
  void emit(const std::vector<float>& levels);

 private:
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const OverlaySwitch> overlay_;
  std::uint64_t last_ms_ = 0;
};

}  // namespace bf::audio
