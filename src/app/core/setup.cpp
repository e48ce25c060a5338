// The setup hook's windowed branch, the window and run events, and the small operations
// around the main window.
#include <fmt/ranges.h>

#include <system_error>
#include <thread>

#include "base/overlay_updates.hpp"
#include "updates/updates.hpp"
#include "app/core/windowed.hpp"
#include "audio/visualizer.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"
#include "managers/models/selection.hpp"
#include "app/headless_runs/adapters.hpp"
#include "app/core/delivery_wiring.hpp"
#include "scribe/meeting/controller.hpp"
#include "managers/transcription/native_engine.hpp"

namespace bf::app {

namespace shell = platform::shell;

namespace {
constexpr std::string_view kRecoveryTarget = "brook_fen_lib::scribe::recovery";
constexpr std::string_view kTrayNoticeText = "Brook Fen is still running: open it again from its icon in the tray.";

shell::ThemeChoice theme_choice(settings::Theme t) {
  switch (t) {
    case settings::Theme::light: return shell::ThemeChoice::light;
    case settings::Theme::dark: return shell::ThemeChoice::dark;
    case settings::Theme::system: break;
  }
  return shell::ThemeChoice::system;
}

std::uint8_t level_number(settings::LogLevel l) {
  // trace 5, debug 4, info 3, warn 2, error 1.
  return static_cast<std::uint8_t>(5 - static_cast<int>(l));
}
}  // namespace

shell::WindowSpec main_window_spec(const std::optional<fs::path>& portable_dir) {
  shell::WindowSpec s;
  s.label = std::string(kMainLabel);
  s.page = std::string("/");  // moved in: gcc 12 warns falsely (-Wrestrict) on assigning "/"
  s.title = std::string(ui::kProductName);
  s.size = {980, 680};
  s.min_size = shell::LogicalSize{760, 540};
  s.visible = false;
  if (portable_dir) s.data_dir = *portable_dir / "webview";
  return s;
}

// The size and maximised state the main window had when the app last ran, before it is
// first shown, fitted to the desktop as it is now.
void restore_main_window(CoreState& st) {
  if (!st.deps.data_dir) return;
  st.main_window_memory = std::make_shared<MainWindowMemory>(*st.deps.data_dir / kWindowStateFileName, st.clock);
  const auto saved = st.main_window_memory->state();
  const auto spec = main_window_spec(st.deps.portable_dir);
  if (saved.size) {
    auto monitors = st.shell->monitors();
    auto size = fit_main_window_size(*saved.size, spec.min_size.value_or(shell::LogicalSize{}),
                                     monitors ? *monitors : std::vector<shell::Monitor>{});
    if (auto r = st.shell->set_size(kMainLabel, size); !r)
      log::warn(kAppTarget, "Failed to restore the main window's size: {}", r.error().full());
  }
  if (saved.maximized)
    if (auto r = st.shell->set_maximized(kMainLabel, true); !r)
      log::warn(kAppTarget, "Failed to maximize the main window: {}", r.error().full());
}

// Closing the main window leaves the app running in the tray: said once, ever.
void tell_once_about_tray(CoreState& st) {
  auto memory = st.main_window_memory;
  if (!memory || !st.deps.notifier || memory->state().tray_notice_shown) return;
  // Only an icon the desktop shows is a way back to point at (asked last: it asks the bus).
  if (!st.shell->tray_shown()) return;
  if (auto r = st.deps.notifier->notify(ui::kProductName, kTrayNoticeText); !r) {
    log::warn(kAppTarget, "Failed to tell that the app is still running in the tray: {}", r.error().full());
    return;
  }
  (void)memory->take_tray_notice();
}

namespace {

// The collaborators a windowed start cannot do without; empty when all are given.
std::vector<std::string_view> missing_collaborators(const CoreState& st) {
  std::vector<std::string_view> missing;
  if (!st.shell) missing.push_back("the shell");
  if (!st.store) missing.push_back("the settings store");
  if (!st.deps.runner) missing.push_back("the runner (signals)");
  return missing;
}

// Before the core: the tray and the shortcuts take it, the monitor starts after the core.
void make_secure_input(CoreState& st) {
  if (st.secure_input) return;
  st.secure_input = std::make_shared<shortcut::SecureInputState>(st.deps.secure_input_probe, st.store, st.events,
                                                                 st.clock ? st.clock : Clock::system());
}

}  // namespace

void forward_log_to_pages(std::shared_ptr<shell::Shell> sh) {
  log::set_page_sink([sh = std::move(sh)](log::Level level, std::string_view target, std::string_view msg) {
    nlohmann::ordered_json j;
    j["level"] = static_cast<int>(level);
    j["target"] = std::string(target);
    j["message"] = std::string(msg);
    sh->emit("log", j);
  });
}

Result<void> setup_app(CoreState& st) {
  if (auto missing = missing_collaborators(st); !missing.empty())
    return fail(fmt::format("the start was not given {}", fmt::join(missing, ", ")));
  // 1. The main window, hidden until shown.
  if (auto r = st.shell->create_window(main_window_spec(st.deps.portable_dir)); !r) return r;
  restore_main_window(st);
  // 2-3. Settings and theme.
  auto s = st.store->settings_from_store();
  if (auto r = st.shell->set_theme(kMainLabel, theme_choice(s.theme)); !r)
    log::error(kAppTarget, "Failed to apply window theme: {}", r.error().full());
  // 4. Log switches; --debug is for this run only.
  if (st.cli.debug) {
    log::DEBUG_MODE_ON = true;
    log::LOG_LEVEL_FILTER = 5;
  } else {
    log::DEBUG_MODE_ON = s.debug_mode;
    log::LOG_LEVEL_FILTER = level_number(s.log_level);
  }
  // 5. The dictation coordinator; with it the desktop text goes to, the media players and the
  // secure-input state, which the core's parts take when they are made.
  start_dictation_coordinator(st);
  make_desktop(st, st.deps.linux_desktop);
  make_secure_input(st);
  // 6. The core.
  if (auto r = initialize_core(st); !r) return r;
  // 7. The secure-input monitor: another program holding the keyboard blocks the key listener.
  if (st.deps.start_threads) st.secure_input->start_monitor();
  // 8. The overlay switch.
  st.overlay_switch->set(s.overlay_style != settings::OverlayStyle::none);
  // 9. Compute devices, logged from a thread of their own.
  if (st.deps.start_threads) {
    if (!st.tasks.spawn("bf-devices", [](std::stop_token) { transcription::log_compute_devices(); }))
      return fail("failed to spawn thread: the compute-device log");
  }
  // 10. --no-tray hides the icon the core made.
  if (st.cli.no_tray) st.tray->set_visibility(false);
  // 11. The first show: hidden only with a tray to come back through, once onboarded. An icon
  // no host on the desktop shows (stock GNOME) is no way back, so it counts as none.
  bool hidden = s.show_tray_icon && !st.cli.no_tray && (s.start_hidden || st.cli.start_hidden) &&
                s.onboarding_completed && st.shell->tray_shown();
  if (!hidden) show_main_window(st);
  return {};
}

void on_main_window_event(CoreState& st, const shell::WindowEvent& e) {
  using K = shell::WindowEvent::Kind;
  if (e.kind == K::close_requested) {
    (void)st.shell->hide_window(e.label);
    // Only the main window's close moves the app into the tray: closing the fix box while
    // the main window is open must keep the taskbar entry.
    if (e.label != kMainLabel) return;
    if (st.store->settings_from_store().show_tray_icon && !st.cli.no_tray) {
      if (auto r = st.shell->set_activation_policy(shell::ActivationPolicy::accessory); !r)
        log::error(kAppTarget, "Failed to set activation policy: {}", r.error().full());
      tell_once_about_tray(st);
    }
    return;
  }
  if (e.kind == K::resized || e.kind == K::maximized_changed) {
    if (e.label != kMainLabel || !st.main_window_memory) return;
    if (e.kind == K::resized) st.main_window_memory->on_resized(e.size, e.maximized);
    else st.main_window_memory->on_maximized(e.maximized);
    return;
  }
  if (e.kind == K::quit_requested) {
    // The quit key does what the tray's Quit does.
    ui::handle_tray_menu_event(*st.shell, *st.store, tray_actions(st), "quit");
    return;
  }
  if (e.kind == K::moved) {
    on_aux_window_moved(st, e.label, {e.x, e.y});
    return;
  }
  if (e.kind == K::theme_changed) {
    if (e.label != kMainLabel) return;
    log::info(kAppTarget, "Theme changed to: {}", e.theme == shell::Theme::light ? "Light" : "Dark");
    if (st.tray) st.tray->request_sync();
  }
}

void show_main_window(CoreState& st) {
  auto& sh = *st.shell;
  if (!sh.has_window(kMainLabel)) {
    std::vector<std::string> quoted;
    for (auto& l : sh.window_labels()) quoted.push_back("\"" + l + "\"");
    log::error(kAppTarget, "Main window not found. Webview labels: [{}]", fmt::join(quoted, ", "));
    return;
  }
  if (auto r = sh.unminimize_window(kMainLabel); !r)
    log::error(kAppTarget, "Failed to unminimize webview window: {}", r.error().full());
  if (auto r = sh.show_window(kMainLabel); !r) log::error(kAppTarget, "Failed to show webview window: {}", r.error().full());
  if (auto r = sh.focus_window(kMainLabel); !r) log::error(kAppTarget, "Failed to focus webview window: {}", r.error().full());
  if (auto r = sh.set_activation_policy(shell::ActivationPolicy::regular); !r)
    log::error(kAppTarget, "Failed to set activation policy to Regular: {}", r.error().full());
}

void switch_model_from_tray(CoreState& st, const std::string& id) {
  if (st.models && st.transcription) {
    headless::ManagerLoadHost host(*st.transcription);
    if (auto r = models::select_model(*st.models, host, id); !r)
      log::error(kAppTarget, "Failed to switch model via tray: {}", r.error().full());
    else
      log::info(kAppTarget, "Model switched to {} via tray.", id);
  }
  if (st.tray) st.tray->request_sync();
}

void stop_meeting_on_exit(Clock& clock, std::function<MeetingStopOutcome()> stop) {
  const auto started = clock.now();
  auto [tx, rx] = make_channel<MeetingStopOutcome>();
  spawn_detached("bf-exit-meeting", [tx = std::move(tx), stop = std::move(stop)]() mutable { tx.send(stop()); });
  RecvStatus status;
  auto outcome = rx.recv_until(clock, started + kExitMeetingDeadline, &status);
  if (outcome && *outcome) {
    double secs = std::chrono::duration<double>(clock.now() - started).count();
    log::info(kRecoveryTarget,
              "scribe: meeting stopped on exit in {:.2f}s ({:.1f}s saved); its transcript is made at the next launch",
              secs, **outcome);
  } else if (outcome) {
    log::warn(kRecoveryTarget, "scribe: stopping the meeting on exit failed: {}; the next launch recovers its audio",
              outcome->error());
  } else {
    log::warn(kRecoveryTarget, "scribe: stopping the meeting on exit took over {}s; the next launch recovers its audio",
              kExitMeetingDeadline.count());
  }
}

void on_run_event(CoreState& st, const shell::RunEvent& e) {
  using K = shell::RunEvent::Kind;
  if (e.kind == K::reopen) {
    auto visible = st.shell->is_visible(kMainLabel);
    if (!visible || !*visible)
      if (st.tray) st.tray->recreate(st.cli.no_tray);
    show_main_window(st);
    return;
  }
  if (e.kind != K::exit) return;
  if (st.main_window_memory) st.main_window_memory->flush();
  if (st.tray) st.tray->stop_following();
  if (st.meetings)
    if (auto stop = scribe::take_running_meeting(st.meetings)) {
      log::info(kRecoveryTarget, "scribe: the app is closing during a meeting; stopping it");
      stop_meeting_on_exit(st.clock ? *st.clock : *Clock::system(), std::function<MeetingStopOutcome()>(*stop));
    }
  // A dictation still recording or being processed ends here, pasting nothing but keeping its
  // recording in the history, before its engine and its translator go.
  if (st.dictation) (void)st.dictation->stop_threads(kExitDictationDeadline);
  if (st.translator) st.translator->shut_down();
  if (st.transcription) st.transcription->unload_model();
  // A paste still settling gives the user's clipboard back now, and the clipboard this
  // process serves goes to the clipboard manager so it outlives the process.
  if (st.delivery) st.delivery->settle_now();
  if (st.desktop) st.desktop->hand_over_clipboard();
}

namespace {
class CoreTrayActions final : public ui::TrayActions {
 public:
  explicit CoreTrayActions(CoreState& st) : st_(st), dictation_(st.dictation) {}

