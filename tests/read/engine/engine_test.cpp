// The read engine's controls on a scripted output (clips that end when the test says so) and
// a scripted voice, then the natural fixture voice on the virtual output device.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "audio/wav_writer.hpp"
#include "base/clock.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/g2p/spanish.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/read_engine.hpp"

namespace bf::read {
namespace {

using namespace std::chrono_literals;

// Clips that play until the test finishes them; every play is recorded.
struct Stage {
  std::mutex mu;
  std::condition_variable cv;
  struct Clip {
    std::string text;
    Duration start{0};
    float volume = 0;
    bool finished = false;
    bool stopped = false;
    Duration position{0};
    bool mixed = false;  // all of it handed to the output; its end may still be unheard
  };
  std::deque<Clip> clips;
  std::optional<OutputError> open_error;
  int opens = 0;
};

class StagePlayback final : public Playback {
 public:
  StagePlayback(std::shared_ptr<Stage> s, std::size_t i) : s_(std::move(s)), i_(i) {}
  bool finished() override {
    std::lock_guard g(s_->mu);
    return s_->clips[i_].finished || s_->clips[i_].stopped;
  }
  bool mixed() override {
    std::lock_guard g(s_->mu);
    return s_->clips[i_].mixed || s_->clips[i_].finished || s_->clips[i_].stopped;
  }
  Duration position() override {
    std::lock_guard g(s_->mu);
    return s_->clips[i_].position;
  }
  void stop() override {
    {
      std::lock_guard g(s_->mu);
      s_->clips[i_].stopped = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Stage> s_;
  std::size_t i_;
};

class StagePlayer final : public AudioPlayer {
 public:
  explicit StagePlayer(std::shared_ptr<Stage> s) : s_(std::move(s)) {}
  OutputResult<std::unique_ptr<Playback>> play(float volume, const SentenceAudio& clip, Duration start) override {
    std::size_t i;
    {
      std::lock_guard g(s_->mu);
      s_->clips.push_back({*clip.text, start, volume, false, false, start, false});
      i = s_->clips.size() - 1;
    }
    s_->cv.notify_all();
    return std::make_unique<StagePlayback>(s_, i);
  }

 private:
  std::shared_ptr<Stage> s_;
};

class StageOutput final : public AudioOutput {
 public:
  explicit StageOutput(std::shared_ptr<Stage> s) : s_(std::move(s)) {}
  OutputResult<std::unique_ptr<AudioPlayer>> open() override {
    std::lock_guard g(s_->mu);
    ++s_->opens;
    if (s_->open_error) return std::unexpected(*s_->open_error);
    return std::make_unique<StagePlayer>(s_);
  }

 private:
  std::shared_ptr<Stage> s_;
};

// One second of samples at 1000 Hz per sentence; sentences named in `fail` fail to render.
class ScriptVoice final : public SpeechVoice {
 public:
  explicit ScriptVoice(std::shared_ptr<std::atomic<int>> renders) : renders_(std::move(renders)) {}
  VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float) override {
    ++*renders_;
    if (sentence.find("FAIL") != std::string_view::npos) return std::unexpected(ReadError::inference("rigged"));
    return make_sentence_audio(std::vector<float>(1000, 0.5f), std::string(sentence), 1000);
  }
  std::string id() const override { return "test:script"; }

 private:
  std::shared_ptr<std::atomic<int>> renders_;
};

struct Rig {
  std::shared_ptr<Stage> stage = std::make_shared<Stage>();
  std::shared_ptr<std::atomic<int>> renders = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ReadEngine> engine;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReadSnapshot> snaps;

