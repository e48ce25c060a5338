// Read aloud on a real sound server: the engine renders with the natural fixture voice or the
// desktop's espeak-ng voice (through a private speech-dispatcher) and plays through the PortAudio host the app makes, into a private PulseAudio whose null sinks
// are recorded from their monitors. The speech must reach the chosen sink whole, reach no
// other, and end on the sink soon after a pause or a stop. On a sink that buffers a lot, the
// position and the end of a sentence follow what the sink has played, and the next sentence
// follows without waiting for the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/private_pulse.hpp"
#include "fixtures/speech_dispatcher.hpp"
#include "platform/audio/portaudio_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/read_engine.hpp"
#include "read/engine/speechd_service.hpp"
#include "read/engine/system_voices.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;
namespace pa = bf::platform::audio;
using namespace std::chrono_literals;
using Recording = test::PrivatePulse::Recording;

constexpr int kRate = Recording::kRate;
// A 10 ms window counts as sound above this level (the fixture voice is far louder; a
// silent null sink records exact zeros).
constexpr float kLoud = 1e-3f;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The sounding span of a recording: its first and last loud samples, in frames.
struct Span {
  std::size_t first = 0, last = 0;
  bool any = false;
  double seconds() const { return any ? double(last - first + 1) / kRate : 0.0; }
};
Span sounding(const std::vector<float>& rec, std::size_t from = 0) {
  Span s;
  for (std::size_t i = from; i < rec.size(); ++i) {
    if (std::fabs(rec[i]) <= kLoud) continue;
    if (!s.any) s.first = i;
    s.last = i;
    s.any = true;
  }
  return s;
}
// Loud samples in [from, to).
std::size_t loud_between(const std::vector<float>& rec, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < std::min(to, rec.size()); ++i) n += std::fabs(rec[i]) > kLoud;
  return n;
}

const std::vector<std::string> kSentences = {
    "The quick brown fox jumps over the lazy dog, and then it runs across the wide green field to the river, where "
    "it stops to drink the cold clear water.",
    "A second sentence follows the first one closely, telling of the old farmer who watched the fox from his porch "
    "every single morning of the long summer.",
    "And the third one ends the reading here, as the sun goes down behind the hills and the birds fly home to their "
    "nests in the tall trees."};
// espeak-ng speaks far slower than the fixture model renders.
const std::vector<std::string> kShortSentences = {"The quick brown fox jumps over the lazy dog.",
                                                  "A second sentence follows the first one closely.",
                                                  "And the third one ends the reading here."};

