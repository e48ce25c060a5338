#include "app/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <thread>

#include "app/start/data_dir.hpp"
#include "app/start/headless.hpp"
#include "app/assets/web_assets.hpp"
#include "app/commands_wiring.hpp"
#include "app/core/windowed.hpp"
#include "platform/input/linux_input.hpp"
#include "platform/secure_input/probe.hpp"
#include "app/headless_runs/headless_runs.hpp"
#include "app/second_instance.hpp"
#include "app/signal_listener.hpp"
#include "history/history_manager.hpp"
#include "platform/audio/portaudio_host.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "scribe/meeting/speaker_digests.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/instance/instance.hpp"
#include "settings/store.hpp"

namespace bf::app {
namespace {

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

fs::path instance_socket_path() {
  auto runtime = process_env("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && !fs::is_directory(*runtime, ec)) runtime.reset();
  return platform::default_socket_path(runtime, ::geteuid());
}

// Through the core's own store, so a repair made by this first read is told like the others.
StartupSettings read_startup_settings(const Result<fs::path>& dir, const settings::SettingsStore& store) {
  if (!dir) {
    log::warn(kLogTarget, "settings not read: {}", dir.error().full());
    return {};
  }
  auto s = store.settings_from_store();
  return {s.show_tray_icon, s.start_hidden, s.onboarding_completed};
}

// The folder that holds "resources/" (the tray icons among them), searched upwards from the
// executable; the headless runs' own search (by the shipped models) otherwise.
fs::path find_app_resource_dir() {
  if (auto exe = current_executable()) {
    std::error_code ec;
    for (auto dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(dir / "resources" / "tray_idle.png", ec)) return dir;
      if (dir == dir.parent_path()) break;
    }
  }
  return headless::find_resource_dir();
}

// The platform: BF_PLATFORM=virtual|linux; without it linux when a display is there.
std::string_view pick_platform() {
  auto chosen = process_env("BF_PLATFORM");
  if (chosen && (*chosen == "virtual" || *chosen == "linux")) {
    log::info(kLogTarget, "platform: {} (BF_PLATFORM)", *chosen);
    return *chosen == "linux" ? "linux" : "virtual";
  }
  if (chosen) log::warn(kLogTarget, "BF_PLATFORM={} is neither virtual nor linux; ignored", *chosen);
  bool display = process_env("DISPLAY").has_value() || process_env("WAYLAND_DISPLAY").has_value();
  log::info(kLogTarget, "platform: {} ({})", display ? "linux" : "virtual",
            display ? "a display is there" : "no display");
  return display ? "linux" : "virtual";
}

// Until the command layer's dispatcher is wired in, the pages reach the edition record.
void answer_builtin_commands(const platform::shell::InvokeRequest& req, platform::shell::InvokeReply reply) {
  if (req.name == "app_edition") {
    reply(edition_info());
    return;
  }
  reply(std::unexpected("Command " + req.name + " not found"));
}

// The listener holds the core weakly: it ends with the process, never keeping the core alive.
bool start_signal_listener(std::weak_ptr<CoreState> weak, std::string* why) {
  return try_spawn_detached("bf-signals", [weak] {
    run_signal_listener([weak]() -> std::optional<SignalHandlers> {
      auto core = weak.lock();
      if (!core) return std::nullopt;
      SignalHandlers h;
      std::weak_ptr<CoreState> w = core;
      h.stop = [w](int sig) {
        log::info(kLogTarget, "stopping on signal {}", sig);
        if (auto c = w.lock(); c && c->shell) c->shell->request_exit(0);
      };
      h.send_input = coordinator_input(*core);
      return h;
    });
  }, why);
}

// The signals are the process's, not the core's: the runner registers them for it.
class WindowedRunner final : public Runner {
 public:
  explicit WindowedRunner(std::weak_ptr<CoreState> core) : core_(std::move(core)) {}
  Result<void> register_signals() override {
    if (auto r = catch_signals({SIGUSR1, SIGUSR2}); !r) return r;
    std::string why;
    if (!start_signal_listener(core_, &why)) return fail("failed to spawn thread: the signal listener: " + why);
    return {};
  }

