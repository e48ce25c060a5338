// The start and stop sounds on a real sound server whose stream holds a lot before the sink
// plays it (a Bluetooth or network sink does): a waiting call comes back only once the sink
// has played the sound to its end, so the mute that follows a start sound cannot cut it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/feedback.hpp"
#include "audio/wav_writer.hpp"
#include "base/clock.hpp"
#include "fixtures/private_pulse.hpp"
#include "platform/audio/portaudio_host.hpp"

namespace bf::audio {
namespace {

using namespace std::chrono_literals;
using Recording = test::PrivatePulse::Recording;

// The last sample of a recording above silence (a silent null sink records exact zeros).
std::size_t last_loud(const std::vector<float>& rec) {
  for (std::size_t i = rec.size(); i > 0; --i)
    if (std::fabs(rec[i - 1]) > 1e-3f) return i;
  return 0;
}

TEST(PulseFeedback, AWaitingSoundReturnsOnlyOnceTheSinkHasPlayedItsEnd) {
  test::PrivatePulse pulse(std::vector<test::PrivatePulse::Sink>{{"speakers", "Built-in Speakers"}});
  if (!pulse.installed()) GTEST_SKIP() << pulse.why_not();
  ASSERT_TRUE(pulse.up()) << pulse.why_not();
  pulse.adopt();
  Recording rec(pulse, "speakers");
  for (int i = 0; i < 2000 && rec.frames() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(rec.frames(), 0u) << "parecord records nothing: " << rec.complaints();
  // Every stream of this process asks the server for a 300 ms buffer; the recorder keeps its own.
  ::setenv("PULSE_LATENCY_MSEC", "300", 1);
  struct Unset {
    ~Unset() { ::unsetenv("PULSE_LATENCY_MSEC"); }
  } unset;
  auto host = platform::audio::make_portaudio_host();
  ASSERT_TRUE(host) << host.error().full();
  FeedbackSounds sounds(*host, Clock::system());
  // Half a second of tone, as the recordings are written (16 kHz).
  std::vector<float> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000));
  const auto path = pulse.dir() / "tone.wav";
  ASSERT_TRUE(save_wav(path, tone));
  AudioSettings s;
  s.audio_feedback_volume = 1.0f;
  // The first opens the output; the second plays on the open one, as a stop sound does.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "opening the output" : "on the open output");
    const std::size_t before = rec.frames();
    sounds.play(s, path, true);
    const std::size_t at_return = rec.frames();
    std::this_thread::sleep_for(800ms);
    auto all = rec.so_far();
    const std::size_t end = last_loud(all);
    ASSERT_GT(end, before) << "nothing was heard";
    // The sink's monitor lags the sink a little (parecord asks for 10 ms).
    EXPECT_GE(double(at_return) + 0.05 * Recording::kRate, double(end))
        << "the call came back " << (double(end) - double(at_return)) * 1000.0 / Recording::kRate
        << " ms before the sound's end was heard";
  }
}

}  // namespace
}  // namespace bf::audio
