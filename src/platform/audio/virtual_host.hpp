// The in-process audio host. Microphones play what a test feeds them (WAV files or
// generated signals) in any sample format, rate and channel count; an output device keeps
// every frame it renders. Nothing depends on real time except the input idle tick, so the
// same feed always gives the same blocks.
#pragma once

#include <atomic>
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

#include "platform/audio/audio_host.hpp"

namespace bf::platform::audio {

class VirtualAudioHost;

// What an input stream does once its queued material has been delivered.
enum class IdleMode {
  empty_periods,  // keep calling the handler with empty periods (about one per millisecond)
  nothing,        // stay silent: no more calls until something is fed
};

struct WavData;
Result<WavData> read_wav_file(const std::filesystem::path& path);

class VirtualInputDevice {
 public:
  // Interleaved float material in [-1, 1] with the device's default channel count; it is
  // delivered at whatever rate the stream runs, converted to the stream's sample format.
  void feed(const std::vector<float>& interleaved);
  void feed_silence(std::size_t frames);
  // Feeds a WAV file: a mono file goes to every channel, other files channel by channel
  // (repeating their channels when the device has more). The file's rate must be the
  // device's: the virtual layer does not resample.
  Result<void> feed_wav(const std::filesystem::path& path);
  // Blocks until every fed frame has been handed to the stream's handler.
  void wait_drained();

  // Unplugs the device: it leaves the device list and every open stream reports an error.
  void unplug();
  // Reports `text` to the error handler of every open stream.
  void inject_stream_error(const std::string& text);

  // Failure injection for the next calls.
  std::optional<std::string> fail_default_config;
  std::optional<std::string> fail_supported_configs;
  std::optional<std::string> fail_build;
  std::optional<std::string> fail_play;
  std::atomic<bool> hang_build{false};  // build_input_stream blocks until this is lowered
  bool name_unreadable = false;

  std::string name;
  StreamConfig default_config;
  std::vector<SupportedConfigRange> ranges;
  std::size_t period_frames = 480;
  IdleMode idle = IdleMode::empty_periods;

  // Counters for tests.
  std::atomic<int> default_config_queries{0};
  std::atomic<int> range_queries{0};
  std::atomic<int> builds{0};
  std::optional<StreamConfig> last_built;

 private:
  friend class VirtualAudioHost;
  friend class VirtualInputStream;
  struct Source {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<float> frames;  // interleaved, default_config.channels per frame
    bool delivering = false;
  };
  std::shared_ptr<Source> source_ = std::make_shared<Source>();
  std::mutex streams_mu_;
  std::vector<std::weak_ptr<StreamErrorHandler>> error_handlers_;
  std::atomic<bool> present_{true};
};

class VirtualOutputDevice {
 public:
  std::string name;
  StreamConfig default_config{2, 48000, std::nullopt, SampleFormat::F32};
  std::optional<std::string> fail_build;
  // Frames of each stream's output that count as still in the device's buffer, not yet heard
  // (a real device holds its output latency); 0 plays every frame as it is rendered.
  std::atomic<std::size_t> latency_frames{0};

  // Renders `frames` frames, the sum of the open streams that play, and keeps them.
  void pump(std::size_t frames);
  // Everything rendered so far, interleaved with default_config.channels.
  std::vector<float> recorded() const;
  void clear_recorded();
  bool has_stream() const;
  int streams_opened() const { return opened_; }
  void inject_stream_error(const std::string& text);

 private:
  friend class VirtualAudioHost;
  friend class VirtualOutputStream;
  // Every open stream, mixed as a real device mixes its clients.
  struct OpenStream {
    int id = 0;
    OutputRenderHandler render;
    std::shared_ptr<StreamErrorHandler> error;
    bool playing = false;
    // Read by the stream without the device's lock: a mixer asks for it under its own lock,
    // which the device's pump holds the other way round while it renders.
    std::shared_ptr<std::atomic<std::uint64_t>> rendered = std::make_shared<std::atomic<std::uint64_t>>(0);
  };
  OpenStream* stream_of(int id);
  mutable std::mutex mu_;
  std::vector<OpenStream> streams_;
  std::vector<float> recorded_;
  int opened_ = 0;
};

class VirtualAudioHost final : public AudioHost {
 public:
  std::shared_ptr<VirtualInputDevice> add_input(std::string name, StreamConfig config);
  std::shared_ptr<VirtualOutputDevice> add_output(std::string name, StreamConfig config);
  void set_default_input(std::optional<DeviceId> id);
  void set_default_output(std::optional<DeviceId> id);
  DeviceId id_of(const VirtualInputDevice& d) const;
  DeviceId id_of(const VirtualOutputDevice& d) const;
  std::optional<std::string> fail_devices;
  std::atomic<int> device_listings{0};

  Result<std::vector<DeviceId>> devices() override;
  Result<std::string> device_name(DeviceId id) override;
  bool supports_input(DeviceId id) override;
  bool supports_output(DeviceId id) override;
  std::optional<DeviceId> default_input_device() override;
  std::optional<DeviceId> default_output_device() override;
  Result<StreamConfig> default_input_config(DeviceId id) override;
  Result<std::vector<SupportedConfigRange>> supported_input_configs(DeviceId id) override;
  Result<StreamConfig> default_output_config(DeviceId id) override;
  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId id, const StreamConfig& config,
                                                     InputDataHandler data,
                                                     StreamErrorHandler error) override;
  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId id, const StreamConfig& config,
                                                      OutputRenderHandler render,
                                                      StreamErrorHandler error) override;

 private:
  struct Entry {
    std::shared_ptr<VirtualInputDevice> in;
    std::shared_ptr<VirtualOutputDevice> out;
  };
  Entry* find(DeviceId id);
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // id = index + 1
  std::optional<DeviceId> default_in_, default_out_;
};

// Reads a RIFF WAVE file (PCM 8/16/24/32-bit or 32/64-bit float) into interleaved floats.
struct WavData {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};
Result<WavData> read_wav_file(const std::filesystem::path& path);
Result<WavData> parse_wav(std::string_view bytes);

}  // namespace bf::platform::audio