  explicit Rig(bool voice = true, ReadEngineOptions opt = {}) {
    engine = ReadEngine::create(std::make_unique<StageOutput>(stage), std::move(opt));
    engine->set_listener([this](const ReadSnapshot& s) {
      {
        std::lock_guard g(mu);
        snaps.push_back(s);
      }
      cv.notify_all();
    });
    if (voice) engine->set_voice(std::make_unique<ScriptVoice>(renders));
  }
  ~Rig() {
    engine->stop();
  }
  std::size_t count() {
    std::lock_guard g(mu);
    return snaps.size();
  }
  // Waits until a snapshot satisfying `pred` arrives (after the first `from`).
  template <class P>
  ReadSnapshot wait_for(P pred, std::size_t from = 0) {
    std::unique_lock l(mu);
    ReadSnapshot found;
    const bool ok = cv.wait_for(l, 20s, [&] {
      for (std::size_t i = from; i < snaps.size(); ++i)
        if (pred(snaps[i])) {
          found = snaps[i];
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no such snapshot";
    return found;
  }
  // Waits until sentence i is audible (its clip is the engine's current one).
  void wait_playing(std::int32_t i, std::size_t from = 0) {
    wait_for([i](const ReadSnapshot& s) { return s.playing && !s.synthesizing && s.index == i && s.sentence_ms == 1000; },
             from);
  }
  // A clip the worker had just started may be stopped by the worker itself, once it sees the
  // pause, after the pause has returned.
  bool wait_stopped(std::size_t i) {
    std::unique_lock l(stage->mu);
    return stage->cv.wait_for(l, 20s, [&] { return stage->clips[i].stopped; });
  }
  void wait_clips(std::size_t n) {
    std::unique_lock l(stage->mu);
    EXPECT_TRUE(stage->cv.wait_for(l, 20s, [&] { return stage->clips.size() >= n; }));
  }
  void finish(std::size_t i, Duration pos = 1s) {
    std::lock_guard g(stage->mu);
    stage->clips[i].position = pos;
    stage->clips[i].finished = true;
  }
  // All of clip i has gone to the output, whose buffer still holds its end.
  void mix(std::size_t i) {
    std::lock_guard g(stage->mu);
    stage->clips[i].mixed = true;
  }
  void set_position(std::size_t i, Duration pos) {
    std::lock_guard g(stage->mu);
    stage->clips[i].position = pos;
  }
  Stage::Clip clip(std::size_t i) {
    std::lock_guard g(stage->mu);
    return stage->clips[i];
  }
};

bool idle(const ReadSnapshot& s) { return !s.playing && !s.paused && !s.synthesizing && s.index == -1; }

TEST(ReadEngine, SpeedIsClampedAndRoundedToHundredths) {
  Rig r;
  const std::pair<float, float> cases[] = {{0.3f, 0.5f}, {2.5f, 2.0f}, {1.234f, 1.23f}, {1.235f, 1.24f}, {1.0f, 1.0f}};
  for (auto [in, want] : cases) {
    const std::size_t before = r.count();
    EXPECT_FLOAT_EQ(r.engine->set_speed(in), want) << in;
    EXPECT_FLOAT_EQ(r.engine->status().speed, want);
    EXPECT_EQ(r.count(), before + 1) << "set_speed notifies";
  }
}

TEST(ReadEngine, ControlsWithNothingLoaded) {
  Rig r;
  EXPECT_EQ(r.engine->status().audio_stop_ms, -1.0);
  EXPECT_EQ(r.engine->skip(1).kind, ReadOutcome::Kind::NothingToSkip);
  EXPECT_EQ(r.count(), 0u) << "skip with nothing loaded emits no snapshot";
  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Idle);
  EXPECT_EQ(r.engine->pause().kind, ReadOutcome::Kind::NotPlaying);
  EXPECT_EQ(r.count(), 2u) << "toggle and pause notify even when idle";
  r.engine->stop();
  EXPECT_GE(r.engine->status().audio_stop_ms, 0.0);
  EXPECT_EQ(ReadOutcome::at(3).debug_name(), "At(3)");
  EXPECT_EQ(ReadOutcome{ReadOutcome::Kind::NothingToResume}.debug_name(), "NothingToResume");
}

// Snapshots are handed over after the state lock is let go, so a reading's worker can hand
// its state over before the thread that started the reading hands over the older one: the
// older must not arrive last and put a stale state on the pages.
TEST(ReadEngine, AStateOlderThanOneHandedOverIsDropped) {
  Rig r;
  ReadSnapshot older, newer;
  {
    auto l = r.engine->lock();
    r.engine->state(l).index = -1;
    older = r.engine->snapshot(l);
    r.engine->state(l).index = 2;
    newer = r.engine->snapshot(l);
  }
  r.engine->notify(newer);
  r.engine->notify(older);
  r.engine->notify(newer);  // the same state twice is one state
  std::lock_guard g(r.mu);
  ASSERT_EQ(r.snaps.size(), 1u);
  EXPECT_EQ(r.snaps[0].index, 2);
}

// A voice whose rendering waits until the test lets it go.
class HeldVoice final : public SpeechVoice {
 public:
  VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float) override {
    std::unique_lock l(mu);
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return make_sentence_audio(std::vector<float>(1000, 0.5f), std::string(sentence), 1000);
  }
  std::string id() const override { return "test:held"; }
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, released = false;
};

// A stop ends the reading at once, but a worker inside a rendering runs until it is rendered:
// an owner about to end the process waits for it.
TEST(ReadEngine, WaitingForWorkersOutlastsARenderingAfterAStop) {
  Rig r(false);
  auto voice = std::make_unique<HeldVoice>();
  HeldVoice& v = *voice;
  r.engine->set_voice(std::move(voice));
  EXPECT_TRUE(r.engine->wait_for_workers(0ms));  // none started yet
  r.engine->speak_sentences({"One.", "Two."});
  {
    std::unique_lock l(v.mu);
    ASSERT_TRUE(v.cv.wait_for(l, 20s, [&] { return v.started; }));
  }
  r.engine->stop();
  EXPECT_FALSE(r.engine->wait_for_workers(100ms)) << "the rendering worker was counted as ended";
  {
    std::lock_guard l(v.mu);
    v.released = true;
  }
  v.cv.notify_all();
  EXPECT_TRUE(r.engine->wait_for_workers(20s));
}

TEST(ReadEngine, NoVoiceEndsReadingAtTheFirstSentence) {
  Rig r(false);
  r.engine->speak_sentences({"One.", "Two."});
  auto s = r.wait_for([](const ReadSnapshot& s) { return s.error.has_value(); });
  EXPECT_TRUE(idle(s));
  EXPECT_EQ(s.error->first, "read_no_voice");
  EXPECT_EQ(s.error->second, "no voice is installed or selected");
}

TEST(ReadEngine, ReadsEverySentenceAndARenderErrorSkipsOnlyItsSentence) {
  Rig r;
  r.engine->set_volume(0.25f);
  r.engine->speak_sentences({"One.", "FAIL two.", "Three.", "Four."});
  r.wait_clips(1);
  EXPECT_EQ(r.clip(0).text, "One.");
  EXPECT_FLOAT_EQ(r.clip(0).volume, 0.25f);
  r.finish(0);
  r.wait_clips(2);
  EXPECT_EQ(r.clip(1).text, "Three.");
  auto s = r.engine->status();
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->first, "read_inference");
  EXPECT_EQ(s.error->second, "synthesis failed: rigged");
  EXPECT_EQ(s.index, 2);
  EXPECT_TRUE(s.playing);
  r.finish(1);
  r.wait_clips(3);
  EXPECT_EQ(r.clip(2).text, "Four.");
  const std::size_t from = r.count();
  r.finish(2);
  s = r.wait_for(idle, from);
  ASSERT_TRUE(s.error) << "the error stays until a new text";
  EXPECT_EQ(s.error->first, "read_inference");
  EXPECT_EQ(r.stage->opens, 1);

