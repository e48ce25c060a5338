// Start, stop and test sounds. One long-lived "feedback-sounds" thread owns the output
// stream: it keeps it open between sounds, reopens it when the wanted device, the system
// default or the stream's health changes, and closes it after 300 s without a sound.
// Requesters decode on their own thread and queue the samples; a waiting requester
// returns once its sound has been heard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/settings_port.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "platform/audio/audio_host.hpp"

namespace bf::audio {

namespace pa = bf::platform::audio;

struct FeedbackSound {
  std::vector<float> samples;  // interleaved, padded with 40 ms before and 150 ms after
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

// Decodes `path` and pads it; the error text is "{path}: {cause}".
Result<std::shared_ptr<const FeedbackSound>> decode_feedback_sound(const std::filesystem::path& path);

// The file of a theme's start or stop sound. Custom sounds live in the data directory
// (absent when it is unknown); the others in the resource folder. Does not look at the disk.
std::optional<std::filesystem::path> feedback_sound_path(const std::filesystem::path& resource_dir,
                                                         const std::optional<std::filesystem::path>& data_dir,
                                                         SoundTheme theme, bool is_stop);

// Mixes any number of sounds into an output stream, converting channel count and rate.
class Mixer {
 public:
  struct Source {
    std::shared_ptr<const FeedbackSound> sound;
    float volume = 1.0f;
    double pos = 0.0;  // in source frames
    std::function<void()> on_first_pull;
    bool done = false;  // nothing more of it will be rendered
    // Where it went into the output: the output frame of its first frame, its position then,
    // and how many output frames it has filled since.
    bool started = false;
    std::uint64_t first_out = 0;
    double start_pos = 0.0;
    std::uint64_t written = 0;
    bool stopped = false;
  };
  class Player {
   public:
    explicit Player(std::shared_ptr<Mixer> m, std::shared_ptr<Source> s)
        : mixer_(std::move(m)), src_(std::move(s)) {}
    // Blocks until the sound has been rendered to its end.
    void wait();
    void detach() { src_.reset(); }

   private:
    std::shared_ptr<Mixer> mixer_;
    std::shared_ptr<Source> src_;
  };
  Mixer(std::uint32_t rate, std::uint16_t channels) : rate_(rate), channels_(channels ? channels : 1) {}
  void add(std::shared_ptr<Source> s);
  void render(float* out, std::size_t frames);
  // For a caller that follows one source (the read-aloud player), as the listener hears it:
  // whether it has played out (or was stopped), how far it has got (in source frames), and
  // silencing it at once. Rendered frames the output has not played yet are not counted.
  bool finished(const Source& s);
  // Whether all of it has been rendered (or it was stopped), heard or not.
  bool mixed(const Source& s);
  double position(const Source& s);
  void stop(Source& s);
  // The output stream this mixer renders into, which tells how many rendered frames have been
  // played; until it is given, every rendered frame counts as heard.
  void follow(pa::Stream* output);
  // Closes that stream (what it still holds is dropped) and releases every waiter.
  void close(std::unique_ptr<pa::Stream>& output);
  // The stream is gone: nothing will be rendered any more, so release every waiter.
  void abandon();

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::uint64_t rendered_ = 0;  // output frames
  std::uint64_t heard_ = 0;     // the most the output has reported played
  pa::Stream* output_ = nullptr;
  std::uint64_t heard_locked();
  // Whether a rendered source has been heard to its end, or needs no hearing (stopped, empty).
  bool played_out_locked(const Source& s);
  friend class Player;
};

class FeedbackSounds {
 public:
  FeedbackSounds(std::shared_ptr<pa::AudioHost> host, std::shared_ptr<Clock> clock);
  ~FeedbackSounds();

  // Decodes `path`, queues it on the output named by `selected_output_device` at
  // `audio_feedback_volume` (limited to 0..1), and with `wait` returns after it has played
  // (at most 5 s for the hand-over, then as long as the sound lasts). Failures are logged.
  void play(const AudioSettings& settings, const std::filesystem::path& path, bool wait);

 private:
  struct Request {
    std::optional<Sender<std::shared_ptr<Mixer::Player>>> reply;
    std::optional<std::string> device_name;
    std::shared_ptr<const FeedbackSound> sound;
    float volume = 1.0f;
  };
  void thread_main(Receiver<Request> rx);

  std::shared_ptr<pa::AudioHost> host_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::optional<Sender<Request>> tx_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stream_error_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace bf::audio
