// A meeting recorded by the real binary survives kill -9. A private PulseAudio carries both
// streams: what is played into the null sink "meeting_out" reaches the far end through its
// monitor, what is played into "mic_feed" reaches the microphone through a source remapped
// from its monitor. The meeting is started with its shortcut under Xvfb, a known signal is
// played into each stream, and the app is killed as soon as both have played out. The next
// start recovers the meeting, writes its page, and each stream keeps the played signal up to
// within a second of its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "app/subprocess.hpp"
#include "fixtures/xvfb.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/models/settings_access.hpp"
#include "shortcut/xtest_keys.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "fixtures/remove_at_exit.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";
constexpr double kRate = 16000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool on_path(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// A sum of tones that never repeats within the play, different for each stream.
struct Signal {
  std::vector<double> freq, phase;
  explicit Signal(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> f(200, 3000), ph(0, 2 * M_PI);
    for (int i = 0; i < 24; ++i) freq.push_back(f(rng)), phase.push_back(ph(rng));
  }
  double at(double t) const {
    double s = 0;
    for (std::size_t i = 0; i < freq.size(); ++i) s += std::sin(2 * M_PI * freq[i] * t + phase[i]);
    return 0.3 * s / std::sqrt(static_cast<double>(freq.size()));
  }
};

void write_wav48(const fs::path& p, const Signal& sig, double secs) {
  const std::uint32_t rate = 48000;
  std::vector<std::int16_t> s;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(secs * rate); ++i) {
    auto v = static_cast<std::int16_t>(std::lround(sig.at(static_cast<double>(i) / rate) * 32767));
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

// The samples of a 16-bit mono WAV file, read by its chunks.
std::vector<double> read_wav16(const fs::path& p) {
  const std::string b = slurp(p);
  std::vector<double> out;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return out;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len = 0;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      const std::size_t end = std::min(b.size(), at + 8 + len);
      for (std::size_t i = at + 8; i + 1 < end; i += 2) {
        std::int16_t v = 0;
        std::memcpy(&v, b.data() + i, 2);
        out.push_back(v / 32768.0);
      }
      return out;
    }
    at += 8 + len + (len & 1);
  }
  return out;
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
       << "load-module module-null-sink sink_name=mic_feed sink_properties=device.description=Mic-Feed "
          "rate=48000 channels=2\n"
       << "load-module module-remap-source source_name=desk_mic master=mic_feed.monitor "
          "source_properties=device.description=Desk-Mic\n"
       << "set-default-sink meeting_out\n"
       << "set-default-source desk_mic\n";
    pa.close();
    env_ = {"PULSE_RUNTIME_PATH=" + (dir / "rt").string(), "PULSE_SERVER=unix:" + (dir / "native").string()};
    daemon_ = std::make_unique<bf::test::Background>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disable-shm=yes", "--use-pid-file=no", "-F", (dir / "default.pa").string(),
                                 "--log-target=stderr"},
        with({"HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "rt").string()}),
        (dir / "pulseaudio.log").string());
    up_ = bf::test::wait_until([&] { return bf::test::run_process({"/usr/bin/pactl", "info"}, env_).status == 0; }, 600);
  }
  bool up() const { return up_; }
  // The client environment with `more` added.
  std::vector<std::string> with(std::vector<std::string> more) const {
    more.insert(more.begin(), env_.begin(), env_.end());
    return more;
  }
  std::string log() const { return slurp(dir_ / "pulseaudio.log"); }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
  std::unique_ptr<bf::test::Background> daemon_;
  bool up_ = false;
};

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(slurp(p), nullptr, false); }

// Where `sig` begins in `got`, and how well it matches there. The first loud sample only
// comes near the start (the sound server may ramp a new stream in): the place is where a
// stretch one second into the signal lines up best.
struct Found {
  std::size_t onset = 0;
  double match = 0;
};