  // A new text clears the error and starts at sentence 0.
  r.engine->speak_sentences({"Fresh."});
  r.wait_clips(4);
  s = r.engine->status();
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.sentences->size(), 1u);
}

TEST(ReadEngine, PauseKeepsTheClipAndResumePlaysOnWithoutRendering) {
  Rig r;
  r.engine->speak_sentences({"One.", "Two."});
  r.wait_clips(1);
  r.wait_playing(0);
  r.set_position(0, 400ms);
  EXPECT_EQ(r.engine->status().position_ms, 400u);
  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Paused);
  auto s = r.engine->status();
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.position_ms, 400u);
  EXPECT_EQ(s.sentence_ms, 1000u);
  EXPECT_EQ(s.resume_pos_ms, 400u);
  EXPECT_TRUE(r.clip(0).stopped);
  const int renders = *r.renders;

  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Resumed);
  r.wait_clips(2);
  EXPECT_EQ(r.clip(1).text, "One.");
  EXPECT_EQ(r.clip(1).start, 400ms);
  EXPECT_EQ(*r.renders, renders) << "the kept clip is not rendered again";
  EXPECT_EQ(r.stage->opens, 2) << "every worker opens its own output";
}

// A sentence shown as soon as it is queued (the first, or the kept one at a resume) is shown
// before the output has played any of it; a page that moves its highlight on from the last
// notice needs a second one once the sentence is heard, and only one.
TEST(ReadEngine, ASentenceShownBeforeItIsHeardIsShownAgainOnceItIsHeard) {
  struct Case {
    const char* what;
    bool resume;
  };
  for (const Case c : {Case{"the first sentence", false}, Case{"the kept sentence at a resume", true}}) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.engine->speak_sentences({"One.", "Two."});
    r.wait_clips(1);
    r.wait_playing(0);
    std::size_t clip = 0;
    Duration from{0};
    if (c.resume) {
      r.set_position(0, 400ms);
      EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Paused);
      const std::size_t at = r.count();
      EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Resumed);
      r.wait_clips(2);
      r.wait_playing(0, at);
      clip = 1;
      from = 400ms;
    }
    std::this_thread::sleep_for(150ms);  // the worker looks every 40 ms
    const std::size_t shown = r.count();
    r.set_position(clip, from + 10ms);
    const auto again = r.wait_for([](const ReadSnapshot& s) { return s.playing; }, shown);
    EXPECT_EQ(again.index, 0);
    EXPECT_EQ(again.position_ms, c.resume ? 410u : 10u) << "the second notice is from where it is heard";
    r.set_position(clip, from + 200ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.count(), shown + 1) << "a sentence heard on is not shown again";
  }
}

