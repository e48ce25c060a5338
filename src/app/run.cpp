#include "app/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/data_dir.hpp"
#include "app/headless.hpp"
#include "app/second_instance.hpp"
#include "base/log.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/instance/instance.hpp"
#include "settings/store.hpp"

namespace bf::app {
namespace {

// Start-up cannot go on: the message on stderr and the status of an aborted start.
int stop_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
}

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

StartupSettings read_startup_settings() {
  auto dir = app_data_dir();
  if (!dir) {
    log::warn(kLogTarget, "settings not read: {}", dir.error().full());
    return {};
  }
  settings::SettingsStore store(*dir, platform::open_credential_store(std::string(settings::kCredentialService),
                                                                      *dir / settings::kCredentialFileName));
  auto s = store.settings_from_store();
  return {s.show_tray_icon, s.start_hidden, s.onboarding_completed};
}

// The windowed shell: until the windows exist, the instance serves later launches and
// waits for SIGINT or SIGTERM.
int run_windowed(const AppState& state) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SecondLaunchHooks hooks;  // no coordinator, tray or window exists yet
  hooks.show_main_window = [] { log::info(kLogTarget, "the main window is not built yet"); };
  platform::InstanceOptions options;
  options.socket_path = instance_socket_path();
  auto acquired = platform::acquire_instance(
      options,
      [hooks](const platform::SecondLaunch& launch) {
        std::string words;
        for (const auto& w : launch.args) words += (words.empty() ? "" : " ") + log::value(w);
        log::info(kSignalLogTarget, "second launch in {}: {}", log::value(launch.cwd), words);
        on_second_instance(hooks, launch.args);
      },
      platform::SecondLaunch{platform::current_process_args(), working_folder()});
  if (!acquired) {
    log::error(kLogTarget, "single instance: {}", acquired.error().full());
    std::fprintf(stderr, "error: %s\n", acquired.error().full().c_str());
    return 1;
  }
  if (std::holds_alternative<platform::HandedOver>(*acquired)) return 0;

  if (wants_accessory_policy(state.cli, read_startup_settings())) {
    // The activation policy itself is set by the windowed shell once it exists.
    log::info(kLogTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
  }
  log::info(kLogTarget, "the windowed shell is not built yet; serving later launches until SIGINT or SIGTERM");
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log::info(kLogTarget, "stopping on signal {}", sig);
  return 0;
}

}  // namespace

std::string describe(const cli::CliArgs& a) {
  std::string out;
  auto add = [&](bool present, const char* name) {
    if (!present) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(a.start_hidden, "--start-hidden");
  add(a.no_tray, "--no-tray");
  add(a.toggle_transcription, "--toggle-transcription");
  add(a.toggle_post_process, "--toggle-post-process");
  add(a.cancel, "--cancel");
  add(a.debug, "--debug");
  add(a.transcribe_file.has_value(), "--transcribe-file");
  add(a.model.has_value(), "--model");
  add(a.language.has_value(), "--language");
  add(a.select.has_value(), "--select");
  add(a.alt_language.has_value(), "--alt-language");
  add(a.alt_file.has_value(), "--alt-file");
  add(a.device_index.has_value(), "--device-index");
  add(a.list_devices, "--list-devices");
  add(a.list_models, "--list-models");
  add(a.translator.has_value(), "--translator");
  add(a.text.has_value(), "--text");
  add(a.to.has_value(), "--to");
  add(a.dictate, "--dictate");
  add(a.alt, "--alt");
  add(a.auto_fix, "--auto-fix");
  add(a.denoise, "--denoise");
  add(a.mic_chain, "--mic-chain");
  add(a.repeat.has_value(), "--repeat");
  add(a.json, "--json");
  return out.empty() ? "(no options)" : out;
}

// Of the framework facilities only logging and the single instance exist so far; dialogs,
// panels, updater, permissions, clipboard, opener, settings store, shortcuts and the login
// item arrive with the windowed shell, as do the page log sink and the event loop.
int run(cli::CliArgs args) {
  if (auto r = apply_metal_residency(); !r) return stop_startup(r.error().full());
  portable_data_dir();
  log::set_console_filter(log::Filter::from_env(std::getenv("BF_LOG")));

  AppState state;
  if (auto r = register_typed_events(state.events); !r) return stop_startup(r.error().full());
  state.headless = is_headless(args);

  log::set_console_stderr(state.headless);
  auto log_dir = app_log_dir();
  std::error_code ec;
  if (log_dir) fs::create_directories(*log_dir, ec);
  if (log_dir && !ec) log::open_file(*log_dir);
  state.cli = std::move(args);

  log::info(kLogTarget, "Brook Fen starting ({} run)", state.headless ? "headless" : "windowed");
  log::debug(cli::kLogTarget, "command line: {}", describe(state.cli));
  if (!log_dir) log::warn(kLogTarget, "no log file: {}", log_dir.error().full());
  else if (ec) log::warn(kLogTarget, "no log file: cannot create {}: {}", log_dir->string(), ec.message());

  if (state.headless) return run_headless(state.cli);
  return run_windowed(state);
}

}  // namespace bf::app