  bool toggle_dictation() override {
    auto a = dictation_.lock();
    if (!a || !a->coordinator) return false;
    a->coordinator->send_input("transcribe", "tray", true, settings::ShortcutActivation::toggle,
                               Clock::duration::zero(), true);
    return true;
  }
  void cancel_current_operation() override {
    if (auto a = dictation_.lock()) dictation::cancel_current_operation(a);
  }
  void show_main_window() override { app::show_main_window(st_); }
  Result<std::optional<std::pair<std::string, std::optional<std::string>>>> latest_entry() override {
    if (!st_.history) return std::nullopt;
    auto e = st_.history->get_latest_entry();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::nullopt;
    return std::pair((*e)->transcription_text, (*e)->post_processed_text);
  }
  bool is_model_loaded() override { return st_.transcription && st_.transcription->has_ready_engine(); }
  void unload_model() override {
    if (st_.transcription) st_.transcription->unload_model();
  }
  void switch_model(const std::string& id) override { switch_model_from_tray(st_, id); }
  TaskGroup& tasks() override { return st_.tasks; }
  bool is_recording() override { return st_.recording && st_.recording->is_recording(); }
  bool update_checks_locked() override { return updates::update_checks_locked(); }
  void exit(int status) override { st_.shell->request_exit(status); }

