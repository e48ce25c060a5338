// The dictation microphone recorded for real: a private PulseAudio daemon whose default source
// is the monitor of a null sink, the system's audio stack reached the way the app reaches it,
// and a clip of tone steps of known length played into the sink while a recording runs. The
// recording must hold every step of the clip, from its first to its last.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/subprocess.hpp"
#include "audio/recording_manager.hpp"
#include "audio/support.hpp"
#include "audio/tone_steps.hpp"
#include "base/clock.hpp"
#include "base/recording_event_sink.hpp"
#include "platform/audio/portaudio_host.hpp"
#include "platform/audio/system_tools.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace bf::audio {
namespace {

using namespace bf::audio::testing::tone_steps;

namespace fs = std::filesystem;
namespace pa = bf::platform::audio;
using bf::test::Background;
using bf::test::run_process;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A PulseAudio daemon of this test's own: "mic_feed" is a 16 kHz mono null sink whose monitor
// is the default source, so what paplay plays into it is what a microphone would hear.
class PrivatePulse {
 public:
  PrivatePulse() : dir_(bf::audio::testing::unique_temp("pulse-mic")) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream pa(dir_ / "default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string() << "\n"
       << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
       << "load-module module-null-sink sink_name=mic_feed rate=16000 channels=1\n"
       // A second microphone, as a USB headset's: a source of its own (not a monitor) that
       // hears what is played into "usb_feed".
       << "load-module module-null-sink sink_name=usb_feed rate=16000 channels=1\n"
       << "load-module module-remap-source master=usb_feed.monitor source_name=usb_mic "
          "source_properties=\"device.description='USB Microphone'\"\n"
       << "set-default-sink speakers\n"
       << "set-default-source mic_feed.monitor\n";
    pa.close();
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), "PULSE_RUNTIME_PATH=" + dir_.string(),
            "PULSE_SERVER=unix:" + (dir_ / "native").string()};
    daemon_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disable-shm=yes", "--use-pid-file=no", "-F", (dir_ / "default.pa").string(),
                                 "--log-target=stderr"},
        env_, (dir_ / "pulseaudio.out").string());
    up_ = eventually([&] { return run_process({"/usr/bin/pactl", "info"}, env_).status == 0; });
  }
  ~PrivatePulse() {
    daemon_.reset();
    fs::remove_all(dir_);
  }
  bool up() const { return up_; }
  std::string why() const { return slurp(dir_ / "pulseaudio.out"); }
  // This process's clients (the audio host) reach this daemon from now on.
  void adopt() const {
    for (const auto& e : env_) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  // Plays a 16 kHz mono clip into the microphone's sink (or another); returns once it has
  // been played.
  bool play(const std::vector<std::int16_t>& pcm, const std::string& sink = "mic_feed") const {
    const fs::path wav = dir_ / "clip.wav";
    bf::fixtures::write_wav(wav, pcm);
    return run_process({"/usr/bin/paplay", "--device=" + sink, wav.string()}, env_).status == 0;
  }
  // Starts playing the clip and returns once the sink has taken the stream; the player is
  // left to finish on its own.
  std::unique_ptr<Background> start_playing(const std::vector<std::int16_t>& pcm) const {
    const fs::path wav = dir_ / "clip.wav";
    bf::fixtures::write_wav(wav, pcm);
    auto player = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=mic_feed", wav.string()}, env_,
        (dir_ / "paplay.out").string());
    if (!eventually([&] {
          return !run_process({"/usr/bin/pactl", "list", "short", "sink-inputs"}, env_).out.empty();
        }))
      return nullptr;
    return player;
  }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
  std::unique_ptr<Background> daemon_;
  bool up_ = false;
};

struct PulseRig {
  PrivatePulse pulse;
  std::shared_ptr<pa::AudioHost> host;
  std::shared_ptr<MemorySettingsAccess> settings = std::make_shared<MemorySettingsAccess>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();

  PulseRig() {
    if (!pulse.up()) return;
    pulse.adopt();
    auto h = pa::make_portaudio_host();
    if (h) host = *h;
    settings->update([](AudioSettings& s) { s.vad_backend = VadBackend::earshot; });
  }
  Result<AudioRecordingManager> make() {
    ManagerContext c;
    c.host = host;
    c.clock = Clock::system();
    c.settings = settings;
    c.events = events;
    c.resource_dir = bf::audio::testing::resource_dir();
    c.mute = std::make_shared<pa::ScriptedMuteTool>(false);
    c.live_feed = std::make_shared<StreamFeed>();
    return AudioRecordingManager::create(c);
  }
};

