// The far end recorded for real: a private PulseAudio daemon with a null sink, a WAV played
// into it with paplay, and the sink's monitor recorded through the capture stream. The
// recording must correlate with what was played.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture_fixture.hpp"
#include "platform/system_audio/system_audio.hpp"
#include "scribe/capture/detect.hpp"
#include "scribe/capture/session.hpp"

extern char** environ;

namespace bf::scribe {
namespace {

using testing::raw_samples;
using testing::slurp;
using testing::TempDir;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> all(env);
  for (char** p = environ; *p; ++p) all.emplace_back(*p);
  for (auto& s : all) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  pid_t p = spawn(argv, env, log);
  if (p < 0) return -1;
  int st = 0;
  ::waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool on_path(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// The played signal: a sum of tones between 200 Hz and 3 kHz, the same at any rate.
struct Signal {
  std::vector<double> freq, phase;
  Signal() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> f(200, 3000), ph(0, 2 * M_PI);
    for (int i = 0; i < 24; ++i) freq.push_back(f(rng)), phase.push_back(ph(rng));
  }
  double at(double t) const {
    double s = 0;
    for (std::size_t i = 0; i < freq.size(); ++i) s += std::sin(2 * M_PI * freq[i] * t + phase[i]);
    return 0.3 * s / std::sqrt(static_cast<double>(freq.size()));
  }
};

void write_wav48(const fs::path& p, const Signal& sig, double lead_silence, double secs) {
  const std::uint32_t rate = 48000;
  std::vector<std::int16_t> s;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>((lead_silence + secs) * rate); ++i) {
    double t = static_cast<double>(i) / rate - lead_silence;
    auto v = static_cast<std::int16_t>(t < 0 ? 0 : std::lround(sig.at(t) * 32767));
    s.push_back(v), s.push_back(v);  // stereo
  }
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(rate), u32(rate * 4),
      u16(4), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(s.data()), bytes);
}

class PrivatePulse {
 public:
  explicit PrivatePulse(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "rt");
    fs::create_directories(dir / "home");
    std::ofstream pa(dir / "default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").string() << "\n"
       << "load-module module-null-sink sink_name=meeting_out sink_properties=device.description=Meeting-Out "
          "rate=48000 channels=2\n"
       << "load-module module-null-source source_name=desk_mic\n"
       << "set-default-sink meeting_out\n";
    pa.close();
    env_ = {"HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "rt").string(),
            "PULSE_RUNTIME_PATH=" + (dir / "rt").string(), "PULSE_SERVER=unix:" + (dir / "native").string()};
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                  "-F", (dir / "default.pa").string(), "--log-target=stderr"},
                 env_, dir / "pulseaudio.log");
    // Up when it answers; bounded, and the answer decides, not the time.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (run({"pactl", "info"}, env_, dir / "pactl.log") == 0) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  const std::vector<std::string>& env() const { return env_; }
  std::string log() const { return slurp(dir_ / "pulseaudio.log"); }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool up_ = false;
};

TEST(RealFarEnd, TheMonitorOfAPlayingSinkCorrelatesWithWhatWasPlayed) {
  if (!on_path("pulseaudio") || !on_path("paplay")) GTEST_SKIP() << "pulseaudio and paplay are installed by scripts/setup";
  TempDir dir;
  PrivatePulse pulse(dir.path() / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "pulse" / "native").string()).c_str(), 1);
  CaptureHosts hosts;
  hosts.system = platform::system_audio::make_pulse_host("Brook Fen test");
  hosts.clock = Clock::system();

  Signal sig;
  const double lead = 0.3, secs = 2.0;
  const fs::path wav = dir.path() / "played.wav";
  write_wav48(wav, sig, lead, secs);

  const fs::path raw = dir.path() / "loopback.s16";
  auto slot = std::make_shared<TapSlot>();
  auto far = spawn_capture_thread(StreamKind::Loopback, std::string("Meeting-Out"), raw, false, 0, false, slot, hosts);
  ASSERT_TRUE(far) << far.error().text() << "\n" << pulse.log();
  EXPECT_EQ(far->device, "Meeting-Out");
  ASSERT_EQ(run({"paplay", "--device=meeting_out", wav.string()}, pulse.env(), dir.path() / "paplay.log"), 0)
      << slurp(dir.path() / "paplay.log");
  // The monitor keeps delivering (silence) after the play: wait for the samples, not for a time.
  auto stats = far->stats;
  for (int i = 0; i < 400 && stats->samples_written.load() < (lead + secs + 0.5) * 16000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(stop_stream(std::move(*far)));
  ::unsetenv("PULSE_SERVER");

  auto got = raw_samples(slurp(raw));
  ASSERT_GT(got.size(), static_cast<std::size_t>((lead + secs) * 16000));
  // Reference: one second of the signal from 0.5 s into it, at 16 kHz.
  std::vector<double> ref;
  for (int i = 0; i < 16000; ++i) ref.push_back(sig.at(0.5 + i / 16000.0));
  double ref_e = 0;
  for (double x : ref) ref_e += x * x;
  double best = 0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag + ref.size() <= got.size(); lag += 1) {
    double dot = 0, e = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const double y = got[lag + i] / 32768.0;
      dot += ref[i] * y;
      e += y * y;
    }
    if (e <= 0) continue;
    const double c = dot / std::sqrt(ref_e * e);
    if (c > best) best = c, best_lag = lag;
  }
  // Where the reference starts in the recording, less where it starts in the played file.
  const double delay_ms = (static_cast<double>(best_lag) / 16000.0 - (lead + 0.5)) * 1000.0;
  RecordProperty("correlation", std::to_string(best));
  RecordProperty("delay_ms", std::to_string(delay_ms));
  std::printf("far-end correlation %.4f at a delay of %.1f ms\n", best, delay_ms);
  EXPECT_GT(best, 0.9);
}