 private:
  std::weak_ptr<CoreState> core_;
};

int run_windowed(const AppState& state) {

  auto core = std::make_shared<CoreState>();
  core->cli = state.cli;
  core->clock = Clock::system();

  // A later launch's words reach the running instance on the main thread.
  auto on_launch = [core](const platform::SecondLaunch& launch) {
    std::string words;
    for (const auto& w : launch.args) words += (words.empty() ? "" : " ") + log::value(w);
    log::info(kSignalLogTarget, "second launch in {}: {}", log::value(launch.cwd), words);
    auto sh = core->shell;
    if (!sh) return;
    auto args = launch.args;
    (void)sh->run_on_main([core, args] {
      auto hooks = second_launch_hooks(core);
      on_second_instance(*hooks, args);
    });
  };
  platform::InstanceOptions options;
  options.socket_path = instance_socket_path();
  auto acquired = platform::acquire_instance(options, on_launch,
                                             platform::SecondLaunch{platform::current_process_args(), working_folder()});
  if (!acquired) {
    log::error(kLogTarget, "single instance: {}", acquired.error().full());
    std::fprintf(stderr, "error: %s\n", acquired.error().full().c_str());
    return 1;
  }
  if (std::holds_alternative<platform::HandedOver>(*acquired)) return 0;

  const bool linux_shell = pick_platform() == "linux";
  if (linux_shell) {
    std::weak_ptr<CoreState> for_pages = core;
    auto gtk = platform::shell::make_gtk_shell([for_pages](std::string_view path) -> std::optional<platform::shell::PageAsset> {
      // History plays a recording through this scheme: the recordings folder's own files only.
      if (path.starts_with(history::kRecordingRequestPrefix)) {
        auto c = for_pages.lock();
        if (!c || !c->history) return std::nullopt;
        auto file = c->history->playable_recording(path);
        if (!file) return std::nullopt;
        std::ifstream in(*file, std::ios::binary);
        if (!in) return std::nullopt;
        auto owned = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(owned->data()), owned->size());
        return platform::shell::PageAsset{bytes, std::string(history::recording_mime_type(*file)), owned};
      }
      auto a = find_web_asset(path);
      if (!a) return std::nullopt;
      return platform::shell::PageAsset{a->bytes, std::string(mime_type_for(a->path)), nullptr};
    });
    if (!gtk) {
      log::error(kLogTarget, "the desktop shell cannot start: {}", gtk.error().full());
      std::fprintf(stderr, "error: the desktop shell cannot start: %s\n", gtk.error().full().c_str());
      return 1;
    }
    core->shell = *gtk;
  } else {
    core->shell = std::make_shared<platform::shell::VirtualShell>();
  }
  core->shell->set_unsupported_report([](std::string_view feature, std::string_view why) {
    log::info(platform::shell::kLogTarget, "{} is not supported here: {}", feature, why);
  });
  core->events->set_shell(core->shell);
  forward_log_to_pages(core->shell);

