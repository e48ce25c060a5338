#include "audio/feedback.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"

#include <fstream>
#include <thread>

#include "audio/rig.hpp"
#include "audio/wav_writer.hpp"
#include "base/log.hpp"
#include "fixtures/remove_at_exit.hpp"

namespace bf::audio {
namespace {

namespace pa = bf::platform::audio;

// A float WAV file of `frames` frames, value i+1 scaled, with `channels` channels.
std::filesystem::path write_float_wav(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                                      const std::vector<float>& samples) {
  auto p = testing::unique_temp(name);
  bf::test::remove_at_exit(p);
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 4);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
  return p;
}

TEST(FeedbackSound, DecodingPadsWithSilenceAndKeepsWholeFrames) {
  auto p = write_float_wav("bf_fb_odd.wav", 48000, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
  auto s = decode_feedback_sound(p);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ((*s)->channels, 2);
  ASSERT_EQ((*s)->samples.size(), 2u * (1920 + 2 + 7200));
  EXPECT_EQ((*s)->samples[2 * 1920], 0.1f);
  EXPECT_EQ((*s)->samples[2 * 1920 + 3], 0.4f);
  EXPECT_EQ((*s)->samples[2 * 1920 + 4], 0.0f);  // the odd fifth sample is gone
  auto missing = decode_feedback_sound("/nonexistent/custom_start.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/nonexistent/custom_start.wav: No such file or directory");
}

TEST(FeedbackSound, ThemePaths) {
  EXPECT_EQ(*feedback_sound_path("/res", std::nullopt, SoundTheme::marimba, false), "/res/resources/marimba_start.wav");
  EXPECT_EQ(*feedback_sound_path("/res", std::nullopt, SoundTheme::pluck, true), "/res/resources/pluck_stop.wav");
  EXPECT_EQ(*feedback_sound_path("/res", "/data", SoundTheme::custom, true), "/data/custom_stop.wav");
  EXPECT_FALSE(feedback_sound_path("/res", std::nullopt, SoundTheme::custom, false));
  // Every built-in theme ships both of its files, and they decode.
  for (int t = 0; t < static_cast<int>(SoundTheme::custom); ++t)
    for (bool stop : {false, true}) {
      auto p = *feedback_sound_path(testing::resource_dir(), std::nullopt, static_cast<SoundTheme>(t), stop);
      EXPECT_TRUE(decode_feedback_sound(p)) << p;
    }
}

struct Played {
  std::vector<float> out;  // what the speaker rendered, interleaved stereo
  std::size_t frames_when_done = 0;
};

// Plays `path` with `settings` and pumps the speaker until the waiting call returns.
Played play_and_pump(testing::ManagerRig& rig, const AudioSettings& settings, const std::filesystem::path& path,
                     pa::VirtualOutputDevice& spk) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    rig.feedback->play(settings, path, true);
    done = true;
  });
  std::size_t frames = 0;
  for (int i = 0; i < 20000 && !done; ++i) {
    spk.pump(240);
    frames += 240;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  t.join();
  return {spk.recorded(), frames};
}

TEST(FeedbackSounds, TheSoundLandsOnTheOutputWithItsPaddingAndVolume) {
  struct Case {
    float volume, gain;
  };
  for (const Case& c : {Case{0.5f, 0.5f}, Case{3.0f, 1.0f}, Case{-1.0f, 0.0f}}) {
    testing::ManagerRig rig;
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * std::sin(0.05f * static_cast<float>(i + 1));
    auto path = write_float_wav("bf_fb_tone.wav", 48000, 1, tone);
    AudioSettings s;
    s.audio_feedback_volume = c.volume;
    auto p = play_and_pump(rig, s, path, *rig.speaker);
    // Mono to both channels; find where the sound starts.
    std::size_t first = 0;
    while (first < p.out.size() / 2 && p.out[2 * first] == 0.0f) ++first;
    if (c.gain == 0.0f) {
      EXPECT_EQ(first, p.out.size() / 2);  // silent, and still waited for
      EXPECT_GE(p.frames_when_done, tone.size() + 1920 + 7200);
      continue;
    }
    ASSERT_LT(first + tone.size(), p.out.size() / 2);
    EXPECT_GE(first, 1920u);  // 40 ms of silence went before it
    for (std::size_t i = 0; i < tone.size(); i += 97) {
      ASSERT_NEAR(p.out[2 * (first + i)], tone[i] * c.gain, 1e-6) << i;
      ASSERT_EQ(p.out[2 * (first + i) + 1], p.out[2 * (first + i)]);
    }
    // The waiting call came back only after the 150 ms of silence after it.
    EXPECT_GE(p.frames_when_done, first + tone.size() + 7200);
  }
}