// A dictation as a push-to-talk key gives it: the recording starts (the stream opens on
// demand), the clip plays at once, and the key is let go as soon as the clip has played. Every
// step of the clip is in the recording, the first and the last ones whole.
TEST(PulseMicrophone, RecordingHoldsTheWholeClipPlayedWhileItRan) {
  PulseRig rig;
  ASSERT_TRUE(rig.pulse.up()) << rig.pulse.why();
  ASSERT_TRUE(rig.host) << "no audio host";
  struct Case {
    const char* what;
    bool always_on;
  };
  for (const Case& c : {Case{"stream opened by the start", false}, Case{"stream kept open", true}}) {
    SCOPED_TRACE(c.what);
    rig.settings->update([&](AudioSettings& s) { s.always_on_microphone = c.always_on; });
    auto m = rig.make();
    ASSERT_TRUE(m) << m.error().full();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto ready = m->try_start_recording("transcribe", 0);
      ASSERT_TRUE(ready) << ready.error();
      ASSERT_TRUE(rig.pulse.play(step_clip_pcm16()));
      auto rec = m->stop_recording("transcribe", m->stop_generation());
      ASSERT_TRUE(rec.has_value());
      const auto windows = step_windows(*rec);
      int total = 0;
      for (int w : windows) total += w;
      const std::string seen = windows_text(windows);
      // 15 windows a step; one at each step's edges may read as its neighbour.
      const int per_step = static_cast<int>(kStepSecs * 100 + 0.5);
      EXPECT_GE(windows.front(), per_step - 3) << "windows per step: " << seen << "of " << rec->size() << " samples";
      EXPECT_GE(windows.back(), per_step - 3) << "windows per step: " << seen << "of " << rec->size() << " samples";
      EXPECT_GE(total, kSteps * per_step - 6) << "windows per step: " << seen << "of " << rec->size() << " samples";

    }
  }
}

// A short dictation let go as soon as its words are said: the key is held for as long as a
// clip of four steps (0.7 s) takes to play, shorter than this source takes to hand over its
// first block (its sink renders ahead in large blocks). What was captured while the key was
// held is still in the recording.
TEST(PulseMicrophone, AShortRecordingKeepsWhatTheSourceHandsOverAfterTheStop) {
  PulseRig rig;
  ASSERT_TRUE(rig.pulse.up()) << rig.pulse.why();
  ASSERT_TRUE(rig.host) << "no audio host";
  constexpr int steps = 4;
  constexpr double quiet = 0.05;
  const int per_step = static_cast<int>(kStepSecs * 100 + 0.5);
  for (bool always_on : {false, true}) {
    SCOPED_TRACE(always_on ? "stream kept open" : "stream opened by the start");
    rig.settings->update([&](AudioSettings& s) { s.always_on_microphone = always_on; });
    auto m = rig.make();
    ASSERT_TRUE(m) << m.error().full();
    auto ready = m->try_start_recording("transcribe", 0);
    ASSERT_TRUE(ready) << ready.error();
    auto player = rig.pulse.start_playing(step_clip_pcm16(steps, quiet));
    ASSERT_TRUE(player);
    // The key is held while the clip plays: the hold is the input here, nothing waits on it.
    std::this_thread::sleep_for(std::chrono::duration<double>(steps * kStepSecs + 2 * quiet));
    auto rec = m->stop_recording("transcribe", m->stop_generation());
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(eventually([&] { return player->exited().has_value(); }));
    const auto windows = step_windows(*rec);
    for (int k = 0; k < steps; ++k)
      EXPECT_GE(windows[k], per_step - 3) << "step " << k << "; windows per step: " << windows_text(windows) << "of "
                                          << rec->size() << " samples";
  }
}

