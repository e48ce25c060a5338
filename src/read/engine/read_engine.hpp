// The read engine: the one object that reads a list of sentences aloud. It renders one
// sentence at a time with the installed voice on a worker thread of its own, plays it on an
// audio output, and renders the next once the output has taken all of it (the output's
// buffer still plays its end meanwhile, so a sink that buffers adds no gap between
// sentences); pause, resume, skip, stop and speed changes come from any thread. After every
// change it hands a copy of its state (ReadSnapshot) to one listener, always with no engine
// lock held.
//
// A superseded worker is never joined: every worker carries a generation number and every
// state change it could make is guarded by a generation check under the state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace bf::read {

using Duration = std::chrono::nanoseconds;

// One rendered sentence: mono float samples at `sample_rate`, shared between the engine's
// state, the player and a paused copy.
struct SentenceAudio {
  std::shared_ptr<const std::vector<float>> samples;
  std::shared_ptr<const std::string> text;
  std::uint32_t sample_rate = 0;
};
// Sample count / sample rate, exact to the nanosecond; a rate of 0 gives zero.
Duration clip_duration(const SentenceAudio& clip);
SentenceAudio make_sentence_audio(std::vector<float> samples, std::string text, std::uint32_t rate);

// An engine error: stable code and the text the interface shows.
struct ReadError {
  enum class Kind : std::uint8_t { NoVoice, VoiceMissing, VoiceLoad, Phonemize, Inference, Empty, NoLanguageVoice };
  Kind kind = Kind::NoVoice;
  std::string detail;  // the placeholder of the text (a path, a message, a language name)

  std::string code() const;  // "read_no_voice" ...
  std::string text() const;  // "voice files missing: {detail}" ...

  static ReadError no_voice() { return {Kind::NoVoice, {}}; }
  static ReadError voice_missing(std::string d) { return {Kind::VoiceMissing, std::move(d)}; }
  static ReadError voice_load(std::string d) { return {Kind::VoiceLoad, std::move(d)}; }
  static ReadError phonemize(std::string d) { return {Kind::Phonemize, std::move(d)}; }
  static ReadError inference(std::string d) { return {Kind::Inference, std::move(d)}; }
  static ReadError empty() { return {Kind::Empty, {}}; }
  static ReadError no_language_voice(std::string language) { return {Kind::NoLanguageVoice, std::move(language)}; }
};

// An output error: "read_no_output_device" / "read_output_failed" with their texts.
struct OutputError {
  enum class Kind : std::uint8_t { NoDevice, Failed };
  Kind kind = Kind::Failed;
  std::string detail;
  std::string code() const;
  std::string text() const;  // "no audio output device: {}" / "audio output failed: {}"
};

template <class T>
using VoiceResult = std::expected<T, ReadError>;
template <class T>
using OutputResult = std::expected<T, OutputError>;

// A voice: natural (KokoroVoice) or system (SystemVoice). Used by one thread at a time: the
// engine holds its voice lock around every call.
class SpeechVoice {
 public:
  virtual ~SpeechVoice() = default;
  // Renders one sentence; the voice trims it and clamps the speed to 0.5..2.0 itself.
  virtual VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float speed) = 0;
  virtual std::string id() const = 0;
};

// One clip playing. Dropping it also ends its sound.
class Playback {
 public:
  virtual ~Playback() = default;
  // Heard to its end (or stopped).
  virtual bool finished() = 0;
  // All of it handed to the output, whose buffer may still hold its end: the next clip can
  // be queued behind it without a gap.
  virtual bool mixed() = 0;
  // From the start of the clip to the sample now playing, the start offset included.
  virtual Duration position() = 0;
  // Silences it at once, what the output still holds of it included.
  virtual void stop() = 0;
};

// An opened output (one per read worker; closed when dropped).
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual OutputResult<std::unique_ptr<Playback>> play(float volume, const SentenceAudio& clip, Duration start) = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual OutputResult<std::unique_ptr<AudioPlayer>> open() = 0;
};

struct ReadSnapshot {
  std::optional<std::string> voice;
  std::optional<std::pair<std::string, std::string>> error;  // (code, detail text)
  std::shared_ptr<const std::vector<std::string>> sentences;
  double audio_stop_ms = -1.0;
  std::uint64_t resume_pos_ms = 0;
  std::uint64_t sentence_ms = 0;
  std::uint64_t position_ms = 0;
  std::int32_t index = -1;
  float speed = 1.0f;
  bool playing = false;
  bool paused = false;
  bool synthesizing = false;
  std::uint64_t seq = 0;  // the order snapshots were taken in: a later one has a larger number
};

struct ReadOutcome {
  enum class Kind : std::uint8_t { Speaking, Paused, Resumed, Stopped, Idle, NotPlaying, NothingToResume, NothingToSkip, End, At, Empty };
  Kind kind = Kind::Idle;
  std::uint32_t index = 0;  // for At
  bool operator==(const ReadOutcome&) const = default;
  // "Paused", "At(3)" ...
  std::string debug_name() const;
  static ReadOutcome at(std::uint32_t i) { return {Kind::At, i}; }
};

// The kept audio of a pause.
struct PausedAudio {
  SentenceAudio clip;
  std::uint32_t index = 0;
  Duration position{0};
};