  CoreDeps& deps = core->deps;
  deps.data_dir = app_data_dir();
  if (deps.data_dir) {
    std::error_code ec;
    fs::create_directories(*deps.data_dir, ec);
  }
  deps.portable_dir = portable_data_dir();
  deps.resource_dir = find_app_resource_dir();
  deps.speaker_model_digests = scribe::built_speaker_model_digests();
  // The app's own key grabs and open menus are not another program holding the keyboard.
  if (linux_shell)
    deps.secure_input_probe = platform::secure_input::make_system_probe(
        [] { return platform::input::x11_holds_keyboard_grab() || platform::shell::gtk_menu_shown(); });
  if (linux_shell) {
    auto host = platform::audio::make_portaudio_host();
    if (host) deps.audio_host = *host;
    else log::error(kLogTarget, "audio devices unavailable: {}", host.error().full());
  }
  if (!deps.audio_host) {
    // The virtual desktop has one microphone (silent until something is fed to it) and one
    // output, so that a dictation can start and stop there.
    auto host = std::make_shared<platform::audio::VirtualAudioHost>();
    auto mic = host->add_input("Virtual Microphone", {1, 16000, std::nullopt, platform::audio::SampleFormat::F32});
    host->set_default_input(host->id_of(*mic));
    auto out = host->add_output("Virtual Speakers", {2, 48000, std::nullopt, platform::audio::SampleFormat::F32});
    host->set_default_output(host->id_of(*out));
    deps.audio_host = host;
  }
  if (linux_shell) {
    deps.system_audio_host = platform::system_audio::make_pulse_host();
  } else {
    // The virtual desktop's speakers: silent until a test plays something into them.
    auto sys = std::make_shared<platform::system_audio::VirtualSystemAudioHost>();
    sys->add_output("Virtual Speakers");
    deps.system_audio_host = sys;
  }
  deps.clock = core->clock;
  if (auto folder = platform::shell::XdgAutostart::default_folder()) {
    auto exe = current_executable();
    deps.login_item = std::make_shared<platform::shell::XdgAutostart>(*folder, "com.brookfen.app", "Brook Fen",
                                                                      exe.value_or(fs::path()));
  }
  if (linux_shell) deps.notifier = platform::shell::make_session_bus_notifier(std::string(ui::kProductName));
  deps.register_families = true;
  CoreState* raw = core.get();
  deps.runner = std::make_shared<WindowedRunner>(core);
  deps.linux_desktop = linux_shell;
  if (deps.data_dir)
    core->store = std::make_shared<settings::SettingsStore>(
        *deps.data_dir, platform::open_credential_store(std::string(settings::kCredentialService),
                                                        *deps.data_dir / settings::kCredentialFileName));
  else
    core->store = std::make_shared<settings::SettingsStore>(fs::temp_directory_path() / "brook-fen-no-data");

  if (wants_accessory_policy(state.cli, read_startup_settings(deps.data_dir, *core->store))) {
    log::info(kLogTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
    (void)core->shell->set_activation_policy(platform::shell::ActivationPolicy::accessory);
  }
  core->shell->set_window_event_handler([raw](const platform::shell::WindowEvent& e) { on_main_window_event(*raw, e); });
  core->shell->set_invoke_handler(answer_builtin_commands);

  int status = core->shell->run([raw](const platform::shell::RunEvent& e) {
    if (e.kind == platform::shell::RunEvent::Kind::ready) {
      if (auto r = start_windowed(*raw); !r) {
        log::error(kLogTarget, "Failed to setup app: {}", r.error().full());
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().full().c_str());
        raw->shell->request_exit(1);
        return;
      }
      log::info(kLogTarget, "windowed start complete on the {} shell", raw->shell->kind());
      return;
    }
    on_run_event(*raw, e);
  });
  log::info(kLogTarget, "the event loop ended (status {})", status);
  if (raw->transcription) raw->transcription->shutdown();
  acquired->emplace<platform::HandedOver>();  // removes the instance socket
  log::close_file();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached start-up threads may still hold managers; the process ends without running
  // static destructors under them.
  std::_Exit(status);
}

}  // namespace

int run(cli::CliArgs args) {
  // SIGINT and SIGTERM end a windowed run through the signal listener; SIGUSR1 and SIGUSR2
  // keep their default action until the core registers them. Libraries start threads of
  // their own before main (the web engine does), so signals cannot be kept blocked and
  // waited for: the handler only marks them and wakes the listener.
  if (!is_headless(args))
    if (auto r = open_signal_channel(); !r || !catch_signals({SIGINT, SIGTERM}))
      std::fprintf(stderr, "warning: SIGINT and SIGTERM cannot be caught: %s\n", r ? "sigaction failed" : r.error().full().c_str());
  return start(std::move(args), run_windowed);
}

}  // namespace bf::app
