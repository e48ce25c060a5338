// The audio device layer: devices, their configurations, and input and output streams.
// Two implementations: VirtualAudioHost (deterministic, for tests and headless runs) and
// the PortAudio host (linux). Everything above it (capture, playback, mixing) is ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bf::platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view format_name(SampleFormat f);

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferRange&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::optional<BufferRange> buffer_size;  // absent: unknown
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

struct SupportedConfigRange {
  std::uint16_t channels = 1;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferRange> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
};

using DeviceId = std::uint32_t;

// Called on the device's audio thread with one period of interleaved samples in the
// stream's sample type (`data` points at `samples` values of that type).
using InputDataHandler = std::function<void(const void* data, std::size_t samples)>;
// Fills `frames` frames of interleaved 32-bit float output.
using OutputRenderHandler = std::function<void(float* out, std::size_t frames)>;
// Called for every stream error (including the loss of the device), with its text.
using StreamErrorHandler = std::function<void(const std::string& error)>;

// A built stream. It delivers or renders from play() on; destroying it stops it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
  // Of the frames an output stream has rendered, how many the listener has heard by now (the
  // rest still wait in the device's and the sound server's buffers); never decreasing. None
  // when the host cannot tell.
  virtual std::optional<std::uint64_t> frames_played() { return std::nullopt; }
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual Result<std::vector<DeviceId>> devices() = 0;
  virtual Result<std::string> device_name(DeviceId id) = 0;
  virtual bool supports_input(DeviceId id) = 0;
  virtual bool supports_output(DeviceId id) = 0;
  virtual std::optional<DeviceId> default_input_device() = 0;
  virtual std::optional<DeviceId> default_output_device() = 0;
  virtual Result<StreamConfig> default_input_config(DeviceId id) = 0;
  virtual Result<std::vector<SupportedConfigRange>> supported_input_configs(DeviceId id) = 0;
  virtual Result<StreamConfig> default_output_config(DeviceId id) = 0;
  // Builds an input stream in `config.sample_format` with `config.channels` channels at
  // `config.sample_rate`, using the device's default buffer size.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(DeviceId id, const StreamConfig& config,
                                                             InputDataHandler data,
                                                             StreamErrorHandler error) = 0;
  // Builds an output stream that renders 32-bit floats at the config's rate and channel
  // count (the host converts to the device's own format).
  virtual Result<std::unique_ptr<Stream>> build_output_stream(DeviceId id, const StreamConfig& config,
                                                              OutputRenderHandler render,
                                                              StreamErrorHandler error) = 0;
};

}  // namespace bf::platform::audio
