// The core initialisation of a windowed run, in its fixed order. The four managers come
// first and are required; what follows is optional unless its step says otherwise. Every
// part the dictation reaches is made here, after the parts it takes, before it is wired.
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <thread>

#include "app/core/windowed.hpp"
#include "app/core/meetings_wiring.hpp"
#include "app/core/read_wiring.hpp"
#include "app/core/delivery_wiring.hpp"
#include "app/core/fixbox_wiring.hpp"
#include "app/engine_port/engine_port.hpp"
#include "updates/updates.hpp"
#include "app/headless_runs/adapters.hpp"
#include "audio/feedback.hpp"
#include "audio/recorder.hpp"
#include "audio/settings_bridge.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/actions.hpp"
#include "dictation/coordinator.hpp"
#include "engine/native/families/families.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/native_engine.hpp"
#include "text/autofix.hpp"
#include "text/keep.hpp"

namespace bf::app {

namespace shell = platform::shell;

void AppEvents::set_shell(std::shared_ptr<shell::Shell> sh) {
  std::lock_guard g(mu_);
  shell_ = std::move(sh);
}

void AppEvents::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::shared_ptr<shell::Shell> sh;
  std::vector<std::function<void(const nlohmann::ordered_json&)>> listeners;
  {
    std::lock_guard g(mu_);
    sh = shell_;
    auto [a, b] = listeners_.equal_range(name);
    for (auto it = a; it != b; ++it) listeners.push_back(it->second);
  }
  if (sh) sh->emit(name, payload);
  for (auto& l : listeners) l(payload);
}

void AppEvents::listen(std::string name, std::function<void(const nlohmann::ordered_json&)> listener) {
  std::lock_guard g(mu_);
  listeners_.emplace(std::move(name), std::move(listener));
}

namespace {

constexpr std::string_view kCoreTarget = "brook_fen_lib::core";

void step(int n, std::string_view what) { log::debug(kCoreTarget, "core initialisation step {}: {}", n, what); }
// A part made within a step (not a step of its own).
void part(std::string_view what) { log::debug(kCoreTarget, "core initialisation: {}", what); }

// What the transcription manager asks of the app. The recorder and the learned fixes are
// made after the manager, so they are handed in when they exist; until then the app neither
// records nor has fixes.
class CoreTranscriptionHooks final : public transcription::AppHooks {
 public:
  explicit CoreTranscriptionHooks(std::shared_ptr<platform::shell::Shell> shell) : shell_(std::move(shell)) {}
  void set_recording(audio::AudioRecordingManager rec) {
    std::lock_guard g(mu_);
    recording_ = std::move(rec);
  }
  void set_learned_fixes(std::shared_ptr<text::vocab::VocabState> fixes) {
    std::lock_guard g(mu_);
    fixes_ = std::move(fixes);
  }
  bool is_recording() override {
    std::optional<audio::AudioRecordingManager> rec;
    {
      std::lock_guard g(mu_);
      rec = recording_;
    }
    return rec && rec->is_recording();
  }
  const text::vocab::VocabState* learned_fixes() override {
    std::lock_guard g(mu_);
    return fixes_.get();
  }
  void post_to_main_thread(std::function<void()> task) override {
    // The loop takes no work once it has ended; the task then runs here.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    if (!shell_ || !shell_->run_on_main([shared] { (*shared)(); })) (*shared)();
  }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
  std::mutex mu_;
  std::optional<audio::AudioRecordingManager> recording_;
  std::shared_ptr<text::vocab::VocabState> fixes_;
};

class ShellWindowEvents final : public transcription::WindowEvents {
 public:
  explicit ShellWindowEvents(std::shared_ptr<platform::shell::Shell> shell) : shell_(std::move(shell)) {}
  void emit_to_window(std::string_view window, std::string_view name, const nlohmann::ordered_json& payload) override {
    shell_->emit_to(window, name, payload);
  }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
};

// Reads the audio settings as stored, except that the always-on stream can be held back
// for the start.
class StartupAudioSettings final : public audio::SettingsAccess {
 public:
  explicit StartupAudioSettings(std::shared_ptr<const settings::SettingsStore> store) : inner_(std::move(store)) {}
  audio::AudioSettings read() override {
    auto s = inner_.read();
    if (hold_back_always_on.load()) s.always_on_microphone = false;
    return s;
  }
  Result<bool> clear_selected_microphone_if(const std::string& stale) override {
    return inner_.clear_selected_microphone_if(stale);
  }
  std::atomic<bool> hold_back_always_on{false};