// On an output that buffers, the next sentence is rendered and queued as soon as the output
// has taken all of the one before; that one stays the sentence reported, and the one a pause
// keeps, until its end has been heard. The reading ends once its last sentence is heard.
TEST(ReadEngine, TheNextSentenceIsQueuedWhileTheEndOfTheOneBeforeIsHeard) {
  Rig r;
  r.engine->speak_sentences({"One.", "Two.", "Three."});
  r.wait_clips(1);
  r.wait_playing(0);
  r.set_position(0, 700ms);
  r.mix(0);
  r.wait_clips(2);
  {
    std::lock_guard g(r.stage->mu);
    ASSERT_EQ(r.stage->clips.size(), 2u) << "the next sentence waited for the end of the one before to be heard";
  }
  EXPECT_EQ(r.clip(1).text, "Two.");
  auto s = r.engine->status();
  EXPECT_EQ(s.index, 0) << "the queued sentence was reported before it was heard";
  EXPECT_FALSE(s.synthesizing);
  EXPECT_EQ(s.position_ms, 700u);

  std::size_t from = r.count();
  r.finish(0);
  r.wait_playing(1, from);

  // A pause with "Three." queued behind the end of "Two.": "Two." is kept where it was heard.
  r.set_position(1, 900ms);
  r.mix(1);
  r.wait_clips(3);
  EXPECT_EQ(r.clip(2).text, "Three.");
  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Paused);
  s = r.engine->status();
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.position_ms, 900u);
  EXPECT_EQ(s.resume_pos_ms, 900u);
  EXPECT_TRUE(r.clip(1).stopped);
  EXPECT_TRUE(r.wait_stopped(2)) << "the queued sentence still sounds after the pause";
  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Resumed);
  r.wait_clips(4);
  EXPECT_EQ(r.clip(3).text, "Two.");
  EXPECT_EQ(r.clip(3).start, 900ms);

  // The last sentence: all of it taken by the output is not the end of the reading.
  r.mix(3);
  r.wait_clips(5);
  EXPECT_EQ(r.clip(4).text, "Three.");
  from = r.count();
  r.finish(3);
  r.wait_playing(2, from);
  r.mix(4);
  std::this_thread::sleep_for(200ms);  // the worker looks every 40 ms
  s = r.engine->status();
  EXPECT_TRUE(s.playing) << "the reading ended while its last sentence was still heard";
  EXPECT_EQ(s.index, 2);
  from = r.count();
  r.finish(4);
  r.wait_for(idle, from);
}

TEST(ReadEngine, SkipStopAndTheEnd) {
  Rig r;
  r.engine->speak_sentences({"One.", "Two.", "Three."});
  r.wait_clips(1);
  r.wait_playing(0);
  std::size_t from = r.count();
  EXPECT_EQ(r.engine->skip(-1), ReadOutcome::at(0)) << "back from sentence 0 restarts it";
  EXPECT_TRUE(r.clip(0).stopped) << "the skip silences the clip at once";
  r.wait_clips(2);
  r.wait_playing(0, from);
  EXPECT_EQ(r.clip(1).text, "One.");
  from = r.count();
  EXPECT_EQ(r.engine->skip(2), ReadOutcome::at(2));
  EXPECT_TRUE(r.clip(1).stopped);
  r.wait_clips(3);
  r.wait_playing(2, from);
  EXPECT_EQ(r.clip(2).text, "Three.");
  EXPECT_EQ(r.engine->skip(1).kind, ReadOutcome::Kind::End);
  auto s = r.engine->status();
  EXPECT_TRUE(idle(s));
  EXPECT_EQ(s.resume_pos_ms, 0u);

  r.engine->speak_sentences({"A.", "B."});
  r.wait_clips(4);
  r.engine->stop();
  s = r.engine->status();
  EXPECT_TRUE(idle(s));
  EXPECT_EQ(s.sentences->size(), 2u) << "stop keeps the sentence list";
  EXPECT_EQ(r.engine->toggle().kind, ReadOutcome::Kind::Idle);
  EXPECT_GE(s.audio_stop_ms, 0.0);
}