Found find_signal(const std::vector<double>& got, const Signal& sig) {
  Found f;
  std::size_t loud = 0;
  while (loud < got.size() && std::fabs(got[loud]) < 0.05) ++loud;
  std::vector<double> ref(8000);
  double e1 = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = sig.at(1.0 + static_cast<double>(i) / kRate), e1 += ref[i] * ref[i];
  const std::size_t from = loud > 3200 ? loud - 3200 : 0;
  for (std::size_t start = from; start <= loud + 3200 && start + 16000 + ref.size() <= got.size(); ++start) {
    double dot = 0, e2 = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const double y = got[start + 16000 + i];
      dot += ref[i] * y, e2 += y * y;
    }
    if (e2 <= 0) continue;
    if (const double c = dot / std::sqrt(e1 * e2); c > f.match) f.match = c, f.onset = start;
  }
  return f;
}

TEST(MeetingKill, AMeetingKilledMidRecordingIsRecoveredAtTheNextStartWithItsPage) {
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "Xvfb", "dbus-daemon"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is installed by scripts/setup";
  const fs::path dir = fs::temp_directory_path() / ("bf-meeting-kill-" + std::to_string(::getpid()));
  bf::test::remove_settled(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path data = dir / "data" / "com.brookfen.app";
  fs::create_directories(data);

  // A model that meetings accept, on disk under each meeting pack's name, so that whichever
  // the meeting picks loads and transcribes.
  {
    bf::models::ModelManagerOptions o;
    o.data_dir = dir / "scratch";
    o.settings = std::make_shared<bf::models::MemorySettings>();
    o.memory_bytes = std::optional<std::uint64_t>{};
    auto mm = bf::models::ModelManager::create(std::move(o));
    ASSERT_TRUE(mm) << mm.error().full();
    const auto tiny = bf::fixtures::make_tiny_parakeet();
    int placed = 0;
    for (const auto& m : mm->get_available_models()) {
      if (!m.meeting_capable || m.filename.empty()) continue;
      const fs::path to = data / "packs" / m.filename;
      fs::create_directories(to.parent_path());
      ASSERT_TRUE(tiny.write(to));
      ++placed;
    }
    ASSERT_GT(placed, 0);
  }
  std::ofstream(data / "settings_store.json") << R"({"settings": {
      "onboarding_completed": true, "scribe_enabled": true, "scribe_capture_loopback": true,
      "scribe_loopback_permission_requested": true, "scribe_suggest_on_meeting": false,
      "app_language": "en", "scribe_language": "en", "noise_reduction": true,
      "scribe_destination": ")" << (dir / "Meetings").string() << R"("}})";

  PrivatePulse pulse(dir / "pulse");
  ASSERT_TRUE(pulse.up()) << pulse.log();
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path bus = dir / "runtime" / "bus";
  bf::test::Background dbus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                            (dir / "dbus.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return fs::exists(bus); })) << slurp(dir / "dbus.out");
  const std::vector<std::string> env = pulse.with({"HOME=" + (dir / "home").string(),
                                                   "XDG_DATA_HOME=" + (dir / "data").string(),
                                                   "XDG_STATE_HOME=" + (dir / "state").string(),
                                                   "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                   "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                                   "DISPLAY=" + x.display(),
                                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string(),
                                                   "BF_PLATFORM=linux",
                                                   "BF_DISABLE_UPDATER=1",
                                                   "NO_AT_BRIDGE=1"});
  const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  const fs::path audio = data / "meeting-audio";

  const Signal far_sig(11), mic_sig(23);
  const double secs = 4.0;
  write_wav48(dir / "far.wav", far_sig, secs);
  write_wav48(dir / "mic.wav", mic_sig, secs);

  fs::path folder;
  {
    bf::test::Background app({kExe}, env, (dir / "app1.out").string());
    ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("Shortcuts initialized successfully") != std::string::npos; },
                                     600))
        << slurp(log);
    bf::test::XTestKeys keys(x.display());
    ASSERT_TRUE(keys.ok());
    keys.tap({"Control_L", "Alt_L", "m"});
    // Recording once both raw streams are on disk.
    ASSERT_TRUE(bf::test::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(audio, ec)) folder = e.path();
          return !folder.empty() && fs::file_size(folder / "mic.s16", ec) > 8000 && !ec &&
                 fs::file_size(folder / "loopback.s16", ec) > 8000 && !ec;
        },
        600))
        << slurp(log);
    bf::test::Background far({"/usr/bin/paplay", "--device=meeting_out", (dir / "far.wav").string()}, pulse.with({}),
                             (dir / "paplay-far.out").string());
    bf::test::Background mic({"/usr/bin/paplay", "--device=mic_feed", (dir / "mic.wav").string()}, pulse.with({}),
                             (dir / "paplay-mic.out").string());
    // paplay ends once its stream has drained into the sink, so both signals have played out.
    std::optional<int> far_done, mic_done;
    ASSERT_TRUE(bf::test::wait_until(
        [&] {
          if (!far_done) far_done = far.exited();
          if (!mic_done) mic_done = mic.exited();
          return far_done && mic_done;
        },
        600));
    ASSERT_EQ(*far_done, 0) << slurp(dir / "paplay-far.out");
    ASSERT_EQ(*mic_done, 0) << slurp(dir / "paplay-mic.out");
    ASSERT_FALSE(app.exited()) << slurp(log);
    EXPECT_EQ(app.stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_FALSE(folder.empty());
  const auto killed = read_json(folder / "session.json");
  ASSERT_TRUE(killed.is_object()) << slurp(folder / "session.json");
  EXPECT_EQ(killed.value("status", ""), "recording");

  // The next start recovers the meeting and writes its page.
  bf::test::Background again({kExe}, env, (dir / "app2.out").string());
  nlohmann::json state;
  ASSERT_TRUE(bf::test::wait_until(
      [&] {
        state = read_json(folder / "session.json");
        return state.is_object() && (state.value("status", "") == "recovered" || state.value("status", "") == "failed");
      },
      1200))
      << slurp(log);
  ASSERT_EQ(state.value("status", ""), "recovered") << state.dump() << "\n" << slurp(log);
  EXPECT_EQ(state.value("stop_reason", ""), "crash");
  ASSERT_TRUE(state["transcript"].is_string()) << state.dump();
  const std::string page = slurp(state["transcript"].get<std::string>());
  EXPECT_NE(page.find("kind: meeting-transcript"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(folder / "mic.s16"));
  EXPECT_FALSE(fs::exists(folder / "loopback.s16"));

  // Each stream holds its played signal; what is missing of its end is what the kill cost.
  // The microphone goes through noise reduction, which reshapes the tones: it matches less
  // closely, still far above what chance gives (about 0.01).
  struct Stream {
    const char* file;
    const Signal& sig;
    double match;
  } streams[] = {{"mic.wav", mic_sig, 0.5}, {"loopback.wav", far_sig, 0.9}};
  for (const auto& s : streams) {
    const auto got = read_wav16(folder / s.file);
    const Found f = find_signal(got, s.sig);
    ASSERT_GT(f.match, s.match) << s.file << ": the played signal is not in it (onset " << f.onset << " of " << got.size()
                            << ")";
    const double end_played = static_cast<double>(f.onset) / kRate + secs;
    const double end_kept = static_cast<double>(got.size()) / kRate;
    const double lost = std::max(0.0, end_played - end_kept);
    RecordProperty(std::string(s.file) + "_lost_s", std::to_string(lost));
    std::printf("%s: signal from %.3f s (match %.3f), recording ends at %.3f s, %.3f s of the signal lost\n", s.file,
                static_cast<double>(f.onset) / kRate, f.match, end_kept, lost);
    EXPECT_LE(lost, 1.0) << s.file;
  }
  EXPECT_EQ(again.stop(SIGTERM), 0);
  EXPECT_TRUE(bf::test::remove_settled(dir)) << dir;
}

}  // namespace
