// A desktop for the real brook-fen binary: a private X server with openbox managing it, a
// session bus of its own, a private PulseAudio whose default source is the monitor of a sink
// the test plays clips into (the virtual microphone), the data folder with the tiny parakeet
// model and the settings, and another program's GTK text window to dictate into.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/subprocess.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/remove_at_exit.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "fixtures/xvfb.hpp"
#include "settings/app_settings.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace bf::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline const bf::fixtures::TinyParakeet& tiny_model() {
  static const auto t = bf::fixtures::make_tiny_parakeet();
  return t;
}

// The settings every run here starts from: onboarded, the tiny model chosen, no start-up
// sound (it would play into nothing the test listens to, but costs time) and no voice
// detector (the synthetic clip is no speech to it).
inline settings::AppSettings desktop_settings() {
  auto s = settings::get_default_settings();
  s.onboarding_completed = true;
  s.selected_model = "tiny-parakeet";
  s.audio_feedback = false;
  s.vad_enabled = false;
  s.auto_fix_transcripts = false;
  s.update_checks_enabled = false;
  return s;
}

class X11Desktop {
 public:
  explicit X11Desktop(const std::string& name)
      : dir_(fs::temp_directory_path() / ("bf-desk-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    for (auto sub : {"runtime", "home", "pulse", "data/com.brookfen.app/packs"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    if (x_.display().empty() || bus_.address().empty()) return;
    // The window manager: openbox with its stock configuration (it holds a few ctrl+alt keys
    // of its own, as a desktop does).
    wm_ = std::make_unique<Background>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                       std::vector<std::string>{"DISPLAY=" + x_.display(), "HOME=" + (dir_ / "home").string(),
                                                                "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
                                       (dir_ / "openbox.out").string());
    if (!wait_until([&] {
          return capture_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, x_.display()).find("window id") !=
                 std::string::npos;
        }, 600))
      return;
    if (!start_pulse()) return;
    env_ = {"HOME=" + (dir_ / "home").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
            "DISPLAY=" + x_.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
            "PULSE_SERVER=" + pulse_server(),
            "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(),
            "BF_PLATFORM=linux",
            "NO_AT_BRIDGE=1"};
    up_ = true;
  }
  ~X11Desktop() {
    app_.reset();
    window_.reset();
    pulse_.reset();
    wm_.reset();
    // The helpers of an app that was killed (its web view's processes, the services it
    // started) may still write here for a moment: the removal waits for them, and never
    // throws out of the destructor.
    if (!remove_settled(dir_)) remove_at_exit(dir_);
  }
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Every service came up; `why()` says what did not.
  bool up() const { return up_; }
  std::string why() const {
    return "openbox: " + slurp(dir_ / "openbox.out") + "\npulseaudio: " + slurp(dir_ / "pulseaudio.out");
  }
  const std::string& display() const { return x_.display(); }
  const Xvfb& x() const { return x_; }
  const fs::path& dir() const { return dir_; }
  const std::string& bus_address() const { return bus_.address(); }
  // The app's environment (and pactl's, paplay's).
  const std::vector<std::string>& env() const { return env_; }
  // One "NAME=value" of the app's environment, set or replaced before it starts.
  void set_env(const std::string& entry) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name); });
    env_.push_back(entry);
  }
  // The app starts with its accessibility bridge on, so that AT-SPI sees its windows.
  void allow_accessibility() {
    for (auto& e : env_)
      if (e == "NO_AT_BRIDGE=1") e = "NO_AT_BRIDGE=0";
  }

  // The data folder as the app finds it on its first start.
  void install(const settings::AppSettings& s) {
    const fs::path data = dir_ / "data" / "com.brookfen.app";
    ASSERT_TRUE(tiny_model().write(data / "packs" / "tiny-parakeet.gguf"));
    nlohmann::json file = {{"settings", s.to_value()}};
    std::ofstream(data / "settings_store.json") << file.dump();
  }

  // Starts the binary and waits for its shortcuts to be held; false when it never got there.
  bool start_app() {
    ended_.reset();
    app_ = std::make_unique<Background>(std::vector<std::string>{BF_BINARY_DIR "/bin/brook-fen"}, env_,
                                        (dir_ / "app.out").string());
    // Until both lines are there, or the binary has ended.
    auto reached = [&](const char* line) {
      return wait_until([&] { return log().find(line) != std::string::npos || ended(); }, 600) && !ended();
    };
    // The main window shows at start when no tray host runs: let it map before the text
    // window comes, so that it does not take the focus back afterwards.
    return reached("Shortcuts initialized successfully") && reached("windowed start complete");
  }
  Background& app() { return *app_; }
  // The binary ended by itself (it is reaped then).
  bool ended() {
    if (!ended_) ended_ = app_->exited();
    return ended_.has_value();
  }
  std::string log() const { return slurp(dir_ / "state" / "com.brookfen.app" / "logs" / "brook-fen.log"); }
  std::string app_output() const { return slurp(dir_ / "app.out"); }

  // Another program's text window, focused and active; its text is `typed()`.
  bool open_text_window() {
    window_ = std::make_unique<TextWindow>(x_.display(), bus_.address(), dir_ / "view.txt", "the user's clipboard");
    if (!wait_until([&] { return window_->ready(); }, 600)) return false;
    return wait_until([&] { return text_window_active(); }, 600);
  }
  // The window manager holds the text window as the active one.
  bool text_window_active() const {
    auto id = x_.window_id("Delivery target");
    if (!id) return false;
    auto active = capture_output({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, x_.display());
    return active.find(std::to_string(std::stoul(*id, nullptr, 16))) != std::string::npos ||
           active.find(*id) != std::string::npos;
  }
  std::string typed() const { return slurp(dir_ / "view.txt"); }

  // Plays a 16 kHz mono clip into the virtual microphone; returns when it has been played.
  bool play(const std::vector<std::int16_t>& pcm16) {
    const fs::path wav = dir_ / "clip.wav";
    bf::fixtures::write_wav(wav, pcm16);
    return run_process({"/usr/bin/paplay", "--device=mic_feed", wav.string()}, env_).status == 0;
  }

  // One push-to-talk dictation of the tiny model's words, with quiet around them as a person
  // leaves it: `hold(true)` presses the shortcut, the clip plays once the microphone is open,
  // `hold(false)` lets go.
  ::testing::AssertionResult dictate_held(const std::function<void(bool)>& hold) {
    const auto streams = [&] {
      const std::string text = log();
      std::size_t n = 0;
      for (auto at = text.find(kStreamOpened); at != std::string::npos; at = text.find(kStreamOpened, at + 1)) ++n;
      return n;
    };
    const std::size_t before = streams();
    hold(true);
    if (!wait_until([&] { return streams() > before; }, 600)) {
      hold(false);
      return ::testing::AssertionFailure() << "the microphone never opened\n" << log();
    }
    const bool played = play(spoken_clip());
    hold(false);
    if (!played) return ::testing::AssertionFailure() << "the clip did not play";
    return ::testing::AssertionSuccess();
  }
  static constexpr const char* kStreamOpened = "Microphone stream initialized";
  // The tiny model's words with 0.3 s of quiet on each side.
  static std::vector<std::int16_t> spoken_clip() {
    std::vector<std::int16_t> clip(4800, 0);
    const auto& words = tiny_model().pcm16;
    clip.insert(clip.end(), words.begin(), words.end());
    clip.insert(clip.end(), 4800, 0);
    return clip;
  }

  // Starts playing a clip into the virtual microphone and returns the player once the sink
  // has taken its stream (nothing when it never did); the clip plays on by itself.
  std::unique_ptr<Background> start_playing(const std::vector<std::int16_t>& pcm16) {
    const fs::path wav = dir_ / "clip.wav";
    bf::fixtures::write_wav(wav, pcm16);
    auto player = std::make_unique<Background>(std::vector<std::string>{"/usr/bin/paplay", "--device=mic_feed", wav.string()},
                                               env_, (dir_ / "paplay.out").string());
    if (!wait_until([&] { return !run_process({"/usr/bin/pactl", "list", "short", "sink-inputs"}, env_).out.empty(); }, 600))
      return nullptr;
    return player;
  }

  // SIGTERM, then the exit status if the binary ended within `deadline`.
  std::optional<int> terminate(std::chrono::seconds deadline) {
    if (ended()) return ended_;
    ::kill(app_->pid(), SIGTERM);
    std::optional<int> status;
    wait_until([&] { return (status = app_->exited()).has_value(); }, int(deadline.count() * 10));
    return status;
  }

 private:
  std::string pulse_server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }
  bool start_pulse() {
    // Two null sinks: the speakers (the default sink, which the app may mute while it
    // records) and the microphone's feed, whose monitor is the default source.
    std::ofstream pa(dir_ / "pulse" / "default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "pulse" / "native").string() << "\n"
       << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
       << "load-module module-null-sink sink_name=mic_feed rate=16000 channels=1\n"
       << "set-default-sink speakers\n"
       << "set-default-source mic_feed.monitor\n";
    pa.close();
    const std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "pulse").string(),
                                          "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(),
                                          "PULSE_SERVER=" + pulse_server()};
    pulse_ = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disable-shm=yes", "--use-pid-file=no", "-F", (dir_ / "pulse" / "default.pa").string(),
                                 "--log-target=stderr"},
        env, (dir_ / "pulseaudio.out").string());
    return wait_until([&] { return run_process({"/usr/bin/pactl", "info"}, env).status == 0; }, 600);
  }

  // First: the X server outlives every client of it.
  Xvfb x_;
  DbusSession bus_;
  fs::path dir_;
  std::unique_ptr<Background> wm_, pulse_, app_;
  std::unique_ptr<TextWindow> window_;
  std::vector<std::string> env_;
  std::optional<int> ended_;
  bool up_ = false;
};

}  // namespace bf::test
