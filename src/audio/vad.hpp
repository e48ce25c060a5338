// Voice-activity detection over fixed 16 kHz frames: the Silero model through ONNX
// Runtime, our own model-free Earshot predictor, and the smoother that turns per-frame
// decisions into speech segments with pre-roll, onset and hangover.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bf::audio {

enum class VadBackend : std::uint8_t { silero, earshot };
std::string_view vad_backend_name(VadBackend b);  // "Silero", "Earshot"

struct VadDebugState {
  std::uint32_t withheld_frames = 0;
  std::uint32_t voiced = 0;
  std::uint32_t onset_counter = 0;
  std::uint32_t hangover_counter = 0;
  bool in_speech = false;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  // The audio to keep for this frame; absent when it adds nothing. Valid until the next call.
  virtual Result<std::optional<std::span<const float>>> push_frame(std::span<const float> frame) = 0;
  virtual std::size_t frame_size() const = 0;
  virtual Result<bool> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover_frames(std::uint32_t) {}
  virtual std::optional<VadDebugState> debug_state() const { return std::nullopt; }
  virtual void reset() = 0;
};

class SileroVad final : public VoiceActivityDetector {
 public:
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model);
  ~SileroVad() override;
  Result<std::optional<std::span<const float>>> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return 480; }
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;
  // One model run; advances the recurrent state.
  Result<float> probability(std::span<const float> frame);

 private:
  SileroVad() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A compact predictor of our own for 256-sample frames: the frame's energy against a
// tracked noise floor, weighted by how much of it lies in the speech band, squashed to a
// probability.
class EarshotVad final : public VoiceActivityDetector {
 public:
  EarshotVad();
  Result<std::optional<std::span<const float>>> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return 256; }
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;
  Result<float> probability(std::span<const float> frame);

 private:
  struct State {
    double noise_db = -60.0;
    double prev = 0.0;
    std::uint32_t frames = 0;
  };
  std::unique_ptr<State> state_;
  std::vector<float> scratch_;
};

class SmoothedVad final : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::uint32_t prefill_frames,
              std::uint32_t hangover_frames, std::uint32_t onset_frames);
  Result<std::optional<std::span<const float>>> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return inner_->frame_size(); }
  Result<bool> is_voice(std::span<const float> frame) override;
  void set_hangover_frames(std::uint32_t n) override { hangover_frames_ = n; }
  std::optional<VadDebugState> debug_state() const override;
  void reset() override;

 private:
  struct BufferedFrame {
    std::vector<float> samples;
    bool voiced = false;
    bool emitted = false;
  };
  std::deque<BufferedFrame> ring_;
  std::vector<float> output_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  std::uint32_t prefill_frames_, hangover_frames_, onset_frames_;
  std::uint32_t hangover_counter_ = 0, onset_counter_ = 0;
  bool in_speech_ = false;
};

// frames(ms) = ceil(ms * 16000 / (frame_size * 1000)).
std::uint32_t vad_frames(std::uint32_t ms, std::size_t frame_size);

struct VadSetup {
  std::unique_ptr<VoiceActivityDetector> vad;
  std::uint32_t hangover_frames = 0;
  std::uint32_t long_hangover_frames = 0;
};

// Builds the backend inside a smoother. `resource_dir` holds "resources/models/...".
Result<VadSetup> create_vad(VadBackend backend, const std::filesystem::path& resource_dir);

// What the recorder keeps of a detector: the detector behind its mutex and its counts.
struct SharedVad {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<VoiceActivityDetector> vad;
  std::size_t frame_size = 0;
  std::uint32_t hangover_frames = 0;
  std::uint32_t long_hangover_frames = 0;
};

}  // namespace bf::audio