 private:
  CoreState& st_;
  std::weak_ptr<dictation::DictationApp> dictation_;
};
}  // namespace

std::shared_ptr<ui::TrayActions> tray_actions(CoreState& st) { return std::make_shared<CoreTrayActions>(st); }

Result<void> apply_autostart_setting(shell::LoginItem* item, bool enabled) {
  using S = shell::LoginItemStatus;
  if (!item) {
    log::warn(kAutostartTarget, "Failed to apply autostart setting (enabled={}): no login item facility", enabled);
    return fail("this desktop has no login items", "login item");
  }
  S status = item->status();
  if (enabled) {
    if (status == S::enabled) return {};
    auto r = item->register_item();
    if (!r)
      log::warn(kAutostartTarget, "Failed to register login item: {}", r.error().full());
    else
      log::info(kAutostartTarget, "Registered login item via XDG autostart");
    return r;
  }
  if (status != S::enabled && status != S::requires_approval) return {};
  auto r = item->unregister_item();
  if (!r)
    log::warn(kAutostartTarget, "Failed to unregister login item: {}", r.error().full());
  else
    log::info(kAutostartTarget, "Unregistered login item via XDG autostart");
  return r;
}

nlohmann::ordered_json edition_info() {
  nlohmann::ordered_json j;
  j["edition"] = "direct";
  j["app_name"] = std::string(ui::kProductName);
  j["piper_voices"] = false;
  j["updater"] = true;
  j["ui_languages"] = {"en", "he", "zh", "es", "hi", "ar"};
  return j;
}

}  // namespace bf::app
