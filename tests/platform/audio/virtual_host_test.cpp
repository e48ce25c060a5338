#include "platform/audio/virtual_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/audio/portaudio_host.hpp"
#include "platform/audio/system_tools.hpp"

namespace bf::platform::audio {
namespace {

std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, const std::string& data) {
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) + le16(tag) +
         le16(channels) + le32(16000) + le32(16000u * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits) + "data" +
         le32(static_cast<std::uint32_t>(data.size())) + data;
}

TEST(WavReader, DecodesEachEncoding) {
  struct Case {
    std::uint16_t tag, bits;
    std::string data;
    std::vector<float> want;
  };
  float f = 0.25f;
  std::string fbytes(reinterpret_cast<const char*>(&f), 4);
  const std::vector<Case> cases = {
      {1, 16, std::string("\x00\x80\xff\x7f", 4), {-1.0f, 32767.0f / 32768.0f}},
      {1, 8, std::string("\x00\x80", 2), {-1.0f, 0.0f}},
      {1, 24, std::string("\x00\x00\x80\x00\x00\x40", 6), {-1.0f, 0.5f}},
      {3, 32, fbytes, {0.25f}},
  };
  for (const auto& c : cases) {
    auto w = parse_wav(wav_bytes(c.tag, 1, c.bits, c.data));
    ASSERT_TRUE(w) << c.bits;
    EXPECT_EQ(w->sample_rate, 16000u);
    EXPECT_EQ(w->samples, c.want) << c.bits;
  }
  EXPECT_FALSE(parse_wav("RIFX0000WAVE"));
  EXPECT_FALSE(parse_wav(wav_bytes(2, 1, 4, "ab")));  // ADPCM is not ours
}

TEST(VirtualInput, DeliversTheFeedInTheStreamsFormatAndReportsUnplugging) {
  VirtualAudioHost host;
  auto mic = host.add_input("Mic", {2, 48000, std::nullopt, SampleFormat::F32});
  mic->period_frames = 2;
  host.set_default_input(host.id_of(*mic));
  std::mutex mu;
  std::vector<std::int16_t> got;
  std::vector<std::string> errors;
  auto s = host.build_input_stream(
      host.id_of(*mic), {2, 48000, std::nullopt, SampleFormat::I16},
      [&](const void* d, std::size_t n) {
        std::lock_guard g(mu);
        auto* p = static_cast<const std::int16_t*>(d);
        got.insert(got.end(), p, p + n);
      },
      [&](const std::string& e) {
        std::lock_guard g(mu);
        errors.push_back(e);
      });
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->play());
  mic->feed({1.0f, -1.0f, 0.5f, 0.0f, 0.25f, -0.25f});
  mic->wait_drained();
  {
    std::lock_guard g(mu);
    EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32767, 16384, 0, 8192, -8192}));
  }
  mic->unplug();
  EXPECT_EQ(errors, std::vector<std::string>{"The requested device is no longer available"});
  EXPECT_FALSE(host.default_input_device());
  EXPECT_TRUE(host.devices()->empty());
}

TEST(VirtualInput, FeedsWavFilesAtTheDeviceRate) {
  VirtualAudioHost host;
  auto mic = host.add_input("Mic", {2, 48000, std::nullopt, SampleFormat::F32});
  std::vector<float> got;
  std::mutex mu;
  auto s = host.build_input_stream(
      host.id_of(*mic), mic->default_config,
      [&](const void* d, std::size_t n) {
        std::lock_guard g(mu);
        auto* p = static_cast<const float*>(d);
        got.insert(got.end(), p, p + n);
      },
      [](const std::string&) {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->play());
  ASSERT_TRUE(mic->feed_wav("/usr/share/sounds/alsa/Noise.wav"));  // 48 kHz mono
  mic->wait_drained();
  auto w = read_wav_file("/usr/share/sounds/alsa/Noise.wav");
  ASSERT_TRUE(w);
  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 2 * w->samples.size());
  EXPECT_EQ(got[2000], w->samples[1000]);
  EXPECT_EQ(got[2001], w->samples[1000]);
  auto m16 = host.add_input("Mic16", {1, 16000, std::nullopt, SampleFormat::F32});
  auto e = m16->feed_wav("/usr/share/sounds/alsa/Noise.wav");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "WAV rate 48000 does not match the device's 16000");
}

TEST(VirtualOutput, KeepsWhatItRenders) {
  VirtualAudioHost host;
  auto spk = host.add_output("Spk", {1, 8000, std::nullopt, SampleFormat::F32});
  float next = 0;
  auto s = host.build_output_stream(host.id_of(*spk), spk->default_config,
                                    [&](float* o, std::size_t n) {
                                      for (std::size_t i = 0; i < n; ++i) o[i] = next++;
                                    },
                                    [](const std::string&) {});
  ASSERT_TRUE(s);
  spk->pump(2);  // not playing yet: silence
  ASSERT_TRUE((*s)->play());
  spk->pump(3);
  EXPECT_EQ(spk->recorded(), (std::vector<float>{0, 0, 0, 1, 2}));
}

// Two clients of one device are mixed, and an older client closing late leaves the newer one
// sounding (a read worker superseded by a resume can drop its stream after the new one opened).
TEST(VirtualOutput, MixesItsOpenStreamsAndAClosingOneLeavesTheOthers) {
  VirtualAudioHost host;
  auto spk = host.add_output("Spk", {1, 8000, std::nullopt, SampleFormat::F32});
  auto constant = [](float v) { return [v](float* o, std::size_t n) { std::fill(o, o + n, v); }; };
  auto a = host.build_output_stream(host.id_of(*spk), spk->default_config, constant(1), [](const std::string&) {});
  auto b = host.build_output_stream(host.id_of(*spk), spk->default_config, constant(10), [](const std::string&) {});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->play() && (*b)->play());
  spk->pump(1);
  a->reset();
  ASSERT_TRUE(spk->has_stream());
  spk->pump(1);
  b->reset();
  EXPECT_FALSE(spk->has_stream());
  spk->pump(1);
  EXPECT_EQ(spk->recorded(), (std::vector<float>{11, 10, 0}));
}

TEST(SystemTools, ChildProcessesGetAnArgumentVectorAndNoShell) {
  auto r = run_tool({"printf", "%s|%s", "a; echo injected", "$(id)"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "a; echo injected|$(id)");
  auto missing = run_tool({"/nonexistent/tool"});
  EXPECT_FALSE(missing);
  auto failing = run_tool({"false"});
  ASSERT_TRUE(failing);
  EXPECT_NE(failing->status, 0);
}

TEST(SystemTools, ScriptedMuteSwitch) {
  ScriptedMuteTool t(std::nullopt);
  EXPECT_FALSE(t.read_muted());
  t.set_muted(true);
  EXPECT_EQ(t.read_muted(), std::optional<bool>(true));
  EXPECT_EQ(t.sets(), std::vector<bool>{true});
}

TEST(PortAudioHost, ListsDevicesWithTheirNames) {
  auto host = make_portaudio_host();
  if (!host) GTEST_SKIP() << host.error().full();
  auto ids = (*host)->devices();
  ASSERT_TRUE(ids);
  for (auto id : *ids) {
    auto n = (*host)->device_name(id);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->empty());
    if ((*host)->supports_input(id)) {
      EXPECT_TRUE((*host)->default_input_config(id));
    }
  }
  if (ids->empty()) GTEST_SKIP() << "no audio devices on this machine";
}

}  // namespace
}  // namespace bf::platform::audio
