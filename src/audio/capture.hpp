// The capture callback: runs on the device's audio thread, folds each period to mono
// 32-bit float and hands it to the recorder thread. It also answers the recorder's stop
// flag with exactly one EndOfStream marker per raise, so the recorder knows that every
// sample captured before its stop has arrived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"

namespace bf::audio {

struct EndOfStream {};
// Sent by the recorder's owner after a command so that the recorder thread, which waits on its
// sample queue, reads the command at once; it carries no audio.
struct Wake {};
using AudioChunk = std::variant<std::vector<float>, EndOfStream, Wake>;

// A notification without payload, sent at most once.
struct Ready {};

inline constexpr const char* kRecorderTarget = "brook_fen_lib::audio_toolkit::audio::recorder";

// One conversion per stream sample type; no per-sample branching on the format.
inline float to_f32(float x) { return x; }
inline float to_f32(std::int16_t x) { return static_cast<float>(x) * 3.0517578125e-05f; }
inline float to_f32(std::int32_t x) { return static_cast<float>(x) * 4.656612873077393e-10f; }
inline float to_f32(std::int8_t x) { return static_cast<float>(x) * 0.0078125f; }
inline float to_f32(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * 0.0078125f; }

template <typename T>
class CaptureCallback {
 public:
  CaptureCallback(bool keep_one, std::size_t channel, std::size_t channels,
                  Sender<AudioChunk> tx, std::shared_ptr<std::atomic<bool>> stop_flag)
      : keep_one_(keep_one), index_(channel), channels_(channels ? channels : 1),
        tx_(std::move(tx)), stop_flag_(std::move(stop_flag)) {}

  void operator()(const T* x, std::size_t n) {
    const bool stopping = stop_flag_->load(std::memory_order_relaxed);
    if (stopping && marker_sent_) return;
    scratch_.clear();
    const std::size_t C = channels_;
    if (C == 1) {
      for (std::size_t k = 0; k < n; ++k) scratch_.push_back(to_f32(x[k]));
    } else {
      const std::size_t frames = n / C;
      scratch_.reserve(frames);
      if (keep_one_) {
        for (std::size_t f = 0; f < frames; ++f) scratch_.push_back(to_f32(x[f * C + index_]));
      } else {
        const float c = static_cast<float>(C);
        for (std::size_t f = 0; f < frames; ++f) {
          float sum = 0.0f;
          for (std::size_t k = 0; k < C; ++k) sum += to_f32(x[f * C + k]);
          scratch_.push_back(sum / c);
        }
      }
    }
    bool sent = tx_.send(std::vector<float>(scratch_.begin(), scratch_.end()));
    if (!stopping) {
      if (!sent) bf::log::error(kRecorderTarget, "Failed to send samples");
      marker_sent_ = false;
      return;
    }
    (void)tx_.send(EndOfStream{});
    marker_sent_ = true;
  }

 private:
  bool keep_one_;
  std::size_t index_;
  std::size_t channels_;
  Sender<AudioChunk> tx_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::vector<float> scratch_;
  bool marker_sent_ = false;
};

}  // namespace bf::audio
