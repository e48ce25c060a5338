// The output listen of media control on a real sound server: a private PulseAudio daemon with
// a null sink as the default output, clips played into it with paplay, and the listen made
// the way the app makes it (the default sink's monitor through the meeting capture's tap).
// The listen leaves this process's own playback out, while a meeting tap records it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixtures/delivery_ports.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "dictation/delivery/media_control.hpp"
#include "platform/media/media.hpp"
#include "platform/system_audio/system_audio.hpp"
#include "scribe/capture/tap.hpp"

extern char** environ;

namespace bf::dictation {
namespace {

namespace fs = std::filesystem;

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

bool alive(pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == 0; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A stereo 48 kHz clip: a 440 Hz tone at `amplitude` of full scale (0 is digital silence).
void write_clip(const fs::path& p, double amplitude, double secs) {
  const std::uint32_t rate = 48000;
  std::vector<std::int16_t> s;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(secs * rate); ++i) {
    auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440.0 * i / rate)));
    s.push_back(v), s.push_back(v);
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
       << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers "
          "rate=48000 channels=2\n"
       << "set-default-sink speakers\n";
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

bool on_path(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "bf-media-listen-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(MediaListen, SomethingPlayingIsHeardAndSilenceIsNot) {
  if (!on_path("pulseaudio") || !on_path("paplay")) GTEST_SKIP() << "pulseaudio and paplay are installed by scripts/setup";
  TempDir dir;
  PrivatePulse pulse(dir.path / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path / "pulse" / "native").string()).c_str(), 1);
  auto host = platform::system_audio::make_pulse_host("Brook Fen test");
  auto clock = Clock::system();
  MediaDeps d;
  d.players = std::make_shared<platform::media::VirtualMediaPlayers>();
  d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([] { return settings::get_default_settings(); });
  d.output = std::make_shared<bf::dictation::testing::FakeOutputListener>(
      [host, clock](std::chrono::milliseconds w) { return scribe::listen_output_once(*host, *clock, w); });
  MediaControl media(d);
  log::ScopedCapture logs;
  auto said = [&] {
    std::string out;
    for (const auto& r : logs.records())
      if (r.target == kMediaTarget) out += r.message + "\n";
    return out;
  };

  // An idle null sink renders in blocks of up to two seconds, so its monitor may deliver
  // nothing within one listen: that is no answer, never "playing".
  EXPECT_NE(media.output_is_playing(), true) << "an idle output\n" << said() << pulse.log();

  // Each clip plays for longer than the listens below can take; the answers decide, each
  // listen is a real 150 ms on the server.
  const struct {
    const char* name;
    double amplitude;
    bool playing;
  } clips[] = {{"a stream of digital silence", 0.0, false}, {"a quiet tone", 0.02, true}, {"music-loud tone", 0.5, true}};
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    const fs::path wav = dir.path / (std::string(c.name) + ".wav");
    write_clip(wav, c.amplitude, 8.0);
    // A player's usual latency keeps the sink rendering in short blocks while it plays.
    pid_t play = spawn({"paplay", "--device=speakers", "--latency-msec=40", wav.string()}, pulse.env(),
                       dir.path / "paplay.log");
    ASSERT_GT(play, 0);
    // The stream takes a moment to start; until it does the output is idle. Then every
    // listen answers, and a playing clip is heard at once.
    std::vector<std::optional<bool>> heard;
    for (int i = 0; i < 20 && alive(play); ++i) {
      heard.push_back(media.output_is_playing());
      if (heard.back() == true || (heard.size() >= 4 && heard.back() == false)) break;
    }
    const bool still_playing = alive(play);
    ::kill(play, SIGTERM);
    ::waitpid(play, nullptr, 0);
    ASSERT_TRUE(still_playing) << "paplay ended early: " << slurp(dir.path / "paplay.log");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), c.playing) << said();
  }
  // Stopped again: nothing is heard playing.
  EXPECT_NE(media.output_is_playing(), true) << said();
  ::unsetenv("PULSE_SERVER");
}