TEST(ReadEngine, OutputErrorsStopReading) {
  Rig r;
  r.stage->open_error = OutputError{OutputError::Kind::NoDevice, "none here"};
  r.engine->speak_sentences({"One."});
  auto s = r.wait_for([](const ReadSnapshot& s) { return s.error.has_value(); });
  EXPECT_TRUE(idle(s));
  EXPECT_EQ(s.error->first, "read_no_output_device");
  EXPECT_EQ(s.error->second, "no audio output device: none here");
  EXPECT_EQ(OutputError({OutputError::Kind::Failed, "x"}).text(), "audio output failed: x");
}

TEST(ReadEngine, AWorkerThatCannotStartIsAnErrorNotPlaying) {
  ReadEngineOptions opt;
  opt.start_thread = [](const std::string&, std::function<void()>) { return false; };
  Rig r(true, opt);
  r.engine->speak_sentences({"One."});
  auto s = r.engine->status();
  EXPECT_FALSE(s.playing);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->first, "read_output_failed");
}

TEST(ReadEngine, WorkerThreadsAreNamedByGeneration) {
  std::vector<std::string> names;
  std::mutex mu;
  ReadEngineOptions opt;
  opt.start_thread = [&](const std::string& n, std::function<void()>) {
    std::lock_guard g(mu);
    names.push_back(n);
    return true;
  };
  Rig r(true, opt);
  r.engine->speak_sentences({"One."});  // halt (1), worker (2)
  r.engine->speak_sentences({"Two."});  // halt (3), worker (4)
  std::lock_guard g(mu);
  EXPECT_EQ(names, (std::vector<std::string>{"brook-fen-read-worker-2", "brook-fen-read-worker-4"}));
}

// The natural fixture voice on the virtual output device: what the device played has the
// length of the rendered sentences.
TEST(ReadEngine, FixtureVoiceOnTheVirtualOutput) {
  const std::filesystem::path fx = std::filesystem::path(BF_BINARY_DIR) / "fixtures/read";
  auto voice = load_kokoro_voice("kokoro:ef_dora", "kokoro:ef_dora", fx / "natural-1.onnx", fx / "natural-voices-1.bin");
  ASSERT_TRUE(voice) << voice.error().text();
  auto host = std::make_shared<platform::audio::VirtualAudioHost>();
  auto dev = host->add_output("Speakers", {1, 16000, std::nullopt, platform::audio::SampleFormat::F32});
  host->set_default_output(host->id_of(*dev));
  auto clock = std::make_shared<ManualClock>();
  auto engine = ReadEngine::create(std::make_unique<DevicePlayer>(host, std::make_shared<OutputDeviceHolder>()),
                                   ReadEngineOptions{clock, {}});
  engine->set_voice(std::move(*voice));
  const std::vector<std::string> sentences{"Hola mundo.", "Tengo dos gatos."};
  std::size_t expected = 0;
  for (const auto& s : sentences) expected += kokoro_ids(spanish_front_end(s)).size() * 240 + 2 * 240;
  engine->speak_sentences(sentences);
  for (int step = 0; step < 2000; ++step) {
    dev->pump(1600);
    auto s = engine->status();
    if (!s.playing && !s.synthesizing) break;
    clock->advance_when_waiting(40ms, 1, 200ms);
  }
  auto s = engine->status();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.error) << s.error->second;
  const auto rec = dev->recorded();
  std::vector<float> played;
  for (float x : rec)
    if (x != 0.0f) played.push_back(x);
  // 24 kHz clips on a 16 kHz device: two output frames for every three samples.
  EXPECT_NEAR(static_cast<double>(played.size()), expected * 2.0 / 3.0, 4.0);
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("read_engine_wav_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(audio::save_wav(dir / "played.wav", played));
  auto wav = platform::audio::read_wav_file(dir / "played.wav");
  ASSERT_TRUE(wav);
  EXPECT_NEAR(static_cast<double>(wav->samples.size()) / wav->sample_rate, expected / 24000.0, 0.001);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bf::read