 private:
  audio::StoreSettingsAccess inner_;
};

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string history_notice(const history::Recovery& r) {
  std::string text = fmt::format("Your history could not be read, so the file was set aside as {} and {} recovered.",
                                 r.kept.string(), count_of(r.copied, "transcript was", "transcripts were"));
  if (r.lost > 0) text += fmt::format(" {} could not be recovered.", count_of(r.lost, "transcript", "transcripts"));
  return text;
}

std::string usage_notice(const history::Recovery& r) {
  return fmt::format("The usage statistics could not be read, so the file was set aside as {} and {} recovered.",
                     r.kept.string(), count_of(r.copied, "record was", "records were"));
}

std::string settings_notice(const settings::SettingsRepair& r) {
  if (r.fields_kept)
    return fmt::format(
        "Your settings file could not be read, so it was set aside as {}. The settings that could be read are "
        "kept; the others are back at their defaults.",
        r.kept.string());
  return fmt::format(
      "Your settings file could not be read, so it was set aside as {} and every setting is back at its default.",
      r.kept.string());
}

Result<fs::path> need_data_dir(const CoreState& st) {
  if (!st.deps.data_dir) return std::unexpected(st.deps.data_dir.error());
  return *st.deps.data_dir;
}

std::optional<fs::path> webview_dir(const CoreState& st) {
  if (!st.deps.portable_dir) return std::nullopt;
  return *st.deps.portable_dir / "webview";
}

}  // namespace

namespace {

// Refills an empty side (learned fixes, custom words) from the keep folder, or copies the
// app's lists there; an earlier build's folder is read first, once. Nothing here is fatal.
void restore_keep_folder(CoreState& st) {
  auto keep = text::keep::keep_dir(st.deps.portable_dir);
  if (!st.deps.portable_dir) text::keep::adopt_legacy_folder(text::keep::legacy_keep_dir(), keep);
  auto words = st.store->settings_from_store().custom_words;
  auto out = text::keep::restore(keep, st.deps.data_dir, words, *st.clock);
  if (!out.words_to_store) return;
  auto stored = st.store->update_settings([&](settings::AppSettings& s) { s.custom_words = *out.words_to_store; });
  if (!stored) log::warn(text::keep::kLogTarget, "keep: start-up check failed: {}", stored.error().full());
}

class TrayModels final : public ui::TrayModelCatalog {
 public:
  explicit TrayModels(models::ModelManager models) : models_(std::move(models)) {}
  std::vector<ui::TrayModelSource> available_models() override {
    std::vector<ui::TrayModelSource> out;
    for (auto& m : models_.get_available_models()) out.push_back({m.id, m.name, m.is_downloaded});
    return out;
  }

 private:
  models::ModelManager models_;
};

class TrayEngine final : public ui::TrayEngineState {
 public:
  explicit TrayEngine(transcription::TranscriptionManager tm) : tm_(std::move(tm)) {}
  bool is_model_loaded() override { return tm_.has_ready_engine(); }

 private:
  transcription::TranscriptionManager tm_;
};

class TraySecureInputWarning final : public ui::TraySecureInput {
 public:
  // Weak: the monitor's ports hold the tray.
  explicit TraySecureInputWarning(std::weak_ptr<shortcut::SecureInputState> si) : si_(std::move(si)) {}
  bool secure_input_warning() override {
    auto si = si_.lock();
    return si && si->tray_warning();
  }