// The voice the engine reads with: "natural" (the fixture model) or "system" (espeak-ng).
class PulseReadAloud : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { speechd_ = new test::SpeechDispatcher(); }
  static void TearDownTestSuite() {
    set_speech_service(nullptr);
    delete speechd_;
    speechd_ = nullptr;
  }
  void SetUp() override {
    if (!pulse_.installed()) GTEST_SKIP() << pulse_.why_not();
    if (uses_system_voice()) {
      if (::access("/usr/bin/speech-dispatcher", X_OK) != 0) GTEST_SKIP() << "speech-dispatcher is not installed";
      ASSERT_TRUE(speechd_->ready()) << "the private speech-dispatcher did not start";
      auto svc = make_speech_dispatcher_service();
      ASSERT_TRUE(svc) << "the private speech-dispatcher is not reachable";
      set_speech_service(svc);
    }
    ASSERT_TRUE(pulse_.up()) << pulse_.why_not();
    pulse_.adopt();
    auto h = pa::make_portaudio_host();
    ASSERT_TRUE(h) << h.error().full();
    host_ = *h;
    auto probe = voice();
    ASSERT_TRUE(probe);
    for (const auto& s : sentences()) {
      auto r = probe->synthesize(s, 1.0f);
      ASSERT_TRUE(r) << r.error().text();
      rendered_ += std::chrono::duration<double>(clip_duration(*r)).count();
      loud_ += double(std::count_if(r->samples->begin(), r->samples->end(), [](float x) { return std::fabs(x) > kLoud; })) /
               r->sample_rate;
    }
    ASSERT_GT(rendered_, 4.0) << "the voice renders too little to measure";
  }
  void TearDown() override { clear_kokoro_cache(); }

  static bool uses_system_voice() { return std::string_view(GetParam()) == "system"; }
  static const std::vector<std::string>& sentences() { return uses_system_voice() ? kShortSentences : kSentences; }
  std::unique_ptr<SpeechVoice> voice() {
    if (uses_system_voice()) {
      auto v = system_voice_for_id("system:espeak-ng/English (America)");
      EXPECT_TRUE(v) << v.error().text();
      if (!v) return nullptr;
      return std::move(*v);
    }
    const fs::path fx = fs::path(BF_BINARY_DIR) / "fixtures/read";
    auto v = load_kokoro_voice("natural:af_heart", "af_heart", fx / "natural-1.onnx", fx / "natural-voices-1.bin");
    EXPECT_TRUE(v) << v.error().text();
    if (!v) return nullptr;
    return std::move(*v);
  }
  // An engine on the app's audio host, with the output device the settings name.
  std::shared_ptr<ReadEngine> engine(std::optional<std::string> device) {
    auto holder = std::make_shared<OutputDeviceHolder>();
    holder->name = std::move(device);
    auto e = ReadEngine::create(std::make_unique<DevicePlayer>(host_, holder));
    e->set_voice(voice());
    return e;
  }
  bool idle(ReadEngine& e) {
    auto s = e.status();
    return !s.playing && !s.synthesizing;
  }
  // The output devices the host offers, by name.
  std::vector<std::string> outputs() {
    std::vector<std::string> names;
    auto ids = host_->devices();
    if (!ids) return names;
    for (auto id : *ids)
      if (host_->supports_output(id))
        if (auto n = host_->device_name(id)) names.push_back(*n);
    return names;
  }

  test::PrivatePulse pulse_{{{"speakers", "Built-in Speakers"}, {"headphones", "USB Headphones", 44100, 2}}};
  std::shared_ptr<pa::AudioHost> host_;
  double rendered_ = 0;  // seconds of audio the voice renders for sentences()
  double loud_ = 0;      // of which sounding
  static test::SpeechDispatcher* speechd_;
};
test::SpeechDispatcher* PulseReadAloud::speechd_ = nullptr;

// The speech plays whole on the sink the output setting names (the default sink when it names
// none), and nothing of it on the other sink.
TEST_P(PulseReadAloud, TheSpeechReachesTheChosenSinkWholeAndNoOther) {
  const auto names = outputs();
  std::string listed;
  for (const auto& n : names) listed += "'" + n + "' ";
  struct Case {
    const char* what;
    std::optional<std::string> device;
    const char* heard_on;
    const char* silent_on;
  };
  const Case cases[] = {
      {"no device chosen", std::nullopt, "speakers", "headphones"},
      {"the default chosen", "Default", "speakers", "headphones"},
      {"the headphones chosen", "USB Headphones", "headphones", "speakers"},
      {"the speakers chosen", "Built-in Speakers", "speakers", "headphones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.device && *c.device != "Default") {
      ASSERT_TRUE(std::find(names.begin(), names.end(), *c.device) != names.end())
          << "the host offers no output for the sink; it offers " << listed;
    }
    Recording heard(pulse_, c.heard_on), silent(pulse_, c.silent_on);
    ASSERT_TRUE(eventually([&] { return heard.frames() > 0 && silent.frames() > 0; })) << "parecord records nothing: " << heard.complaints();
    auto e = engine(c.device);
    e->speak_sentences(sentences());
    ASSERT_TRUE(eventually([&] { return idle(*e); }, 60s));
    EXPECT_FALSE(e->status().error) << e->status().error->second;
    // The sink is given time to play out what was handed to it.
    std::this_thread::sleep_for(500ms);
    const auto rec = heard.finish();
    const auto other = silent.finish();
    const Span s = sounding(rec);
    ASSERT_TRUE(s.any) << "nothing was heard on " << c.heard_on;
    // Whole: every sounding stretch of the clips is heard, none cut short (the engine opens
    // the gaps of a sentence's rendering between them).
    const double loud = double(loud_between(rec, 0, rec.size())) / kRate;
    // (Resampled twice on the way, a few samples near the threshold fall on its other side.)
    EXPECT_NEAR(loud, loud_, std::max(0.03, loud_ * 0.005)) << "heard " << loud << " s of sound of the " << loud_ << " s rendered";
    EXPECT_NEAR(s.seconds(), rendered_, 0.2) << "heard over " << s.seconds() << " s the " << rendered_ << " s rendered";
    EXPECT_EQ(loud_between(other, 0, other.size()), 0u) << "the speech also played on " << c.silent_on;
  }
}

