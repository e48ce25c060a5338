// A system voice of the desktop's speech service (speech-dispatcher with espeak-ng, Debian
// packages) read by the engine into the virtual output. Skipped where the service cannot be
// reached; the scripted service covers the rules in voices_test.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/read_engine.hpp"
#include "read/engine/speechd_service.hpp"

namespace bf::read {
namespace {

using namespace std::chrono_literals;

TEST(SpeechDispatcher, ASystemVoiceSpeaksIntoTheVirtualOutput) {
  auto svc = make_speech_dispatcher_service();
  if (!svc) GTEST_SKIP() << "speech-dispatcher is not reachable here";
  set_speech_service(svc);
  auto voices = system_voices();
  ASSERT_FALSE(voices.empty());
  bool english = false;
  for (const auto& v : voices) english |= v.language == "en-US";
  EXPECT_TRUE(english) << "espeak-ng has an American English voice";

  auto voice = system_voice_for_id("system:auto");
  ASSERT_TRUE(voice);
  const std::string sentence = "Hello from the system voice of this desktop.";
  auto direct = (*voice)->synthesize(sentence, 1.0f);
  ASSERT_TRUE(direct) << direct.error().text();
  const double seconds = static_cast<double>(direct->samples->size()) / direct->sample_rate;
  EXPECT_GT(seconds, 1.0) << "eight words take more than a second";
  EXPECT_LT(seconds, 8.0);
  auto fast = (*voice)->synthesize(sentence, 2.0f);
  ASSERT_TRUE(fast);
  EXPECT_LT(fast->samples->size(), direct->samples->size()) << "a higher speed is shorter";

  auto host = std::make_shared<platform::audio::VirtualAudioHost>();
  auto dev = host->add_output("Speakers", {1, 16000, std::nullopt, platform::audio::SampleFormat::F32});
  host->set_default_output(host->id_of(*dev));
  auto clock = std::make_shared<ManualClock>();
  auto engine = ReadEngine::create(std::make_unique<DevicePlayer>(host, nullptr), ReadEngineOptions{clock, {}});
  engine->set_voice(std::move(*voice));
  engine->speak_sentences({sentence});
  for (int step = 0; step < 4000; ++step) {
    dev->pump(1600);
    auto s = engine->status();
    if (!s.playing && !s.synthesizing) break;
    clock->advance_when_waiting(40ms, 1, 200ms);
  }
  auto s = engine->status();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.error) << s.error->second;
  std::size_t first = 0, last = 0;
  bool any = false;
  const auto rec = dev->recorded();
  for (std::size_t i = 0; i < rec.size(); ++i)
    if (rec[i] != 0.0f) {
      if (!any) first = i;
      any = true;
      last = i;
    }
  ASSERT_TRUE(any);
  EXPECT_NEAR(static_cast<double>(last - first) / 16000.0, seconds, 0.5) << "the device played the whole sentence";
  set_speech_service(nullptr);
}

}  // namespace
}  // namespace bf::read