struct CurrentPlayback {
  SentenceAudio clip;
  std::unique_ptr<Playback> playback;
  std::uint32_t index = 0;
  // Shown before the output had played any of it: the notice that showed it came a buffer
  // early, and a page that moves its highlight on from a notice needs another once it is heard.
  std::optional<Duration> unheard_from;
};

// Guarded by the state lock.
struct ReadEngineState {
  std::optional<std::pair<std::string, std::string>> error;
  std::optional<PausedAudio> paused_audio;
  std::shared_ptr<const std::vector<std::string>> sentences = std::make_shared<const std::vector<std::string>>();
  std::optional<CurrentPlayback> current;  // the sentence heard
  // The sentence queued behind `current` on the same output while the end of `current` is
  // still heard; it becomes `current` once that end has been heard.
  std::optional<CurrentPlayback> next;
  double audio_stop_ms = -1.0;
  std::uint64_t resume_pos_ms = 0;
  std::shared_ptr<std::atomic<bool>> worker_running;  // the last worker's "still running" flag
  std::int32_t index = -1;
  bool playing = false;
  bool paused = false;
  bool synthesizing = false;
};

using ReadListener = std::function<void(const ReadSnapshot&)>;

// Starts a thread with the given name; returns false when it could not be started (a test
// seam: the default uses std::thread and detaches it).
using ThreadStarter = std::function<bool(const std::string& name, std::function<void()> body)>;

struct ReadEngineOptions {
  std::shared_ptr<Clock> clock;        // the 40 ms end-of-clip poll; default: the system clock
  ThreadStarter start_thread;          // default: a detached std::thread
};

class ReadEngine : public std::enable_shared_from_this<ReadEngine> {
 public:
  static std::shared_ptr<ReadEngine> create(std::unique_ptr<AudioOutput> output, ReadEngineOptions options = {});

  void set_listener(ReadListener listener);
  void set_voice(std::unique_ptr<SpeechVoice> voice);
  // Clamped to 0.5..2.0 and rounded to two decimals (halves away from zero); notifies.
  float set_speed(float speed);
  float speed() const { return speed_.load(std::memory_order_acquire); }
  // Stored by the caller already clamped to 0..1; read when a clip starts.
  void set_volume(float volume) { volume_.store(volume, std::memory_order_release); }
  float volume() const { return volume_.load(std::memory_order_acquire); }
  std::optional<std::string> voice_id() const;

  ReadSnapshot status();
  void speak_sentences(std::vector<std::string> sentences);
  ReadOutcome toggle();
  ReadOutcome pause();
  ReadOutcome skip(std::int32_t delta);
  void stop();
  // Waits at most `limit` until every worker thread this engine started has ended (a stop
  // ends each at its next step; one inside a sentence's rendering, once it is rendered). False
  // when one still runs. For an owner that is about to end the process.
  bool wait_for_workers(Duration limit);

  // For the application's resume and replay commands, which work on the state themselves:
  // take lock(), then halt / start_worker / snapshot with the lock held, then notify after
  // releasing it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(state_mu_); }
  ReadEngineState& state(const std::unique_lock<std::mutex>&) { return state_; }
  void halt(const std::unique_lock<std::mutex>& held, bool keep);
  void start_worker(const std::unique_lock<std::mutex>& held, std::uint32_t start_index);
  ReadSnapshot snapshot(const std::unique_lock<std::mutex>& held);
  void notify(const ReadSnapshot& snap);

 private:
  ReadEngine(std::unique_ptr<AudioOutput> output, ReadEngineOptions options);
  void worker_loop(std::uint64_t g, std::uint32_t start);
  bool current_gen(std::uint64_t g) const { return generation_.load() == g; }
  void record_error(const std::string& code, const std::string& detail);
  // The sentence heard moves on to the queued one once it has been heard; true when it did.
  bool settle(const std::unique_lock<std::mutex>& held);
  // Whether `current`, shown before any of it was heard, has now begun to be heard; true once.
  bool first_heard(const std::unique_lock<std::mutex>& held);
  // Whether `current` is still being heard.
  bool audible(const std::unique_lock<std::mutex>& held);
  void go_idle();

  std::unique_ptr<AudioOutput> output_;
  std::mutex state_mu_;
  ReadEngineState state_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex voice_mu_;
  std::unique_ptr<SpeechVoice> voice_;
  mutable std::mutex voice_id_mu_;
  std::optional<std::string> voice_id_;
  std::mutex listener_mu_;
  // Snapshots are taken under the state lock and handed over after it, so two threads can
  // hand theirs over in the other order: the later state is kept, an older one dropped.
  std::uint64_t snapshots_taken_ = 0;  // under state_mu_
  std::recursive_mutex notify_mu_;     // recursive: a listener may act on the engine
  std::uint64_t delivered_ = 0;        // under notify_mu_
  std::shared_ptr<ReadListener> listener_;
  std::atomic<float> speed_{1.0f};
  std::atomic<float> volume_{1.0f};
  std::shared_ptr<Clock> clock_;
  ThreadStarter start_thread_;
  // The worker threads still running; shared with them, as one may end after the engine.
  struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;
  };
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace bf::read
