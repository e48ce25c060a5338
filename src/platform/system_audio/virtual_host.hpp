// The in-process system-audio host. Output devices are named by the test; a started tap
// delivers what the test feeds its device (interleaved floats) in IO cycles of a fixed
// period on an IO thread of its own, and nothing at all while nothing is fed (a tap starts
// when something plays), so a stall or a late first cycle is simply a feed that has not
// come yet. Formats, rates and each step's failure can be set per device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_audio/system_audio.hpp"

namespace bf::platform::system_audio {

class VirtualOutput {
 public:
  std::string name;
  std::string uid;
  TapFormat format;                          // what the tap reports
  std::optional<double> nominal_rate = 48000;  // nothing: unreadable
  std::uint32_t period_frames = 480;
  // How each cycle's frames are split into buffers: one entry per buffer, its channel count
  // (the format's channels must be their sum). Empty: one buffer of every channel.
  std::vector<std::uint32_t> buffer_channels;
  bool name_unreadable = false;
  std::optional<bool> running = true;  // what device_running() answers

  // Failure injection (status codes), each for every later call until cleared.
  std::optional<std::int32_t> fail_create;
  std::optional<std::int32_t> fail_format;
  std::optional<std::int32_t> fail_register;
  std::optional<std::int32_t> fail_start;

  // Interleaved material with format.channels per frame; played by every started tap.
  void feed(const std::vector<float>& interleaved);
  void feed_silence(std::size_t frames);
  // A WAV file at the output's rate (mono goes to every channel).
  bool feed_wav(const std::filesystem::path& path);
  // Blocks until everything fed has been delivered (or no tap runs).
  void wait_drained();
  // Counters for tests.
  std::atomic<int> taps_created{0};
  std::atomic<int> taps_alive{0};
  std::atomic<std::uint64_t> cycles{0};

 private:
  friend class VirtualSystemAudioHost;
  friend class VirtualTap;
  // Each started tap hears all that plays from its start on, as taps of a real output do;
  // what plays while none runs waits for the next one.
  struct TapFeed {
    std::deque<float> frames;
    bool delivering = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<float> frames_;
  std::vector<std::shared_ptr<TapFeed>> feeds_;
};

class VirtualSystemAudioHost final : public SystemAudioHost {
 public:
  std::shared_ptr<VirtualOutput> add_output(std::string name, TapFormat format = {});
  void set_default_output(std::optional<ObjectId> id);  // nothing: the read fails
  ObjectId id_of(const VirtualOutput& out) const;
  std::optional<std::int32_t> fail_devices;
  std::vector<InputProcess> inputs;  // what input_processes() answers
  std::optional<HostError> fail_inputs;  // ... or this error

  HostResult<std::vector<ObjectId>> devices() override;
  std::optional<std::string> device_name(ObjectId id) override;
  std::optional<std::string> device_uid(ObjectId id) override;
  HostResult<ObjectId> default_output_device() override;
  HostResult<std::unique_ptr<Tap>> create_tap(const TapRequest& request) override;
  std::optional<bool> device_running(ObjectId id) override {
    auto o = find(id);
    return o ? o->running : std::nullopt;
  }
  HostResult<std::vector<InputProcess>> input_processes() override {
    if (fail_inputs) return {std::nullopt, *fail_inputs};
    return {inputs, {}};
  }

  // The request of every tap created, in order.
  std::vector<TapRequest> requests() const;

 private:
  std::shared_ptr<VirtualOutput> find(ObjectId id) const;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<VirtualOutput>> outputs_;  // id = index + 1
  std::optional<ObjectId> default_out_;
  bool default_set_ = false;
  std::vector<TapRequest> requests_;
  ObjectId next_object_ = 1000;
};

}  // namespace bf::platform::system_audio