// This process's own playback: a 440 Hz stereo tone at `amplitude`, written until stopped.
class OwnTone {
 public:
  OwnTone(const std::string& server, double amplitude) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{UINT32_MAX, static_cast<std::uint32_t>(48000 * 2 * 4 / 25), UINT32_MAX, UINT32_MAX, UINT32_MAX};
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "Brook Fen test", PA_STREAM_PLAYBACK, "speakers", "own sound", &spec, nullptr,
                       &attr, &err);
    if (!s_) return;
    th_ = std::thread([this, amplitude] {
      std::vector<float> block(960 * 2);
      std::uint64_t i = 0;
      while (!stop_) {
        for (std::size_t k = 0; k < 960; ++k, ++i)
          block[2 * k] = block[2 * k + 1] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * double(i) / 48000));
        int e = 0;
        if (pa_simple_write(s_, block.data(), block.size() * sizeof(float), &e) < 0) break;
      }
    });
  }
  ~OwnTone() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (s_) pa_simple_free(s_);
  }
  bool open() const { return s_ != nullptr; }

 private:
  pa_simple* s_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The first listen result that `done` accepts, within 60 tries (each a real 150 ms listen).
std::vector<std::expected<float, std::string>> listen_until(platform::system_audio::SystemAudioHost& host, Clock& clock,
                                                            const std::function<bool(float)>& done) {
  std::vector<std::expected<float, std::string>> got;
  for (int i = 0; i < 60; ++i) {
    got.push_back(scribe::listen_output_once(host, clock, std::chrono::milliseconds(150)));
    if (got.back() && done(*got.back())) break;
  }
  return got;
}

std::string peaks(const std::vector<std::expected<float, std::string>>& got) {
  std::string out;
  for (const auto& g : got) out += (g ? std::to_string(*g) : g.error()) + " ";
  return out;
}

TEST(MediaListen, TheAppsOwnSoundIsLeftOutAndAnotherProgramsIsHeard) {
  if (!on_path("pulseaudio") || !on_path("paplay")) GTEST_SKIP() << "pulseaudio and paplay are installed by scripts/setup";
  TempDir dir;
  PrivatePulse pulse(dir.path / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  const std::string server = "unix:" + (dir.path / "pulse" / "native").string();
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  auto host = platform::system_audio::make_pulse_host("Brook Fen test");
  auto clock = Clock::system();

  OwnTone own(server, 0.8);
  ASSERT_TRUE(own.open()) << pulse.log();
  // Only the app plays: a meeting tap hears it (the sink's whole mix) ...
  {
    auto tap = scribe::create_process_tap(*host, std::nullopt, scribe::TapPurpose::Meeting);
    ASSERT_TRUE(tap) << tap.error().text();
    std::atomic<float> peak{0};
    ASSERT_FALSE(tap->handle->register_io([&](const std::vector<platform::system_audio::InputBuffer>* in,
                                               std::span<platform::system_audio::OutputBuffer>) {
      for (const auto& b : *in)
        for (std::uint32_t i = 0; i < b.bytes / 4; ++i)
          peak = std::max(peak.load(), std::fabs(static_cast<const float*>(b.data)[i]));
    }));
    ASSERT_FALSE(tap->handle->start());
    for (int i = 0; i < 600 && peak < 0.7f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(peak.load(), 0.7f) << "a meeting records the app's own sound as well";
  }
  // ... while the listen hears nothing else playing, however often it looks.
  for (int i = 0; i < 5; ++i) {
    auto r = scribe::listen_output_once(*host, *clock, std::chrono::milliseconds(150));
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(*r, 0.005f) << "the app's own sound counted as something else playing";
  }

  const struct {
    const char* name;
    double amplitude;
  } others[] = {{"a quiet tone", 0.05}, {"a louder tone", 0.3}};
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    const fs::path wav = dir.path / (std::string(o.name) + ".wav");
    write_clip(wav, o.amplitude, 30.0);
    pid_t play = spawn({"paplay", "--device=speakers", "--latency-msec=40", wav.string()}, pulse.env(),
                       dir.path / "paplay.log");
    ASSERT_GT(play, 0);
    // Another program's tone is heard at its own level; the app's louder tone is not added.
    auto got = listen_until(*host, *clock, [&](float p) { return p >= o.amplitude * 0.8; });
    const bool still_playing = alive(play);
    ::kill(play, SIGTERM);
    ::waitpid(play, nullptr, 0);
    ASSERT_TRUE(still_playing) << "paplay ended early: " << slurp(dir.path / "paplay.log");
    ASSERT_TRUE(got.back()) << peaks(got);
    EXPECT_GE(*got.back(), o.amplitude * 0.8) << peaks(got);
    EXPECT_LE(*got.back(), o.amplitude * 1.2) << peaks(got);
  }
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace bf::dictation