// An output that holds 200 ms before the listener hears it: the waiting call comes back once
// the sound's end has been heard, not once it has been mixed.
TEST(FeedbackSounds, AWaitingCallReturnsOnceTheOutputHasPlayedTheSound) {
  testing::ManagerRig rig;
  rig.speaker->latency_frames = 9600;
  std::vector<float> tone(4800, 0.5f);
  auto path = write_float_wav("bf_fb_held.wav", 48000, 1, tone);
  auto p = play_and_pump(rig, AudioSettings{}, path, *rig.speaker);
  std::size_t first = 0;
  while (first < p.out.size() / 2 && p.out[2 * first] == 0.0f) ++first;
  ASSERT_LT(first + tone.size(), p.out.size() / 2);
  EXPECT_GE(p.frames_when_done, first + tone.size() + 7200 + 9600) << "it came back before the end was heard";
}

TEST(FeedbackSounds, MissingDevicesAndFilesAreLoggedAndSkipped) {
  bf::log::ScopedCapture logs;
  testing::ManagerRig rig;
  auto usb = rig.host->add_output("USB Speaker", {1, 44100, std::nullopt, pa::SampleFormat::F32});
  auto path = write_float_wav("bf_fb_short.wav", 48000, 1, std::vector<float>(480, 0.5f));
  AudioSettings s;
  s.selected_output_device = "USB Speaker";
  play_and_pump(rig, s, path, *usb);
  EXPECT_EQ(usb->streams_opened(), 1);
  EXPECT_TRUE(logs.contains("feedback: output stream open on 'USB Speaker' (44100 Hz, 1 ch)"));
  s.selected_output_device = "Gone Speaker";
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_TRUE(logs.contains("Device 'Gone Speaker' not found, using default device"));
  EXPECT_EQ(rig.speaker->streams_opened(), 1);
  // The same device again within 300 s: no new stream and no warm-up.
  s.selected_output_device = "Default";
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_EQ(rig.speaker->streams_opened(), 1);
  // A file that is not there: named twice, nothing queued, the caller returns at once.
  rig.feedback->play(s, "/nonexistent/custom_start.wav", true);
  EXPECT_TRUE(logs.contains("Failed to play sound '/nonexistent/custom_start.wav': "
                            "/nonexistent/custom_start.wav: No such file or directory"));
  // No default output at all.
  rig.host->set_default_output(std::nullopt);
  rig.feedback->play(s, path, true);
  EXPECT_TRUE(logs.contains("feedback: cannot open output 'default:': no output device"));
}

TEST(FeedbackSounds, OutputIsReplacedAfterAStreamErrorAndClosedWhenIdle) {
  bf::log::ScopedCapture logs;
  testing::ManagerRig rig;
  auto path = write_float_wav("bf_fb_blip.wav", 48000, 1, std::vector<float>(480, 0.5f));
  AudioSettings s;
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_EQ(rig.speaker->streams_opened(), 1);
  rig.speaker->inject_stream_error("device lost");
  EXPECT_TRUE(logs.contains("feedback output stream error: device lost"));
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_EQ(rig.speaker->streams_opened(), 2);
  // 300 s after the last sound started the idle check closes the output.
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return !rig.speaker->has_stream(); },
                                     std::chrono::seconds(10), 100));
  EXPECT_TRUE(logs.contains("feedback: output stream closed after 300s idle"));
  // A sound 300 s or more after the last one opens a new output.
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_EQ(rig.speaker->streams_opened(), 3);
}

TEST(FeedbackSounds, AClockReadingEarlierThanTheLastSoundKeepsTheOutput) {
  testing::ManagerRig rig;
  auto path = write_float_wav("bf_fb_back.wav", 48000, 1, std::vector<float>(480, 0.5f));
  AudioSettings s;
  play_and_pump(rig, s, path, *rig.speaker);
  rig.clock->advance(-std::chrono::seconds(1));
  play_and_pump(rig, s, path, *rig.speaker);
  EXPECT_EQ(rig.speaker->streams_opened(), 1);
}

}  // namespace
}  // namespace bf::audio
