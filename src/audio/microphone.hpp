// The microphone worker and the recorder object. AudioRecorder::open starts one worker
// thread per stream; the worker picks the stream configuration (remembered per device
// name), builds and starts the input stream with the capture callback, reports to the
// opener, and then runs the recorder loop on the same thread until Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/recorder.hpp"
#include "audio/stream_feed.hpp"
#include "audio/vad.hpp"
#include "audio/visualizer.hpp"
#include "base/clock.hpp"
#include "platform/audio/audio_host.hpp"

namespace bf::audio {

namespace pa = bf::platform::audio;

struct InputDevice {
  pa::DeviceId id = 0;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

using ConfigCache = std::optional<std::pair<std::string, pa::StreamConfig>>;

// What every recorder needs of the application.
struct RecorderContext {
  std::shared_ptr<pa::AudioHost> host;
  std::shared_ptr<Clock> clock;
  std::filesystem::path resource_dir;
  std::shared_ptr<MicLevelEmitter> levels;  // may be null
  // A worker that does not report within this time, or a recording that does not come
  // back within it, is given up with an error instead of blocking its caller for ever.
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(10);
  std::shared_ptr<VoiceActivity> voice = nullptr;  // what the gate hears; null: not recorded
};

// The device's default configuration, replaced by the best-ranked supported range that
// covers its default rate (F32 > I16 > I32 > the rest; earliest among equals).
Result<pa::StreamConfig> choose_input_config(pa::AudioHost& host, pa::DeviceId id);

class AudioRecorder {
 public:
  static Result<std::unique_ptr<AudioRecorder>> create(VadBackend backend, RecorderContext ctx,
                                                       std::optional<std::uint16_t> channel,
                                                       std::shared_ptr<StreamFeed> feed);
  ~AudioRecorder();

  Result<void> open(std::optional<InputDevice> device);
  Result<std::vector<float>> stop();
  void close();
  bool send(Cmd cmd);

  bool has_worker() const { return worker_.has_value(); }
  bool worker_finished() const;
  bool has_command_queue() const { return static_cast<bool>(cmd_tx_); }
  bool failed() const { return stream_failed_->load(std::memory_order_relaxed); }

  std::optional<std::uint16_t> selected_channel;
  std::optional<InputDevice> device;
  ConfigCache cached_config() const;

 private:
  AudioRecorder() = default;
  // Raised by the worker as its last act; join_worker waits for it on the clock.
  struct DoneFlag {
    std::atomic<bool> value{false};
    std::mutex mu;
    std::condition_variable cv;
    bool load() const { return value.load(); }
    void set() {
      {
        std::lock_guard g(mu);
        value.store(true);
      }
      cv.notify_all();
    }
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<DoneFlag> done;
  };
  void join_worker(Worker w);

  RecorderContext ctx_;
  std::shared_ptr<std::mutex> cache_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<ConfigCache> cache_ = std::make_shared<ConfigCache>();
  std::shared_ptr<std::atomic<bool>> stream_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> noise_reduction_ = noise_reduction_switch();
  SharedVad vad_;
  std::shared_ptr<LevelCallback> level_cb_;
  std::shared_ptr<SampleCallback> sample_cb_;
  Sender<Cmd> cmd_tx_;
  // The recorder thread waits on its sample queue and reads commands as it wakes: a Wake sent
  // here after each command has it read the command at once, not at the device's next period
  // (or the loop's 50 ms check when the device hands over nothing).
  Sender<AudioChunk> wake_;
  std::optional<Worker> worker_;
};

}  // namespace bf::audio