// Pause and stop silence the sink within a short time, a resume plays on from where the pause
// left it, and after a stop nothing more is heard.
TEST_P(PulseReadAloud, PauseAndStopSilenceTheSinkAtOnce) {
  constexpr double kWithin = 0.25;  // seconds the sink may still sound after the command
  Recording rec(pulse_, "speakers");
  ASSERT_TRUE(eventually([&] { return rec.frames() > 0; })) << "parecord records nothing: " << rec.complaints();
  auto e = engine(std::nullopt);
  e->speak_sentences(sentences());
  ASSERT_TRUE(eventually([&] { return e->status().playing && e->status().position_ms > 500; }, 60s));
  const std::size_t paused_at = rec.frames();
  const auto played_before = e->status();
  ASSERT_EQ(e->pause(), ReadOutcome{ReadOutcome::Kind::Paused});
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(e->toggle(), ReadOutcome{ReadOutcome::Kind::Resumed});
  ASSERT_TRUE(eventually([&] { return e->status().playing && e->status().index >= 1; }, 60s));
  std::this_thread::sleep_for(300ms);
  const std::size_t stopped_at = rec.frames();
  e->stop();
  std::this_thread::sleep_for(1s);
  const auto r = rec.finish();
  ASSERT_GT(r.size(), stopped_at);
  const auto window = static_cast<std::size_t>(kWithin * kRate);
  // After the pause: quiet from a short time on, until the resume.
  ASSERT_GT(paused_at, window);
  EXPECT_GT(loud_between(r, paused_at - window, paused_at), 0u) << "the reading was not sounding when it was paused";
  const Span after_pause = sounding(std::vector<float>(r.begin() + paused_at, r.begin() + paused_at + kRate));
  if (after_pause.any) {
    EXPECT_LT(after_pause.last, window) << "the sink still sounded " << double(after_pause.last) / kRate
                                        << " s after the pause (at " << played_before.position_ms << " ms)";
  }
  EXPECT_GT(loud_between(r, paused_at + kRate, stopped_at), std::size_t(0.2 * kRate)) << "the resume was not heard";
  // After the stop: quiet from a short time on, to the end of the recording.
  const Span after_stop = sounding(r, stopped_at);
  if (after_stop.any) {
    EXPECT_LT(after_stop.last - stopped_at, window)
        << "the sink still sounded " << double(after_stop.last - stopped_at) / kRate << " s after the stop";
  }
  EXPECT_TRUE(idle(*e));
}

INSTANTIATE_TEST_SUITE_P(Voices, PulseReadAloud, ::testing::Values("natural", "system"),
                         [](const auto& info) { return std::string(info.param); });

// The output list shows every sink of the server by the name the desktop gives it; sinks that
// share that name are told apart by the server's own names.
TEST(PulseOutputList, EverySinkIsOfferedByItsDescription) {
  test::PrivatePulse pulse({{"speakers", "Built-in Speakers"}, {"dock_a", "Dock"}, {"dock_b", "Dock"}});
  if (!pulse.installed()) GTEST_SKIP() << pulse.why_not();
  ASSERT_TRUE(pulse.up()) << pulse.why_not();
  pulse.adopt();
  auto h = pa::make_portaudio_host();
  ASSERT_TRUE(h) << h.error().full();
  auto& host = **h;
  auto ids = host.devices();
  ASSERT_TRUE(ids) << ids.error().full();
  std::vector<std::string> outputs;
  for (auto id : *ids) {
    if (!host.supports_output(id)) continue;
    auto n = host.device_name(id);
    ASSERT_TRUE(n) << n.error().full();
    outputs.push_back(*n);
    EXPECT_TRUE(host.default_output_config(id)) << *n;
  }
  for (const char* want : {"Built-in Speakers", "Dock (dock_a)", "Dock (dock_b)"})
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), want), 1) << want;
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "Dock"), 0);
}

