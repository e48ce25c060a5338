#include "app/start/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/start/data_dir.hpp"
#include "app/start/headless.hpp"
#include "base/log.hpp"
#include "managers/models/engine_names.hpp"

namespace bf::app {
namespace {

// Start-up cannot go on: the message on stderr and the status of an aborted start.
int stop_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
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
int start(cli::CliArgs args, const WindowedRun& windowed) {
  if (auto r = apply_metal_residency(); !r) return stop_startup(r.error().full());
  portable_data_dir();
  // Before the first record: no log line, file or page names an engine.
  models::install_engine_name_mask();
  log::set_console_filter(log::Filter::from_env(std::getenv("BF_LOG")));

  AppState state;
  if (auto r = register_typed_events(state.events); !r) return stop_startup(r.error().full());
  state.headless = is_headless(args);
  if (!state.headless && !windowed) return stop_startup("error: this program makes no windows");

  log::set_console_stderr(state.headless);
  auto log_dir = app_log_dir();
  std::error_code ec;
  if (log_dir) std::filesystem::create_directories(*log_dir, ec);
  if (log_dir && !ec) log::open_file(*log_dir);
  state.cli = std::move(args);

  log::info(kLogTarget, "Brook Fen starting ({} run)", state.headless ? "headless" : "windowed");
  log::debug(cli::kLogTarget, "command line: {}", describe(state.cli));
  if (!log_dir) log::warn(kLogTarget, "no log file: {}", log_dir.error().full());
  else if (ec) log::warn(kLogTarget, "no log file: cannot create {}: {}", log_dir->string(), ec.message());

  if (state.headless) return run_headless(state.cli);
  return windowed(state);
}

}  // namespace bf::app
