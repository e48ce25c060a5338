// The recorder thread: turns the capture callback's device-rate mono blocks into the
// 16 kHz recording of one dictation (level meter, resampler, frames, optional noise
// reduction, voice-activity gating), serving Start, Stop and Shutdown commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/vad.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"

namespace bf::audio {

struct CmdStart {
  Sender<Ready> ready;
  Clock::time_point sent_at;
  std::uint8_t vad_mode = 0;  // 0 no gating, 1 hangover_frames, 2 long_hangover_frames
  // Where the kept samples are also appended (journal.hpp); empty: nowhere.
  std::filesystem::path journal;
};
struct CmdStop {
  Sender<std::vector<float>> reply;
};
struct CmdShutdown {};
using Cmd = std::variant<CmdStart, CmdStop, CmdShutdown>;

// What the voice-activity gate heard in one recorder's current recording: the recorder thread
// sets it, each recording's start resets it, and that recording's auto-stop watcher reads it.
// Times are milliseconds of the injected clock's monotonic time (voice_clock_ms).
struct VoiceActivity {
  std::atomic<bool> seen{false};
  std::atomic<std::uint64_t> last_ms{0};
};

using LevelCallback = std::function<void(const std::vector<float>&)>;
using SampleCallback = std::function<void(std::span<const float>)>;

struct RecorderInputs {
  std::uint32_t device_rate = 16000;
  std::optional<SharedVad> vad;
  Receiver<AudioChunk> samples;
  Receiver<Cmd> commands;
  std::shared_ptr<LevelCallback> level_callback;
  std::shared_ptr<SampleCallback> sample_callback;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Clock::time_point stream_started{};
  std::shared_ptr<std::atomic<bool>> noise_reduction_enabled;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<VoiceActivity> voice = nullptr;  // null: not recorded
};

// Runs until Shutdown or until the sample queue closes. An error only when the chain
// cannot be built ("Failed to create resampler", "frame duration too short").
Result<void> recorder_loop(RecorderInputs in);
// The same over inputs the caller keeps: their sample queue stays open after the loop ends,
// so a capture callback still running until its stream is closed has somewhere to put audio.
Result<void> recorder_loop_in_place(RecorderInputs& in);

std::uint64_t voice_clock_ms(const Clock& clock);

// The process-wide switch mirroring the `noise_reduction` setting.
std::shared_ptr<std::atomic<bool>> noise_reduction_switch();

}  // namespace bf::audio