// A voice that renders every sentence as a steady tone of a set length, so that what the sink
// plays can be measured against the clip to the sample.
class ToneVoice final : public SpeechVoice {
 public:
  // A sentence named "slow" takes `slow` to render; the others render at once.
  explicit ToneVoice(double seconds, std::chrono::milliseconds slow = 0ms) : seconds_(seconds), slow_(slow) {}
  VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float) override {
    if (sentence == "slow") std::this_thread::sleep_for(slow_);
    constexpr std::uint32_t kClipRate = 24000;
    std::vector<float> x(static_cast<std::size_t>(seconds_ * kClipRate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(i) / kClipRate);
    return make_sentence_audio(std::move(x), std::string(sentence), kClipRate);
  }
  std::string id() const override { return "test:tone"; }
  // Seconds of a clip that count as sound (the tone's zero crossings do not).
  double loud_seconds() {
    auto c = *synthesize("x", 1.0f);
    return double(std::count_if(c.samples->begin(), c.samples->end(), [](float v) { return std::fabs(v) > kLoud; })) /
           c.sample_rate;
  }

 private:
  double seconds_;
  std::chrono::milliseconds slow_;
};

// An output whose stream holds a lot of sound before the sink plays it (as a Bluetooth or
// network sink does): every stream of this process asks the server for a 300 ms buffer.
class PulseLatency : public ::testing::Test {
 protected:
  static constexpr int kBufferMs = 300;
  void SetUp() override {
    if (!pulse_.installed()) GTEST_SKIP() << pulse_.why_not();
    ASSERT_TRUE(pulse_.up()) << pulse_.why_not();
    pulse_.adopt();
    auto h = pa::make_portaudio_host();
    ASSERT_TRUE(h) << h.error().full();
    host_ = *h;
  }
  void TearDown() override { ::unsetenv("PULSE_LATENCY_MSEC"); }
  // Starts recording the sink; the recorder itself keeps its short buffer.
  std::unique_ptr<Recording> record() {
    ::unsetenv("PULSE_LATENCY_MSEC");
    auto r = std::make_unique<Recording>(pulse_, "speakers");
    EXPECT_TRUE(eventually([&] { return r->frames() > 0; })) << "parecord records nothing: " << r->complaints();
    ::setenv("PULSE_LATENCY_MSEC", std::to_string(kBufferMs).c_str(), 1);
    return r;
  }
  // The engine as the app builds it: the device player on the PortAudio host.
  std::shared_ptr<ReadEngine> engine(double tone_seconds, std::chrono::milliseconds slow = 0ms) {
    auto e = ReadEngine::create(std::make_unique<DevicePlayer>(host_, std::make_shared<OutputDeviceHolder>()));
    e->set_voice(std::make_unique<ToneVoice>(tone_seconds, slow));
    return e;
  }
  static bool idle(ReadEngine& e) {
    auto s = e.status();
    return !s.playing && !s.synthesizing;
  }

  test::PrivatePulse pulse_{{{"speakers", "Built-in Speakers"}}};
  std::shared_ptr<pa::AudioHost> host_;
};