// A microphone chosen by its name records from that source of the sound server, and not
// from the default one: what is played to the default microphone is not in the recording,
// what is played to the chosen one is, whole. The sinks' monitors are not offered as
// microphones.
TEST(PulseMicrophone, AChosenMicrophoneRecordsFromItsOwnSourceAndNoOther) {
  PulseRig rig;
  ASSERT_TRUE(rig.pulse.up()) << rig.pulse.why();
  ASSERT_TRUE(rig.host) << "no audio host";
  auto ids = rig.host->devices();
  ASSERT_TRUE(ids) << ids.error().full();
  std::vector<std::string> inputs;
  for (auto id : *ids)
    if (rig.host->supports_input(id)) inputs.push_back(rig.host->device_name(id).value_or("?"));
  const auto listed = [&](const std::string& n) { return std::find(inputs.begin(), inputs.end(), n) != inputs.end(); };
  ASSERT_TRUE(listed("USB Microphone")) << ::testing::PrintToString(inputs);
  EXPECT_FALSE(listed("Monitor of Null Output")) << ::testing::PrintToString(inputs);
  // A headset plugged in later adds a sink; the microphone's id, resolved before, still names it.
  pa::DeviceId usb = 0;
  for (auto id : *ids)
    if (rig.host->supports_input(id) && rig.host->device_name(id).value_or("") == "USB Microphone") usb = id;
  auto plugged = pa::run_tool({"pactl", "load-module", "module-null-sink", "sink_name=headset"});
  ASSERT_TRUE(plugged && plugged->status == 0);
  ASSERT_TRUE(rig.host->devices());
  EXPECT_EQ(rig.host->device_name(usb).value_or(""), "USB Microphone");
  EXPECT_TRUE(rig.host->supports_input(usb));
  rig.settings->update([](AudioSettings& s) { s.selected_microphone = "USB Microphone"; });
  auto m = rig.make();
  ASSERT_TRUE(m) << m.error().full();
  const int per_step = static_cast<int>(kStepSecs * 100 + 0.5);
  for (const char* sink : {"mic_feed", "usb_feed"}) {
    SCOPED_TRACE(sink);
    const bool chosen = std::string_view(sink) == "usb_feed";
    auto ready = m->try_start_recording("transcribe", 0);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(rig.pulse.play(step_clip_pcm16(), sink));
    auto rec = m->stop_recording("transcribe", m->stop_generation());
    ASSERT_TRUE(rec.has_value());
    const auto windows = step_windows(*rec);
    int total = 0;
    for (int w : windows) total += w;
    const std::string seen = "windows per step: " + windows_text(windows) + "of " + std::to_string(rec->size());
    if (chosen) {
      EXPECT_GE(total, kSteps * per_step - 6) << seen;
    } else {
      EXPECT_LE(total, 2) << seen;
    }
  }
}

// The output's mute switch as the app reads and sets it, through pactl on a real sound server,
// for users whose language is not English: pactl words its answer in the user's language
// ("Mute: ja"), and a switch read as unknown is restored as unmuted after a dictation.
TEST(PulseMuteTool, ReadsAndSetsTheSpeakersWhateverTheUsersLanguage) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.up()) << pulse.why();
  pulse.adopt();
  // A German locale of this test's own (the machine may have none generated).
  if (!fs::exists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "no locale sources to build de_DE from";
  const fs::path locales = bf::audio::testing::unique_temp("locales");
  fs::create_directories(locales);
  ASSERT_EQ(run_process({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()}, {})
                .status,
            0);
  struct Language {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Language languages[] = {
      {"English", {}},
      {"German through LANG", {{"LANG", "de_DE.UTF-8"}}},
      {"German through LC_ALL", {{"LC_ALL", "de_DE.UTF-8"}}},
      {"German through LANGUAGE", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}},
  };
  pa::PactlMuteTool tool;
  for (const auto& l : languages) {
    SCOPED_TRACE(l.what);
    ::setenv("LOCPATH", locales.c_str(), 1);
    for (const auto& [name, value] : l.env) ::setenv(name.c_str(), value.c_str(), 1);
    // The language is in effect: pactl itself answers in it.
    const auto asked = pa::run_tool({"pactl", "get-sink-mute", "@DEFAULT_SINK@"});
    ASSERT_TRUE(asked && asked->status == 0);
    if (!l.env.empty()) {
      EXPECT_NE(asked->out.find("nein"), std::string::npos) << asked->out;
    }
    for (bool muted : {true, false, true, false}) {
      tool.set_muted(muted);
      EXPECT_EQ(tool.read_muted(), std::optional<bool>(muted));
    }
    for (const auto& [name, value] : l.env) ::unsetenv(name.c_str());
  }
  ::unsetenv("LOCPATH");
  fs::remove_all(locales);
}

}  // namespace
}  // namespace bf::audio
