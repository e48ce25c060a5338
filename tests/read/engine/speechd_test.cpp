// The system voices of the desktop's speech service (speech-dispatcher with espeak-ng, Debian
// packages) read by the engine into the virtual output, on a private speech-dispatcher. The
// scripted service covers the rules in voices_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "fixtures/speech_dispatcher.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/read_engine.hpp"
#include "read/engine/speechd_service.hpp"

namespace bf::read {
namespace {

using namespace std::chrono_literals;

class SpeechDispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::SpeechDispatcher(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << "speech-dispatcher (a Debian package of the build) did not start";
    svc_ = make_speech_dispatcher_service();
    ASSERT_TRUE(svc_) << "the private speech-dispatcher is not reachable";
    set_speech_service(svc_);
  }
  void TearDown() override { set_speech_service(nullptr); }

  // Plays one sentence with the voice through the engine into a virtual output; the seconds
  // between the first and the last sound the device played.
  static double play(std::unique_ptr<SpeechVoice> voice, const std::string& sentence) {
    auto host = std::make_shared<platform::audio::VirtualAudioHost>();
    auto dev = host->add_output("Speakers", {1, 16000, std::nullopt, platform::audio::SampleFormat::F32});
    host->set_default_output(host->id_of(*dev));
    auto clock = std::make_shared<ManualClock>();
    auto engine = ReadEngine::create(std::make_unique<DevicePlayer>(host, nullptr), ReadEngineOptions{clock, {}});
    engine->set_voice(std::move(voice));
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
    const auto rec = dev->recorded();
    auto first = std::find_if(rec.begin(), rec.end(), [](float x) { return x != 0.0f; });
    auto last = std::find_if(rec.rbegin(), rec.rend(), [](float x) { return x != 0.0f; });
    if (first == rec.end()) return 0.0;
    return static_cast<double>((rec.rend() - last) - (first - rec.begin())) / 16000.0;
  }

  static test::SpeechDispatcher* server_;
  std::shared_ptr<SpeechService> svc_;
};
test::SpeechDispatcher* SpeechDispatcherTest::server_ = nullptr;

TEST_F(SpeechDispatcherTest, ASystemVoiceSpeaksIntoTheVirtualOutput) {
  auto voices = system_voices();
  ASSERT_FALSE(voices.empty());
  bool english = false;
  for (const auto& v : voices) english |= v.language == "en-US" && v.id == "system:espeak-ng/English (America)";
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
  EXPECT_NEAR(play(std::move(*voice), sentence), seconds, 0.5) << "the device played the whole sentence";
}

// espeak-ng tags its Chinese voices "cmn", "yue" and "hak", never "zh".
TEST_F(SpeechDispatcherTest, TheAutomaticVoiceReadsChinese) {
  const std::string sentence = "今天天气很好，我们去公园散步吧。";
  auto chosen = auto_voice_identifier(U"今天天气很好，我们去公园散步吧。", system_voices());
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_TRUE(chosen->starts_with("espeak-ng/Chinese (Mandarin")) << *chosen;
  auto voice = system_voice_for_id("system:auto");
  ASSERT_TRUE(voice);
  auto audio = (*voice)->synthesize(sentence, 1.0f);
  ASSERT_TRUE(audio) << audio.error().text();
  const double seconds = static_cast<double>(audio->samples->size()) / audio->sample_rate;
  EXPECT_GT(seconds, 1.5) << "fifteen syllables";
  EXPECT_NEAR(play(std::move(*voice), sentence), seconds, 0.5);
}

// A voice is rendered as itself, not as whichever voice its language finds, and needs no
// earlier listing: the service keeps no list of its own.
TEST_F(SpeechDispatcherTest, EachVoiceIsRenderedAsItself) {
  auto fresh = make_speech_dispatcher_service();
  ASSERT_TRUE(fresh);
  auto render = [&](const std::string& id, const std::string& text) {
    std::vector<float> out;
    const bool ok = fresh->speak(id, text, 0.5f, [&](const SpeechBuffer& b) {
      if (auto c = convert_speech_buffer(b)) out.insert(out.end(), c->samples.begin(), c->samples.end());
    });
    EXPECT_TRUE(ok) << id;
    return out;
  };
  // The two Cantonese voices share the language "yue" and differ in how they read Latin letters.
  const std::string text = "nei5 hou2 maa3";
  auto plain = render("espeak-ng/Chinese (Cantonese)", text);
  auto jyutping = render("espeak-ng/Chinese (Cantonese, latin as Jyutping)", text);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(jyutping.empty());
  // espeak-ng varies a rendering by a few samples; the two readings differ by far more.
  auto length_ratio = [](const std::vector<float>& a, const std::vector<float>& b) {
    return static_cast<double>(a.size()) / static_cast<double>(b.size());
  };
  const auto again = render("espeak-ng/Chinese (Cantonese)", text);
  ASSERT_FALSE(again.empty());
  EXPECT_NEAR(length_ratio(again, plain), 1.0, 0.02) << "the same voice renders the same";
  EXPECT_GT(std::abs(length_ratio(jyutping, plain) - 1.0), 0.2) << "another voice of the language renders otherwise";
  EXPECT_FALSE(fresh->speak("espeak-ng/No Such Voice", text, 0.5f, [](const SpeechBuffer&) {}));
  EXPECT_FALSE(fresh->speak("other-module/Chinese (Cantonese)", text, 0.5f, [](const SpeechBuffer&) {}));

  int yue = 0;
  for (const auto& v : system_voices()) yue += v.language == "yue";
  EXPECT_EQ(yue, 2) << "both are listed, with the language as speech-dispatcher writes it";
}

}  // namespace
}  // namespace bf::read