// While a sentence plays, the reported position is where the sink is, not where the mixer is:
// the word shown as read is the word heard.
TEST_F(PulseLatency, ThePositionIsWhatTheSinkHasPlayed) {
  auto rec = record();
  auto e = engine(4.0);
  struct Sample {
    std::uint64_t position_ms;
    std::size_t recorded;
  };
  std::vector<Sample> samples;
  e->speak_sentences({"one tone"});
  ASSERT_TRUE(eventually([&] { return e->status().playing && !e->status().synthesizing; }, 20s));
  while (!idle(*e)) {
    const auto s = e->status();
    if (s.sentence_ms > 0) samples.push_back({s.position_ms, rec->frames()});
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(800ms);
  const auto r = rec->finish();
  const Span heard = sounding(r);
  ASSERT_TRUE(heard.any) << "nothing was heard";
  ASSERT_GT(samples.size(), 50u);
  std::vector<double> ahead;  // reported minus heard, in ms
  std::uint64_t last = 0;
  for (const auto& s : samples) {
    EXPECT_GE(s.position_ms, last) << "the position went back";
    last = s.position_ms;
    if (s.recorded < heard.first + kRate / 5 || s.recorded > heard.last) continue;
    ahead.push_back(double(s.position_ms) - double(s.recorded - heard.first) * 1000.0 / kRate);
  }
  ASSERT_GT(ahead.size(), 20u);
  std::sort(ahead.begin(), ahead.end());
  const double median = ahead[ahead.size() / 2];
  EXPECT_LT(std::fabs(median), 80.0) << "the position runs " << median << " ms ahead of the sink (from "
                                     << ahead.front() << " to " << ahead.back() << ")";
}

// A reading that ends by itself plays its last sentence to the end before the output closes.
TEST_F(PulseLatency, TheLastSentenceIsHeardToItsEnd) {
  auto rec = record();
  ToneVoice tone(1.0);
  auto e = engine(1.0);
  e->speak_sentences({"first", "second"});
  ASSERT_TRUE(eventually([&] { return e->status().playing; }, 20s));
  ASSERT_TRUE(eventually([&] { return idle(*e); }, 20s));
  std::this_thread::sleep_for(1s);
  const auto r = rec->finish();
  const double loud = double(loud_between(r, 0, r.size())) / kRate;
  EXPECT_NEAR(loud, 2 * tone.loud_seconds(), 0.03) << "heard " << loud << " s of the two 1 s sentences";
}

// A pause and a resume lose nothing of the sentence: the resume starts where the listener was.
TEST_F(PulseLatency, AResumePlaysOnFromWhatWasHeard) {
  auto rec = record();
  ToneVoice tone(3.0);
  auto e = engine(3.0);
  e->speak_sentences({"one tone"});
  ASSERT_TRUE(eventually([&] { return e->status().playing && e->status().position_ms > 1200; }, 20s));
  ASSERT_EQ(e->pause(), ReadOutcome{ReadOutcome::Kind::Paused});
  const auto paused = e->status();
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(e->toggle(), ReadOutcome{ReadOutcome::Kind::Resumed});
  ASSERT_TRUE(eventually([&] { return e->status().playing; }, 20s));
  ASSERT_TRUE(eventually([&] { return idle(*e); }, 20s));
  std::this_thread::sleep_for(1s);
  const auto r = rec->finish();
  const double loud = double(loud_between(r, 0, r.size())) / kRate;
  // Nothing is lost, and nothing heard twice: the pause closes the stream at once.
  EXPECT_NEAR(loud, tone.loud_seconds(), 0.03)
      << "heard " << loud << " s of a 3 s sentence paused at " << paused.resume_pos_ms << " ms";
}

// The player page moves its highlight on from the last notice by the time since. A sentence
// rendered after the one before has been heard (a slow rendering; the first sentence, or the
// kept one at a resume, likewise) is shown as soon as it is queued, a whole buffer before the
// sink plays it: it must be shown again once it is heard, or the highlight runs that far ahead.
TEST_F(PulseLatency, ThePositionForecastFromTheLastNoticeIsWhatTheSinkPlays) {
  using Clock = std::chrono::steady_clock;
  auto rec = record();
  constexpr double kSeconds = 2.0;
  auto e = engine(kSeconds, 1500ms);
  std::mutex mu;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> last;  // the second sentence's: when, from where
  e->set_listener([&](const ReadSnapshot& s) {
    std::lock_guard g(mu);
    if (s.playing && !s.synthesizing && !s.paused && s.index == 1) last = {Clock::now(), s.position_ms};
    else last.reset();
  });
  struct Sample {
    double forecast_ms;
    std::size_t recorded;
  };
  std::vector<Sample> samples;
  e->speak_sentences({"one", "slow"});
  ASSERT_TRUE(eventually([&] { return e->status().playing && !e->status().synthesizing; }, 20s));
  while (!idle(*e)) {
    {
      std::lock_guard g(mu);
      if (last) {
        const double since = std::chrono::duration<double, std::milli>(Clock::now() - last->first).count();
        samples.push_back({double(last->second) + since, rec->frames()});
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(800ms);
  const auto r = rec->finish();
  const Span heard = sounding(r);
  ASSERT_TRUE(heard.any) << "nothing was heard";
  const std::size_t start_of_second = heard.last + 1 - std::size_t(kSeconds * kRate);
  std::vector<double> ahead;  // in the second sentence: forecast minus heard, in ms
  for (const auto& s : samples) {
    if (s.recorded < start_of_second + kRate / 2 || s.recorded > heard.last) continue;
    ahead.push_back(s.forecast_ms - double(s.recorded - start_of_second) * 1000.0 / kRate);
  }
  ASSERT_GT(ahead.size(), 20u);
  std::sort(ahead.begin(), ahead.end());
  const double median = ahead[ahead.size() / 2];
  EXPECT_LT(std::fabs(median), 80.0) << "the forecast from the last notice runs " << median << " ms ahead of the sink";
}

// The stretches of silence longer than 1 ms between the first and the last sound of a
// recording, as [from, to) in frames (the test tone is quiet for less than a sample).
std::vector<std::pair<std::size_t, std::size_t>> silences(const std::vector<float>& rec) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const Span s = sounding(rec);
  if (!s.any) return out;
  std::size_t quiet_from = s.first;
  bool quiet = false;
  for (std::size_t i = s.first; i <= s.last; ++i) {
    const bool loud = std::fabs(rec[i]) > kLoud;
    if (!loud && !quiet) {
      quiet = true;
      quiet_from = i;
    } else if (loud && quiet) {
      quiet = false;
      if (i - quiet_from > std::size_t(kRate / 1000)) out.emplace_back(quiet_from, i);
    }
  }
  return out;
}

// The next sentence follows the one before after its rendering, not after the output's buffer
// too: the buffer still plays the end of a sentence while the next one is rendered and queued.
TEST_F(PulseLatency, TheSilenceBetweenSentencesIsNotTheBuffer) {
  auto rec = record();
  ToneVoice tone(1.0);
  auto e = engine(1.0);
  e->speak_sentences({"one", "two", "three"});
  ASSERT_TRUE(eventually([&] { return e->status().playing; }, 20s));
  ASSERT_TRUE(eventually([&] { return idle(*e); }, 20s));
  std::this_thread::sleep_for(1s);
  const auto r = rec->finish();
  const Span heard = sounding(r);
  ASSERT_TRUE(heard.any) << "nothing was heard";
  const double loud = double(loud_between(r, 0, r.size())) / kRate;
  EXPECT_NEAR(loud, 3 * tone.loud_seconds(), 0.03) << "heard " << loud << " s of the three 1 s sentences";
  // The two silences between the three sentences.
  const double between = heard.seconds() - loud;
  EXPECT_LT(between, 0.2) << "the sentences were heard apart by " << between * 1000.0 << " ms in all, on a "
                          << kBufferMs << " ms buffer";
  for (const auto& [from, to] : silences(r)) {
    const double ms = double(to - from) * 1000.0 / kRate;
    EXPECT_LT(ms, 120.0) << "a silence of " << ms << " ms between two sentences rendered at once, on a "
                         << kBufferMs << " ms buffer";
  }
}

// The sentence reported is the one heard: the next one, queued while the end of the one before
// is still in the buffer, is reported once that end has been heard, and from where it is heard.
TEST_F(PulseLatency, TheSentenceReportedIsTheSentenceHeard) {
  auto rec = record();
  constexpr double kSeconds = 1.5;
  auto e = engine(kSeconds);
  struct Sample {
    ReadSnapshot status;
    std::size_t recorded;
  };
  std::vector<Sample> samples;
  e->speak_sentences({"one", "two"});
  ASSERT_TRUE(eventually([&] {
    const auto s = e->status();
    return s.playing && !s.synthesizing && s.index == 0;
  }, 20s));
  while (!idle(*e)) {
    samples.push_back({e->status(), rec->frames()});
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(800ms);
  const auto r = rec->finish();
  const Span heard = sounding(r);
  ASSERT_TRUE(heard.any) << "nothing was heard";
  // Each sentence is heard whole: the first from the first sound on, the second up to the last.
  const auto length = std::size_t(kSeconds * kRate);
  const std::size_t end_of_first = heard.first + length, start_of_second = heard.last + 1 - length;
  // (They may follow each other without a gap: a few frames of overlap are where the
  // tone's edges fall under the threshold.)
  ASSERT_GE(start_of_second + kRate / 200, end_of_first) << "the two sentences overlapped";
  const auto margin = std::size_t(kRate / 10);  // the recorder's own delay, and the engine's 40 ms look
  std::vector<double> ahead;                    // in the second sentence: reported minus heard, in ms
  std::size_t early = 0, late = 0;
  for (const auto& s : samples) {
    if (s.recorded + margin < end_of_first) {
      if (s.status.index != 0) ++early;
    } else if (s.recorded > start_of_second + margin && s.recorded < heard.last) {
      if (s.status.index != 1) ++late;
      ahead.push_back(double(s.status.position_ms) - double(s.recorded - start_of_second) * 1000.0 / kRate);
    }
  }
  EXPECT_EQ(early, 0u) << "the second sentence was reported while the first was still heard";
  EXPECT_EQ(late, 0u) << "the second sentence was heard but not reported";
  ASSERT_GT(ahead.size(), 20u);
  std::sort(ahead.begin(), ahead.end());
  const double median = ahead[ahead.size() / 2];
  EXPECT_LT(std::fabs(median), 80.0) << "the second sentence's position runs " << median << " ms ahead of the sink";
}

// A pause while the buffer still plays the end of a sentence (the next one queued behind it,
// or still rendering) silences the sink at once and keeps that sentence where it was heard:
// the resume plays the rest of it, then the next, and nothing is lost or heard twice.
TEST_F(PulseLatency, APauseInTheBufferedEndOfASentenceResumesFromWhatWasHeard) {
  struct Case {
    const char* what;
    const char* second;
  };
  auto rec = record();
  ToneVoice tone(1.0);
  for (const Case c : {Case{"the next sentence queued", "two"}, Case{"the next sentence rendering", "slow"}}) {
    SCOPED_TRACE(c.what);
    const std::size_t began_at = rec->frames();
    auto e = engine(1.0, 1500ms);
    e->speak_sentences({"one", c.second});
    // Heard to 850 ms of 1000: the output has taken all of the sentence, 300 ms ahead.
    ASSERT_TRUE(eventually([&] { return e->status().playing && e->status().position_ms >= 850; }, 20s));
    ASSERT_EQ(e->pause(), ReadOutcome{ReadOutcome::Kind::Paused});
    const std::size_t paused_at = rec->frames();
    const auto paused = e->status();
    EXPECT_EQ(paused.index, 0) << "the pause was kept on the sentence not yet heard";
    EXPECT_LT(paused.resume_pos_ms, 990u);
    std::this_thread::sleep_for(700ms);
    const std::size_t resumed_at = rec->frames();
    ASSERT_EQ(e->toggle(), ReadOutcome{ReadOutcome::Kind::Resumed});
    ASSERT_TRUE(eventually([&] { return idle(*e); }, 20s));
    std::this_thread::sleep_for(1s);
    const auto r = rec->so_far();
    ASSERT_GT(r.size(), resumed_at);
    const Span after_pause = sounding(std::vector<float>(r.begin() + paused_at, r.begin() + resumed_at));
    if (after_pause.any) {
      EXPECT_LT(after_pause.last, std::size_t(kRate / 20))
          << "the sink still sounded " << double(after_pause.last) * 1000.0 / kRate << " ms after the pause";
    }
    const double loud = double(loud_between(r, began_at, r.size())) / kRate;
    EXPECT_NEAR(loud, 2 * tone.loud_seconds(), 0.03)
        << "heard " << loud << " s of two 1 s sentences paused at " << paused.resume_pos_ms << " ms";
    const double resumed = double(loud_between(r, resumed_at, r.size())) / kRate;
    EXPECT_NEAR(resumed, tone.loud_seconds() * (2.0 - double(paused.resume_pos_ms) / 1000.0), 0.03)
        << "the resume played " << resumed << " s";
  }
}

}  // namespace
}  // namespace bf::read