 private:
  std::weak_ptr<shortcut::SecureInputState> si_;
};

class TrayUpdates final : public ui::TrayUpdateLock {
 public:
  bool update_checks_locked() override { return updates::update_checks_locked(); }
};

// The recorder holds the watcher for the whole process; the dictation may be gone by then.
class DictationAutoStop final : public audio::AutoStopWatcher {
 public:
  explicit DictationAutoStop(std::weak_ptr<dictation::DictationApp> app) : app_(std::move(app)) {}
  void watch(audio::AudioRecordingManager m, std::uint64_t session, std::uint64_t start_ms, std::uint32_t secs) override {
    if (auto app = app_.lock()) dictation::auto_stop_watcher(app, std::move(m), session, start_ms, secs);
  }

 private:
  std::weak_ptr<dictation::DictationApp> app_;
};

ui::TrayServices tray_services(const CoreState& st) {
  ui::TrayServices services;
  services.models = std::make_shared<TrayModels>(*st.models);
  services.engine = std::make_shared<TrayEngine>(*st.transcription);
  if (st.secure_input) services.secure_input = std::make_shared<TraySecureInputWarning>(st.secure_input);
  services.updates = std::make_shared<TrayUpdates>();
  return services;
}

}  // namespace

std::vector<std::string> take_recovery_notices(CoreState& st) {
  auto out = st.recovery_notices->take();
  if (st.store)
    for (const auto& r : st.store->take_repairs()) out.push_back(settings_notice(r));
  return out;
}