TEST(RealFarEnd, ARecordingProgramIsSeenHoldingTheMicrophoneAndTheDefaultOutputIsTapped) {
  if (!on_path("pulseaudio") || !on_path("parecord")) GTEST_SKIP() << "pulseaudio and parecord are installed by scripts/setup";
  TempDir dir;
  PrivatePulse pulse(dir.path() / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "pulse" / "native").string()).c_str(), 1);
  auto host = platform::system_audio::make_pulse_host("Brook Fen test");
  auto tap = create_process_tap(*host, std::nullopt, TapPurpose::Meeting);
  ASSERT_TRUE(tap) << tap.error().text();
  EXPECT_EQ(tap->device_name, "Meeting-Out");
  EXPECT_EQ(create_process_tap(*host, std::string("Nope"), TapPurpose::Meeting).error().text(),
            "output device 'Nope' not found");
  // Nobody records yet (the tap above is not started; a monitor never counts).
  const fs::path empty_proc = dir.path() / "proc";
  fs::create_directories(empty_proc);
  auto none = processes_using_microphone(*host, empty_proc);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  pid_t rec = spawn({"parecord", "--device=desk_mic", (dir.path() / "rec.wav").string()}, pulse.env(),
                    dir.path() / "parecord.log");
  ASSERT_GT(rec, 0);
  std::vector<AudioInputProcess> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = processes_using_microphone(*host, empty_proc).value_or(std::vector<AudioInputProcess>{});
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(rec, SIGTERM);
  ::waitpid(rec, nullptr, 0);
  ::unsetenv("PULSE_SERVER");
  ASSERT_EQ(got.size(), 1u) << slurp(dir.path() / "parecord.log");
  EXPECT_EQ(got[0].pid, rec);
  ASSERT_TRUE(got[0].path);
  // parecord is pacat under another name: the executable is whichever the link names.
  EXPECT_EQ(fs::canonical(*got[0].path), fs::canonical("/usr/bin/parecord"));
}

// The far end's "waiting" rests on the output's state as the server reports it: an idle or
// suspended sink does not play, one with a stream playing into it does.
TEST(RealFarEnd, TheSinkSaysWhetherItPlays) {
  if (!on_path("pulseaudio") || !on_path("paplay")) GTEST_SKIP() << "pulseaudio and paplay are installed by scripts/setup";
  TempDir dir;
  PrivatePulse pulse(dir.path() / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "pulse" / "native").string()).c_str(), 1);
  auto host = platform::system_audio::make_pulse_host("Brook Fen test");
  auto out = host->default_output_device();
  ASSERT_TRUE(out);
  auto state = [&] { return host->device_running(*out.value); };
  EXPECT_EQ(state(), std::optional<bool>(false));
  ASSERT_EQ(run({"pactl", "suspend-sink", "meeting_out", "1"}, pulse.env(), dir.path() / "pactl.log"), 0);
  EXPECT_EQ(state(), std::optional<bool>(false));
  ASSERT_EQ(run({"pactl", "suspend-sink", "meeting_out", "0"}, pulse.env(), dir.path() / "pactl.log"), 0);
  Signal sig;
  const fs::path wav = dir.path() / "long.wav";
  write_wav48(wav, sig, 0.0, 20.0);
  pid_t play = spawn({"paplay", "--device=meeting_out", wav.string()}, pulse.env(), dir.path() / "paplay.log");
  ASSERT_GT(play, 0);
  std::optional<bool> seen;
  for (int i = 0; i < 400 && seen != std::optional<bool>(true); ++i) {
    seen = state();
    if (seen != std::optional<bool>(true)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(play, SIGTERM);
  ::waitpid(play, nullptr, 0);
  EXPECT_EQ(seen, std::optional<bool>(true)) << slurp(dir.path() / "paplay.log");
  for (int i = 0; i < 400 && seen != std::optional<bool>(false); ++i) {
    seen = state();
    if (seen != std::optional<bool>(false)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(seen, std::optional<bool>(false));
  EXPECT_EQ(host->device_running(9999), std::nullopt);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace bf::scribe
