// The live-preview tap: recorded 16 kHz samples reach a streaming model while the user
// speaks. Owned by the transcription manager and shared with every recorder.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "base/channel.hpp"

namespace bf::audio {

using FeedMessage = std::variant<std::vector<float>, EndOfStream>;

class StreamFeed {
 public:
  StreamFeed() = default;
  // Every pushed block goes to `forward` instead (the transcription manager's own feed, which
  // decides whether a stream takes it); attach and close are then unused.
  explicit StreamFeed(std::function<void(std::span<const float>)> forward) : forward_(std::move(forward)) {}
  // Attaches a live-preview stream and raises the active flag.
  void attach(Sender<FeedMessage> tx) {
    std::lock_guard g(mu_);
    tx_ = std::move(tx);
    active_.store(true);
  }
  void push(std::span<const float> samples) {
    if (forward_) {
      forward_(samples);
      return;
    }
    if (!active_.load(std::memory_order_relaxed)) return;
    std::lock_guard g(mu_);
    if (tx_) (void)tx_->send(std::vector<float>(samples.begin(), samples.end()));
  }
  std::optional<Sender<FeedMessage>> close() {
    active_.store(false);
    std::lock_guard g(mu_);
    auto out = std::move(tx_);
    tx_.reset();
    return out;
  }
  bool active() const { return active_.load(); }

 private:
  std::function<void(std::span<const float>)> forward_;
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::optional<Sender<FeedMessage>> tx_;
};

}  // namespace bf::audio
