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
#include "base/clock.hpp"
#include "base/recording_event_sink.hpp"
#include "platform/audio/portaudio_host.hpp"
#include "platform/audio/system_tools.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace bf::audio {
namespace {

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
  // Plays a 16 kHz mono clip into the microphone's sink; returns once it has been played.
  bool play(const std::vector<float>& clip) const {
    std::vector<std::int16_t> pcm;
    for (float v : clip) pcm.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767)));
    const fs::path wav = dir_ / "clip.wav";
    bf::fixtures::write_wav(wav, pcm);
    return run_process({"/usr/bin/paplay", "--device=mic_feed", wav.string()}, env_).status == 0;
  }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
  std::unique_ptr<Background> daemon_;
  bool up_ = false;
};

// The clip: quiet, then `kSteps` tones of kStepSecs each, one frequency per step, then quiet.
constexpr int kSteps = 10;
constexpr double kStepSecs = 0.15;
constexpr double kQuietSecs = 0.3;
double step_freq(int k) { return 500.0 + 250.0 * k; }

std::vector<float> step_clip() {
  std::vector<float> out(static_cast<std::size_t>(kQuietSecs * 16000), 0.0f);
  for (int k = 0; k < kSteps; ++k)
    for (int i = 0; i < static_cast<int>(kStepSecs * 16000); ++i)
      out.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * step_freq(k) * i / 16000.0)));
  out.resize(out.size() + static_cast<std::size_t>(kQuietSecs * 16000), 0.0f);
  return out;
}

// How many 10 ms windows of the recording carry each step's tone.
std::vector<int> step_windows(const std::vector<float>& rec) {
  constexpr std::size_t W = 160;
  std::vector<int> count(kSteps, 0);
  for (std::size_t at = 0; at + W <= rec.size(); at += W) {
    double energy = 0;
    for (std::size_t i = 0; i < W; ++i) energy += rec[at + i] * rec[at + i];
    if (energy / W < 0.01) continue;  // quiet (the tone alone gives 0.125)
    int best = -1;
    double best_p = 0;
    for (int k = 0; k < kSteps; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < W; ++i) {
        const double ph = 2 * M_PI * step_freq(k) * static_cast<double>(i) / 16000.0;
        re += rec[at + i] * std::cos(ph);
        im += rec[at + i] * std::sin(ph);
      }
      const double p = re * re + im * im;
      if (p > best_p) best_p = p, best = k;
    }
    if (best >= 0) ++count[best];
  }
  return count;
}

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
      ASSERT_TRUE(rig.pulse.play(step_clip()));
      auto rec = m->stop_recording("transcribe", m->stop_generation());
      ASSERT_TRUE(rec.has_value());
      const auto windows = step_windows(*rec);
      int total = 0;
      std::string seen;
      for (int k = 0; k < kSteps; ++k) {
        total += windows[k];
        seen += std::to_string(windows[k]) + " ";
      }
      // 15 windows a step; one at each step's edges may read as its neighbour.
      const int per_step = static_cast<int>(kStepSecs * 100 + 0.5);
      EXPECT_GE(windows.front(), per_step - 3) << "windows per step: " << seen << "of " << rec->size() << " samples";
      EXPECT_GE(windows.back(), per_step - 3) << "windows per step: " << seen << "of " << rec->size() << " samples";
      EXPECT_GE(total, kSteps * per_step - 6) << "windows per step: " << seen << "of " << rec->size() << " samples";

    }
  }
}

}  // namespace
}  // namespace bf::audio