Result<void> initialize_core(CoreState& st) {
  auto dir = need_data_dir(st);
  auto store = std::const_pointer_cast<const settings::SettingsStore>(st.store);

  // 1. Model manager.
  step(1, "model manager");
  if (!dir) return fail(dir.error().context("Failed to initialize model manager"));
  models::ModelManagerOptions mo;
  mo.data_dir = *dir;
  mo.settings = std::make_shared<models::StoreSettingsAccess>(store);
  mo.events = st.events;
  mo.clock = st.clock;
  mo.rules = headless::pack_rules();
  if (st.deps.hub_base_url) mo.hub_base_url = *st.deps.hub_base_url;
  if (st.deps.catalog) mo.catalog = st.deps.catalog;
  auto mm = models::ModelManager::create(std::move(mo));
  if (!mm) return fail(mm.error().context("Failed to initialize model manager"));

  // 2. Transcription manager.
  step(2, "transcription manager");
  auto hooks = std::make_shared<CoreTranscriptionHooks>(st.shell);
  transcription::ManagerOptions to;
  to.settings = std::make_shared<headless::StoreSettingsPort>(store);
  to.registry = std::make_shared<headless::ModelManagerRegistry>(*mm);
  to.events = st.events;
  to.clock = st.clock;
  to.overlay = st.overlay_switch;
  to.data_dir = *dir;
  to.hooks = hooks;
  to.windows = std::make_shared<ShellWindowEvents>(st.shell);
  auto tm = transcription::TranscriptionManager::create(std::move(to));

  // 3. Settings, and the microphone's noise switch.
  step(3, "settings");
  auto s = st.store->settings_from_store();
  audio::noise_reduction_switch()->store(s.noise_reduction);

  // 4. Recording manager. A missing microphone must not keep the app from starting: the
  // always-on stream is then left closed and opened on demand.
  step(4, "recording manager");
  auto audio_settings = std::make_shared<StartupAudioSettings>(store);
  audio::ManagerContext ctx;
  ctx.host = st.deps.audio_host;
  ctx.clock = st.clock;
  ctx.settings = audio_settings;
  ctx.events = st.events;
  ctx.overlay = st.overlay_switch;
  ctx.resource_dir = st.deps.resource_dir;
  ctx.data_dir = *dir;
  // Beside the recordings, which the history makes below: a journal is only made at a start.
  ctx.journal_dir = *dir / "recordings";
  ctx.mute = std::make_shared<platform::audio::PactlMuteTool>();
  ctx.lid = std::make_shared<platform::audio::AcpiLidSensor>();
  // The start and stop sounds, and the settings' test sound, on the same sound server.
  ctx.feedback = std::make_shared<audio::FeedbackSounds>(st.deps.audio_host, st.clock);
  // The recorder's kept blocks reach the live preview through the transcription manager's feed.
  ctx.live_feed = std::make_shared<audio::StreamFeed>([tm](std::span<const float> block) mutable {
    tm.stream_feed().push(block);
  });
  if (!st.dictation) st.dictation = std::make_shared<dictation::DictationApp>();
  ctx.auto_stop = std::make_shared<DictationAutoStop>(st.dictation);
  auto rm = audio::AudioRecordingManager::create(ctx);
  if (!rm && s.always_on_microphone) {
    log::error(kCoreTarget, "Failed to open the always-on microphone: {}; it opens when a dictation starts",
               rm.error().full());
    audio_settings->hold_back_always_on = true;
    rm = audio::AudioRecordingManager::create(ctx);
    audio_settings->hold_back_always_on = false;
  }
  if (!rm) return fail(rm.error().context("Failed to initialize recording manager"));

  // 5. History: the recordings folder and the database.
  step(5, "history manager");
  history::HistoryManager::Deps hd;
  hd.events = st.events;
  hd.settings = store;
  hd.clock = st.clock;
  auto hm = history::HistoryManager::create(*dir, hd);
  if (!hm) return fail(hm.error().context("Failed to initialize history manager"));
  if (hm->recovered()) st.recovery_notices->add(history_notice(*hm->recovered()));
  // Before any dictation can start: every journal there is one an earlier run left.
  (void)dictation::recover_dictation_journals(*hm);

  // 6. Native engine, with the same families as the headless runs.
  step(6, "native engine");
  transcription::init_transcribe_native_backends();
  if (st.deps.register_families) transcribe::register_all_families();
  // The accelerator settings were applied by the transcription manager when it was made.

  // 7. The managers become the managed state together.
  step(7, "managed state");
  hooks->set_recording(*rm);
  st.recording = std::move(*rm);
  st.models = std::move(*mm);
  st.transcription = std::move(tm);
  st.history = std::move(*hm);

  // 8. Usage statistics (optional): a failure is logged there and leaves no store.
  step(8, "usage store");
  std::optional<history::Recovery> usage_recovered;
  st.usage = history::UsageStore::open_at_startup(*dir, *st.clock, &usage_recovered);
  if (usage_recovered) st.recovery_notices->add(usage_notice(*usage_recovered));

  // 9. Tray sync state.
  step(9, "tray sync state");
  st.tray = std::make_shared<ui::TraySync>(st.shell, store, st.deps.resource_dir, tray_services(st));
  // The secure-input fallback redraws the tray, and the shortcuts reach both.
  part("the shortcuts and their registrar");
  make_shortcuts(st);

  // 10-12. Translator state, keep restore, translator pre-warm.
  step(10, "the translator state");
  {
    translator::TranslatorConfig tc;
    tc.settings = translator_settings(store, *dir);
    tc.events = st.events;
    tc.clock = st.clock;
    // The translation packs come from the same hub as the speech models.
    if (st.deps.hub_base_url) {
      tc.hub_base_url = *st.deps.hub_base_url;
      while (tc.hub_base_url.ends_with('/')) tc.hub_base_url.pop_back();
    }
    tc.engine_dir = st.deps.translator_engine_dir;
    st.translator = translator::Translator::create(std::move(tc));
  }
  step(11, "keep folder restore");
  restore_keep_folder(st);
  step(12, "the translator pre-warm");
  if (st.deps.start_threads) st.translator->spawn_launch_prewarm();

  // 13. Thread 1: the speech-pack launch preload.
  step(13, "speech-pack launch preload");
  if (st.deps.start_threads) {
    auto preload = *st.transcription;
    if (!st.tasks.spawn("bf-launch-preload", [preload](std::stop_token) mutable { preload.preload_packs_at_launch(); }))
      return fail("failed to spawn thread: the speech-pack launch preload");
  }

  // 14. Learned fixes.
  step(14, "learned fixes");
  st.learned_fixes = text::vocab::init(*dir, text::keep::keep_dir(st.deps.portable_dir), st.clock,
                                       text::keep::make_sync(st.clock));
  hooks->set_learned_fixes(st.learned_fixes);
  st.pending_fixes = text::autofix::init_pending(*dir);

  // 15. Read aloud: the engine from the settings, its player and the start-up voice thread.
  step(15, "read aloud");
  if (auto r = make_read_aloud(st); !r) return fail(r.error().context("Failed to initialise read aloud"));

  // 16. Meetings: the idle controller and the recovery of interrupted meetings.
  step(16, "the meeting controller");
  make_meetings(st);

  // 17. A remembered pill spot on no monitor goes back to the top.
  step(17, "the meeting pill's spot check");
  check_pill_spot(st);

  // 18. The meeting suggestion watcher, when asked for.
  step(18, "the meeting suggestion watcher");
  start_meeting_suggestions(st);

  // 19. Signals.
  step(19, "signals");
  if (auto r = st.deps.runner->register_signals(); !r)
    return fail(r.error().context("failed to register transcription signal handlers"));
  log::debug("brook_fen_lib::signal_handle", "Signal handlers registered (SIGUSR1, SIGUSR2)");

  // 20. Tray icon (fatal when it cannot be made).
  step(20, "tray icon");
  auto actions = tray_actions(st);
  auto* shell_ptr = st.shell.get();
  auto store_for_menu = st.store;
  if (auto r = st.tray->create_icon([shell_ptr, store_for_menu, actions](std::string_view id) {
        ui::handle_tray_menu_event(*shell_ptr, *store_for_menu, actions, id);
      });
      !r)
    return fail(r.error().context("Failed to create the tray icon"));
  st.tray->request_sync();
  if (!st.store->settings_from_store().show_tray_icon) st.tray->set_visibility(false);

  // 21. The tray follows the model state.
  step(21, "model-state listener");
  auto tray = st.tray;
  st.events->listen("model-state-changed", [tray](const nlohmann::ordered_json&) { tray->request_sync(); });

  // 22. Login item.
  step(22, "login item");
  (void)apply_autostart_setting(st.deps.login_item.get(), st.store->settings_from_store().autostart_enabled);

  // 23. Windows: the overlay panel and the hidden auxiliary windows.
  step(23, "windows");
  st.placer = std::make_shared<ui::OverlayPlacer>(st.shell, st.clock, text_target_source(st.desktop));
  st.overlay = std::make_shared<ui::RecordingOverlay>(st.shell, store, st.placer, st.clock);
  st.overlay->create_panel();
  auto s2 = st.store->settings_from_store();
  auto make = [&](const shell::WindowSpec& spec, std::string_view target, std::string_view ok_line,
                  std::string_view fail_line) {
    if (st.shell->has_window(spec.label)) return;
    if (auto r = st.shell->create_window(spec); !r) {
      log::error(target, "{}{}", fail_line, r.error().full());
    } else if (!ok_line.empty()) {
      log::debug(target, "{}", ok_line);
    }
  };
  make(ui::read_bar_spec(webview_dir(st)), "brook_fen_lib::read", "read: player window created (hidden)",
       "read: failed to create the player window: ");
  make(ui::read_region_spec(webview_dir(st)), "brook_fen_lib::read", "", "read: failed to create the region window: ");
  ui::exclude_from_capture(*st.shell, ui::kReadBarLabel, s2.read_hide_from_capture);
  make(ui::scribe_pill_spec(webview_dir(st)), "brook_fen_lib::scribe", "scribe: pill created (hidden)",
       "scribe: failed to create the pill: ");
  ui::exclude_from_capture(*st.shell, ui::kScribePillLabel, st.store->settings_from_store().scribe_hide_from_capture);
  auto* pill_flags = &st.pill_flags;
  st.events->listen("scribe-check-in",
                    [shell_ptr, pill_flags](const nlohmann::ordered_json&) { ui::expand_pill_for_check_in(*shell_ptr, *pill_flags); });
  make(ui::fix_box_spec(webview_dir(st)), "brook_fen_lib::fix", "", "fix: failed to create the fix box: ");
  place_read_player(st);

  // The text delivery (it tells a missed paste on the overlay) and the fix box that types
  // through it: the last parts the dictation reaches.
  part("the text delivery and the fix box");
  make_delivery(st);
  if (auto r = make_fix_box(st); !r) return fail(r.error().context("Failed to create the fix box"));

  // 24. The dictation flow reaches the managers, the overlay, the tray and the parts above.
  step(24, "dictation flow");
  return wire_dictation(st);
}

}  // namespace bf::app
