// Real speech through the whole capture chain: a 48 kHz stereo float microphone, the
// recorder's resampler and the Silero detector.
#include <gtest/gtest.h>

#include "audio/rig.hpp"

namespace bf::audio {
namespace {

using testing::ManagerRig;

std::vector<float> record(ManagerRig& rig, const std::vector<float>& at48k, std::uint8_t vad_mode) {
  auto m = rig.make();
  auto ready = m.try_start_recording("transcribe", vad_mode);
  EXPECT_TRUE(ready.has_value());
  ManagerRig::say(*rig.mic, at48k);
  auto rec = m.stop_recording("transcribe", m.stop_generation());
  EXPECT_TRUE(rec.has_value());
  return rec ? *rec : std::vector<float>{};
}

double energy(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

TEST(SpeechCapture, RecordingFollowsGeometryAndMatchesTheClip) {
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.vad_backend = VadBackend::silero; });  // 480-sample frames
  auto clip16 = testing::load_mono(testing::speech_clip_path());
  auto clip48 = testing::soxr_resample(clip16, 16000, 48000);
  auto rec = record(rig, clip48, 0);
  const std::size_t expected = clip48.size() * 16000 / 48000 + 171;
  EXPECT_EQ(rec.size(), (expected + 479) / 480 * 480);
  // Independent reference: libsoxr takes the microphone's signal back to 16 kHz.
  auto ref = testing::soxr_resample(clip48, 48000, 16000);
  const std::size_t n = std::min(ref.size(), rec.size() - 171) - 200;
  EXPECT_GT(testing::correlation(rec, 171, ref, 0, n), 0.995);
}

TEST(SpeechCapture, SileroKeepsSpeechWithPreRollAndHangoverAndDropsSilence) {
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.vad_backend = VadBackend::silero; });
  auto clip16 = testing::load_mono(testing::speech_clip_path());
  std::vector<float> padded(32000, 0.0f);  // 2 s of silence on each side
  padded.insert(padded.end(), clip16.begin(), clip16.end());
  padded.insert(padded.end(), 32000, 0.0f);
  auto rec = record(rig, testing::soxr_resample(padded, 16000, 48000), 1);
  // Most of the 4 s of silence is gone; the speech itself is all there.
  EXPECT_LT(rec.size(), clip16.size() + 16000);
  EXPECT_GT(rec.size(), clip16.size() / 2);
  EXPECT_GT(energy(rec), 0.97 * energy(clip16));
  // The first frames are pre-roll taken from before the onset, and the last ones the
  // hangover after the last word: both far quieter than the speech between them.
  const double per_960 = energy(rec) / (rec.size() / 960.0);
  EXPECT_LT(energy(std::vector<float>(rec.begin(), rec.begin() + 960)), 0.01 * per_960);
  EXPECT_LT(energy(std::vector<float>(rec.end() - 960, rec.end())), 0.01 * per_960);
}

TEST(SpeechCapture, SileroKeepsNearlyNothingOfNoise) {
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.vad_backend = VadBackend::silero; });
  std::uint32_t rate = 0;
  auto noise = testing::load_mono(testing::noise_path(), &rate);
  ASSERT_EQ(rate, 48000u);
  std::vector<float> twice(noise);
  twice.insert(twice.end(), noise.begin(), noise.end());
  auto rec = record(rig, twice, 1);
  // A short recording is padded with zeros: count only what came from the microphone.
  const auto heard = std::count_if(rec.begin(), rec.end(), [](float v) { return v != 0.0f; });
  EXPECT_LT(static_cast<double>(heard) / (twice.size() / 3.0), 0.1) << heard;
}

}  // namespace
}  // namespace bf::audio
