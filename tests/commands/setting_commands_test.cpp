// What the setting commands do beyond storing their value: the events they send, the hooks
// they call, the mends (prompt ids that never collide, a checked custom base address), the
// translation warm-up rule, and many setters at once keeping every change.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/overlay_updates.hpp"
#include "commands/core_fixture.hpp"
#include "commands/translator_port.hpp"
#include "commands/fake_engine_commands.hpp"
#include "fixtures/secure_input_ports.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::commands {

Result<void> check_provider_base_url(std::string_view url);

namespace {

namespace fs = std::filesystem;
using testing::CoreFixture;
using settings::AppSettings;

struct Rig : CoreFixture {
  std::unique_ptr<Dispatcher> d;
  Rig() {
    rebuild();
    (void)stored();  // the first read stores the fresh record
  }
  std::string file_bytes() const {
    std::ifstream in(store->path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The dispatcher takes its parts when it is made: a test that adds one makes it again.
  void rebuild() { d = std::make_unique<Dispatcher>(parts, all_arms()); }
  Answer call(std::string name, ojson args = ojson::object()) { return d->call(std::move(name), std::move(args)); }
  AppSettings stored() const { return store->settings_from_store(); }
};

TEST(PromptCommands, PromptsAddedInTheSameMillisecondGetTheirOwnIdsAndDeleteOneByOne) {
  Rig r;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto a = r.call("add_post_process_prompt", {{"name", "p" + std::to_string(i)}, {"prompt", "${output}"}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["id"].get<std::string>().rfind("prompt_", 0), 0u);
    EXPECT_EQ((*a)["name"], "p" + std::to_string(i));
    ids.insert((*a)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 20u);
  auto before = r.stored().post_process_prompts.size();
  ASSERT_TRUE(r.call("delete_post_process_prompt", {{"id", *ids.begin()}}));
  EXPECT_EQ(r.stored().post_process_prompts.size(), before - 1);
  EXPECT_FALSE(r.stored().post_process_selected_prompt_id);  // a new prompt is not selected
}

TEST(PromptCommands, DeletingTheSelectedPromptSelectsTheFirstThatRemainsAndTheLastOneStays) {
  Rig r;
  ASSERT_TRUE(r.call("set_post_process_selected_prompt", {{"id", "brookfen_hebrew_cleanup"}}));
  ASSERT_TRUE(r.call("delete_post_process_prompt", {{"id", "brookfen_hebrew_cleanup"}}));
  EXPECT_EQ(r.stored().post_process_selected_prompt_id, "default_improve_transcriptions");
  auto a = r.call("set_post_process_selected_prompt", {{"id", "brookfen_hebrew_cleanup"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Prompt with id 'brookfen_hebrew_cleanup' not found");
  // One prompt left: refused whatever the id.
  for (const char* id : {"default_improve_transcriptions", "no-such-id"}) {
    auto last = r.call("delete_post_process_prompt", {{"id", id}});
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "Cannot delete the last prompt");
  }
  EXPECT_EQ(r.stored().post_process_prompts.size(), 1u);
}

TEST(PromptCommands, ARecordWithTwoPromptsOfOneIdLosesOnlyOneOfThem) {
  Rig r;
  auto s = r.stored();
  s.post_process_prompts = {{"prompt_1700000000000", "a", "A"}, {"prompt_1700000000000", "b", "B"}, {"x", "x", "X"}};
  s.post_process_selected_prompt_id = "prompt_1700000000000";
  ASSERT_TRUE(r.store->write_settings(s));
  ASSERT_TRUE(r.call("delete_post_process_prompt", {{"id", "prompt_1700000000000"}}));
  auto after = r.stored();
  ASSERT_EQ(after.post_process_prompts.size(), 2u);
  EXPECT_EQ(after.post_process_prompts[0].name, "b");
  EXPECT_EQ(after.post_process_selected_prompt_id, "prompt_1700000000000");  // still names a prompt
  ASSERT_TRUE(r.call("update_post_process_prompt", {{"id", "x"}, {"name", ""}, {"prompt", ""}}));
  EXPECT_EQ(r.stored().post_process_prompts[1], (settings::LLMPrompt{"x", "", ""}));
}

TEST(ProviderCommands, TheCustomBaseAddressIsCheckedWhenSet) {
  Rig r;
  auto s = r.stored();
  s.post_process_providers.push_back({"custom", "Custom", "http://localhost:11434/v1", true, std::nullopt, false});
  ASSERT_TRUE(r.store->write_settings(s));
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://user@[::1]:9000/v1", true},
      {"ftp://files.example.com", false},
      {"javascript:alert(1)", false},
      {"api.example.com/v1", false},
      {"https://", false},
      {"http://:8080/v1", false},
      {"https://exa mple.com", false},
      {" https://example.com", false},
      {"https://example.com/\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string before = r.stored().post_process_providers.back().base_url;
    auto a = r.call("change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", c.url}});
    EXPECT_EQ(a.has_value(), c.accepted) << (a ? "" : a.error());
    EXPECT_EQ(r.stored().post_process_providers.back().base_url, c.accepted ? c.url : before);
    if (!a) {
      EXPECT_NE(a.error().find("Base URL"), std::string::npos) << a.error();
    }
  }
}

TEST(ProviderCommands, AKeyIsKeptOutOfTheSettingsFileAndAnEmptyOneIsAnEntry) {
  Rig r;
  ASSERT_TRUE(r.call("change_post_process_api_key_setting", {{"providerId", "brookfen_local"}, {"apiKey", "sk-abc"}}));
  EXPECT_EQ(r.stored().post_process_api_keys.at("brookfen_local"), "sk-abc");
  std::ifstream in(r.store->path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("sk-abc"), std::string::npos);
  ASSERT_TRUE(r.call("change_post_process_api_key_setting", {{"providerId", "brookfen_local"}, {"apiKey", ""}}));
  auto keys = r.stored().post_process_api_keys;
  ASSERT_TRUE(keys.count("brookfen_local"));
  EXPECT_EQ(keys.at("brookfen_local"), "");
}

TEST(SettingEvents, EventsFollowTheStoreWithTheFieldAndItsNewValue) {
  Rig r;
  struct Case {
    const char* cmd;
    ojson args;
    const char* setting;
    ojson value;
  } cases[] = {
      {"change_start_hidden_setting", {{"enabled", false}}, "start_hidden", false},
      {"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true},
      {"change_show_whats_new_on_update_setting", {{"enabled", false}}, "show_whats_new_on_update", false},
      {"change_update_checks_setting", {{"enabled", false}}, "update_checks_enabled", false},
      {"change_autostart_setting", {{"enabled", true}}, "autostart_enabled", true},
      {"change_whats_new_last_seen_version_setting", {{"version", " 2.1.0 "}}, "whats_new_last_seen_version", "2.1.0"},
  };
  for (const auto& c : cases) {
    r.events->clear();
    ASSERT_TRUE(r.call(c.cmd, c.args)) << c.cmd;
    auto ev = r.events->named("settings-changed");
    ASSERT_EQ(ev.size(), 1u) << c.cmd;
    EXPECT_EQ(ev[0].payload, (ojson{{"setting", c.setting}, {"value", c.value}})) << c.cmd;
  }
  r.events->clear();
  ASSERT_TRUE(r.call("change_hold_threshold_ms_setting", {{"ms", 10}}));
  EXPECT_TRUE(r.events->events().empty());
}

TEST(SettingEvents, UpdateChecksLockedOffRefuseWithoutChangingAnything) {
  Rig r;
  const std::string before = r.file_bytes();
  int syncs = 0;
  r.app->hooks.update_checks_locked = [] { return true; };
  r.app->hooks.request_tray_sync = [&] { ++syncs; };
  for (bool v : {false, true}) {
    auto a = r.call("change_update_checks_setting", {{"enabled", v}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Update checks are disabled by system configuration (BF_DISABLE_UPDATER)");
  }
  EXPECT_TRUE(r.stored().update_checks_enabled);
  EXPECT_TRUE(r.events->events().empty());
  EXPECT_EQ(syncs, 0);
  EXPECT_EQ(r.file_bytes(), before);
}

TEST(SettingEvents, ThemeIsAppliedThenAnnouncedAndAnUnknownOneBecomesSystem) {
  Rig r;
  std::vector<settings::Theme> applied;
  r.app->hooks.apply_window_theme = [&](settings::Theme t) -> Result<void> {
    applied.push_back(t);
    return fail("no main window");
  };
  ASSERT_TRUE(r.call("change_theme_setting", {{"theme", "dark"}}));
  ASSERT_TRUE(r.call("change_theme_setting", {{"theme", "Dark"}}));
  EXPECT_EQ(applied, (std::vector<settings::Theme>{settings::Theme::dark, settings::Theme::system}));
  auto ev = r.events->named("theme-changed");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, "dark");
  EXPECT_EQ(ev[1].payload, "system");
  EXPECT_EQ(r.stored().theme, settings::Theme::system);
  r.app->hooks.apply_window_theme = nullptr;  // no window: still announced
  ASSERT_TRUE(r.call("change_theme_setting", {{"theme", "light"}}));
  EXPECT_EQ(r.events->named("theme-changed").size(), 3u);
}

TEST(SettingEvents, OverlayStyleSwitchesLiveUpdatesAndReplacesTheOverlay) {
  Rig r;
  int placements = 0;
  r.app->hooks.update_overlay_position = [&] { ++placements; };
  auto overlay = r.parts.overlay_switch = std::make_shared<OverlaySwitch>(true);
  r.rebuild();
  ASSERT_TRUE(r.call("change_overlay_style_setting", {{"style", "none"}}));
  EXPECT_FALSE(overlay->on());
  ASSERT_TRUE(r.call("change_overlay_style_setting", {{"style", "huge"}}));
  EXPECT_TRUE(overlay->on());
  EXPECT_EQ(r.stored().overlay_style, settings::OverlayStyle::minimal);
  ASSERT_TRUE(r.call("change_overlay_position_setting", {{"position", "mouse"}}));
  EXPECT_EQ(placements, 3);
}

// The login item changes first; the setting is stored either way, and a login item that did
// not follow is told to the windows with its reason.
TEST(SettingEvents, TheLoginItemChangesFirstAndTheSettingIsStoredEvenWhenItFails) {
  struct Case {
    bool enabled;
    std::optional<std::string> refused;
    std::string told;
  };
  for (const Case& c : {Case{true, std::nullopt, ""},
                        Case{true, "autostart folder is read-only", "Brook Fen could not be set to start at login: "
                                                                     "autostart folder is read-only"},
                        Case{false, "autostart folder is read-only",
                             "Brook Fen could not be kept from starting at login: autostart folder is read-only"}}) {
    SCOPED_TRACE(c.told);
    Rig r;
    if (!c.enabled) (void)r.store->update_settings([](settings::AppSettings& s) { s.autostart_enabled = true; });
    std::vector<bool> seen_stored;
    r.app->hooks.apply_autostart = [&](bool) -> Result<void> {
      seen_stored.push_back(r.stored().autostart_enabled);
      if (c.refused) return fail(*c.refused);
      return {};
    };
    auto a = r.call("change_autostart_setting", {{"enabled", c.enabled}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());
    EXPECT_EQ(seen_stored, std::vector<bool>{!c.enabled});
    EXPECT_EQ(r.stored().autostart_enabled, c.enabled);
    auto ev = r.events->named("settings-changed");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload["setting"], "autostart_enabled");
    EXPECT_EQ(ev[0].payload["value"], c.enabled);
    EXPECT_EQ(ev[0].payload.value("error", std::string()), c.told);
  }
}

TEST(MediaListen, AVerdictIsStoredAndNoVerdictLeavesTheSettingAlone) {
  Rig r;
  std::optional<bool> verdict = true;
  r.app->hooks.test_media_listen = [&] { return verdict; };
  auto a = r.call("test_media_listen");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, true);
  EXPECT_TRUE(r.stored().pause_media_verified);
  verdict.reset();
  a = r.call("test_media_listen");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_null());
  EXPECT_TRUE(r.stored().pause_media_verified);

  std::promise<void> listened;
  r.app->hooks.request_media_listen = [&] { listened.set_value(); };
  ASSERT_TRUE(r.call("change_pause_media_while_recording_setting", {{"enabled", false}}));
  ASSERT_TRUE(r.call("request_media_listen"));
  listened.get_future().wait();
  EXPECT_TRUE(r.stored().pause_media_while_recording);
  EXPECT_TRUE(r.stored().pause_media_listen_requested);
}

TEST(Translation, TheEngineWarmsOnlyWhenAPairNeedsATranslation) {
  struct Case {
    const char* input;
    const char* output;
    bool to_english;
    bool needed;
  } cases[] = {
      {"en", "spoken", false, false}, {"en", "follow", false, false}, {"en", "de", false, true},
      {"auto", "de", false, true},    {"auto", "follow", false, false}, {"fr-CA", "fr", false, false},
      {"fr_CA", "fr-FR", false, false}, {"he", "follow", true, false}, {"de", "en", true, true},
      {"en", "", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(needs_translation(c.input, c.output, c.to_english), c.needed)
        << c.input << " -> " << c.output << (c.to_english ? " (to English)" : "");

  Rig r;
  auto port = std::make_shared<testing::FakeEngineCommands>();
  r.parts.translator = port;
  r.rebuild();
  ASSERT_TRUE(r.call("change_output_language_setting", {{"language", "spoken"}}));  // alt pair en->follow: none
  EXPECT_TRUE(port->calls().empty());
  ASSERT_TRUE(r.call("change_alt_input_language_setting", {{"language", "auto"}}));
  ASSERT_TRUE(r.call("change_alt_output_language_setting", {{"language", "de"}}));
  EXPECT_EQ(port->calls(), std::vector<std::string>{"prewarm setting"});
  ASSERT_TRUE(r.call("change_auto_fix_transcripts_setting", {{"enabled", false}}));
  EXPECT_EQ(port->calls().size(), 1u);
  ASSERT_TRUE(r.call("change_auto_fix_transcripts_setting", {{"enabled", true}}));
  EXPECT_EQ(port->calls().size(), 2u);
}

TEST(Translation, TranslatorCommandsPassTheEngineThroughAndCancelNeverFails) {
  Rig r;
  EXPECT_TRUE(r.call("translator_cancel"));  // nothing registered, nothing running
  auto status = r.call("translator_status");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("Not available in this build"), std::string::npos);
  // A build without the engine answers every command but the cancel that way.
  for (const char* name : {"translator_install", "translator_remove"}) {
    auto a = r.call(name);
    ASSERT_FALSE(a) << name;
    EXPECT_NE(a.error().find("Not available in this build"), std::string::npos) << name;
  }
  auto port = std::make_shared<testing::FakeEngineCommands>();
  port->status_answer = ojson{{"installed", false}};
  port->install_answer = std::unexpected("the application is closing");
  port->remove_answer = std::unexpected("pack is in use");
  r.parts.translator = port;
  r.rebuild();
  EXPECT_EQ(*r.call("translator_status"), (ojson{{"installed", false}}));
  EXPECT_EQ(r.call("translator_install").error(), "the application is closing");
  EXPECT_EQ(r.call("translator_remove").error(), "pack is in use");
  EXPECT_TRUE(r.call("translator_cancel"));
  EXPECT_EQ(port->calls(), (std::vector<std::string>{"status", "install", "remove_pack", "cancel_install"}));
}

TEST(ShortcutSettings, PostProcessingSwitchesItsShortcutAndReconcilesTheFallback) {
  Rig r;
  auto reg = std::make_shared<shortcut::testing::FakeBindingRegistrar>();
  std::vector<std::string> calls;
  reg->register_with = [&](const settings::ShortcutBinding& b) -> Result<void> {
    calls.push_back("+" + b.id);
    return fail("refused");  // not reported
  };
  reg->unregister_with = [&](const settings::ShortcutBinding& b) -> Result<void> {
    calls.push_back("-" + b.id);
    return {};
  };
  r.parts.binding_registrar = reg;
  r.parts.secure_input = std::make_shared<shortcut::SecureInputState>(
      std::make_shared<platform::secure_input::ScriptedProbe>(), r.store, r.events);
  r.rebuild();
  ASSERT_TRUE(r.call("change_post_process_enabled_setting", {{"enabled", true}}));
  ASSERT_TRUE(r.call("change_post_process_enabled_setting", {{"enabled", false}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"+transcribe_with_post_process", "-transcribe_with_post_process"}));
  EXPECT_EQ(r.events->named("secure-input-changed").size(), 2u);

}

TEST(ShortcutSettings, TheSecureInputReportHasItsKeysInOrder) {
  Rig r;
  auto probe = std::make_shared<platform::secure_input::ScriptedProbe>();
  probe->set_enabled(true);
  r.parts.secure_input = std::make_shared<shortcut::SecureInputState>(probe, r.store, r.events);
  r.rebuild();
  auto a = r.call("get_secure_input_status");
  ASSERT_TRUE(a) << a.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : a->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "sustained", "culprit_pid", "culprit_name", "fallback_active",
                                            "covered_bindings", "degraded_bindings", "uncovered_bindings",
                                            "recorder_blocked"}));
  EXPECT_EQ((*a)["enabled"], true);
  EXPECT_TRUE((*a)["culprit_pid"].is_null());
}

TEST(DetectorAndCompute, TheCurrentDetectorNeitherNeedsTheMicrophoneNorWritesTheFile) {
  Rig r;
  const std::string before = r.file_bytes();
  auto old_time = fs::last_write_time(r.store->path());
  ASSERT_TRUE(r.call("change_vad_backend_setting", {{"backend", "silero"}}));
  EXPECT_EQ(r.file_bytes(), before);
  EXPECT_EQ(fs::last_write_time(r.store->path()), old_time);
  auto a = r.call("change_vad_backend_setting", {{"backend", "earshot"}});
  ASSERT_FALSE(a);  // a switch needs the recorder, which this core lacks
  EXPECT_EQ(r.stored().vad_backend, settings::VadBackend::silero);

  auto acc = r.call("get_available_accelerators");
  ASSERT_TRUE(acc) << acc.error();
  EXPECT_EQ((*acc)["transcribe"], ojson::array({"auto", "cpu", "gpu"}));
  EXPECT_EQ((*acc)["ort"], ojson::array({"cpu"}));
  EXPECT_TRUE((*acc)["gpu_devices"].is_array());
  EXPECT_EQ(*r.call("get_available_accelerators"), *acc);
}

// 50 setters of 50 different fields, fired from 8 threads at once through 8 command threads
// over one store: each read-change-write runs under the settings lock, so none is lost.
// The meeting settings patch without the meetings set up: stored all the same, in its object
// form and as the array of all nineteen values in field order (null for no change).
TEST(MeetingSettings, ThePatchIsStoredWithoutMeetingsAndAlsoComesAsAnArray) {
  Rig r;
  ASSERT_TRUE(r.call("scribe_update_settings", {{"patch", {{"label_me", "Ich"}, {"check_in_minutes", 0}}}}));
  EXPECT_EQ(r.stored().scribe_label_me, "Ich");
  EXPECT_EQ(r.stored().scribe_check_in_minutes, 0u);
  ojson arr = ojson::array();
  for (int i = 0; i < 19; ++i) arr.push_back(nullptr);
  arr[9] = "Du";     // label_me
  arr[10] = "Sie";   // label_them
  arr[16] = 12;      // check_in_minutes
  arr[18] = "P{n}";  // person_label
  ASSERT_TRUE(r.call("scribe_update_settings", {{"patch", arr}}));
  auto s = r.stored();
  EXPECT_EQ(s.scribe_label_me, "Du");
  EXPECT_EQ(s.scribe_label_them, "Sie");
  EXPECT_EQ(s.scribe_check_in_minutes, 12u);
  EXPECT_EQ(s.scribe_person_label, "P{n}");
  EXPECT_TRUE(s.scribe_enabled);  // null: no change
  for (std::size_t n : {18u, 20u}) {
    ojson wrong = ojson::array();
    for (std::size_t i = 0; i < n; ++i) wrong.push_back(nullptr);
    auto a = r.call("scribe_update_settings", {{"patch", wrong}});
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error(), "invalid args `patch` for command `scribe_update_settings`: invalid length " +
                             std::to_string(n) + ", expected struct ScribeSettingsPatch with 19 elements");
  }
  EXPECT_EQ(r.stored().scribe_label_me, "Du");
}

TEST(SettingsConcurrency, FiftySettersFromEightThreadsKeepEveryFinalValue) {
  CoreFixture core;
  struct Set {
    const char* cmd;
    ojson args;
    std::function<bool(const AppSettings&)> holds;
  };
  std::vector<Set> sets = {
      {"change_hold_threshold_ms_setting", {{"ms", 901}}, [](auto& s) { return s.hold_threshold_ms == 901; }},
      {"change_auto_stop_silence_secs_setting", {{"secs", 17}}, [](auto& s) { return s.auto_stop_silence_secs == 17; }},
      {"change_audio_feedback_setting", {{"enabled", false}}, [](auto& s) { return !s.audio_feedback; }},
      {"change_audio_feedback_volume_setting", {{"volume", 0.5}}, [](auto& s) { return s.audio_feedback_volume == 0.5f; }},
      {"change_sound_theme_setting", {{"theme", "bell"}}, [](auto& s) { return s.sound_theme == settings::SoundTheme::bell; }},
      {"change_noise_reduction_setting", {{"enabled", true}}, [](auto& s) { return s.noise_reduction; }},
      {"change_extra_recording_buffer_setting", {{"ms", 333}}, [](auto& s) { return s.extra_recording_buffer_ms == 333; }},
      {"change_mute_while_recording_setting", {{"enabled", false}}, [](auto& s) { return !s.mute_while_recording; }},
      {"change_vad_enabled_setting", {{"enabled", false}}, [](auto& s) { return !s.vad_enabled; }},
      {"change_lazy_stream_close_setting", {{"enabled", true}}, [](auto& s) { return s.lazy_stream_close; }},
      {"change_shortcut_activation_setting", {{"activation", "toggle"}}, [](auto& s) { return s.shortcut_activation == settings::ShortcutActivation::toggle; }},
      {"change_paste_method_setting", {{"method", "ctrl_shift_v"}}, [](auto& s) { return s.paste_method == settings::PasteMethod::ctrl_shift_v; }},
      {"change_paste_delay_ms_setting", {{"ms", 71}}, [](auto& s) { return s.paste_delay_ms == 71; }},
      {"change_paste_delay_after_ms_setting", {{"ms", 72}}, [](auto& s) { return s.paste_delay_after_ms == 72; }},
      {"change_reliable_paste_setting", {{"enabled", true}}, [](auto& s) { return s.reliable_paste; }},
      {"change_clipboard_handling_setting", {{"handling", "copy_to_clipboard"}}, [](auto& s) { return s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard; }},
      {"change_auto_submit_setting", {{"enabled", true}}, [](auto& s) { return s.auto_submit; }},
      {"change_auto_submit_key_setting", {{"key", "cmd_enter"}}, [](auto& s) { return s.auto_submit_key == settings::AutoSubmitKey::cmd_enter; }},
      {"change_append_trailing_space_setting", {{"enabled", false}}, [](auto& s) { return !s.append_trailing_space; }},
      {"change_typing_tool_setting", {{"tool", "wtype"}}, [](auto& s) { return s.typing_tool == settings::TypingTool::wtype; }},
      {"change_overlay_position_setting", {{"position", "textbox"}}, [](auto& s) { return s.overlay_position == settings::OverlayPosition::textbox; }},
      {"change_overlay_style_setting", {{"style", "live"}}, [](auto& s) { return s.overlay_style == settings::OverlayStyle::live; }},
      {"change_theme_setting", {{"theme", "light"}}, [](auto& s) { return s.theme == settings::Theme::light; }},
      {"change_show_tray_icon_setting", {{"enabled", false}}, [](auto& s) { return !s.show_tray_icon; }},
      {"change_app_language_setting", {{"language", "pt-BR"}}, [](auto& s) { return s.app_language == "pt-BR"; }},
      {"change_start_hidden_setting", {{"enabled", false}}, [](auto& s) { return !s.start_hidden; }},
      {"change_autostart_setting", {{"enabled", true}}, [](auto& s) { return s.autostart_enabled; }},
      {"change_debug_mode_setting", {{"enabled", true}}, [](auto& s) { return s.debug_mode; }},
      {"change_experimental_enabled_setting", {{"enabled", true}}, [](auto& s) { return s.experimental_enabled; }},
      {"change_update_checks_setting", {{"enabled", false}}, [](auto& s) { return !s.update_checks_enabled; }},
      {"change_show_whats_new_on_update_setting", {{"enabled", false}}, [](auto& s) { return !s.show_whats_new_on_update; }},
      {"change_whats_new_last_seen_version_setting", {{"version", "3.0.0"}}, [](auto& s) { return s.whats_new_last_seen_version == "3.0.0"; }},
      {"change_typing_wpm_setting", {{"wpm", 99}}, [](auto& s) { return s.typing_wpm == 99; }},
      {"change_selected_language_setting", {{"language", "nl"}}, [](auto& s) { return s.selected_language == "nl"; }},
      {"change_translate_to_english_setting", {{"enabled", true}}, [](auto& s) { return s.translate_to_english; }},
      {"change_output_language_setting", {{"language", "it"}}, [](auto& s) { return s.output_language == "it"; }},
      {"change_alt_input_language_setting", {{"language", "ja"}}, [](auto& s) { return s.alt_input_language == "ja"; }},
      {"change_alt_output_language_setting", {{"language", "ko"}}, [](auto& s) { return s.alt_output_language == "ko"; }},
      {"change_translation_speaker_setting", {{"speaker", "male"}}, [](auto& s) { return s.translation_speaker == settings::SpeakerGender::male; }},
      {"change_translator_model_setting", {{"model", "tm-1"}}, [](auto& s) { return s.translator_model == "tm-1"; }},
      {"change_auto_fix_transcripts_setting", {{"enabled", false}}, [](auto& s) { return !s.auto_fix_transcripts; }},
      {"change_learn_from_auto_fixes_setting", {{"enabled", false}}, [](auto& s) { return !s.learn_from_auto_fixes; }},
      {"change_filler_word_removal_enabled_setting", {{"enabled", false}}, [](auto& s) { return !s.filler_word_removal_enabled; }},
      {"change_spoken_punctuation_setting", {{"enabled", false}}, [](auto& s) { return !s.spoken_punctuation_enabled; }},
      {"change_word_correction_threshold_setting", {{"threshold", 0.5}}, [](auto& s) { return s.word_correction_threshold == 0.5; }},
      {"change_transcribe_accelerator_setting", {{"accelerator", "gpu"}}, [](auto& s) { return s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::gpu; }},
      {"change_ort_accelerator_setting", {{"accelerator", "rocm"}}, [](auto& s) { return s.ort_accelerator == settings::OrtAcceleratorSetting::rocm; }},
      {"change_transcribe_gpu_device", {{"device", "gpu-7"}}, [](auto& s) { return s.transcribe_gpu_device == "gpu-7"; }},
      {"change_post_process_model_setting", {{"providerId", "brookfen_local"}, {"model", "m-9"}}, [](auto& s) { return s.post_process_models.at("brookfen_local") == "m-9"; }},
      {"set_post_process_provider", {{"providerId", "apple_intelligence"}}, [](auto& s) { return s.post_process_provider_id == "apple_intelligence"; }},
  };
  ASSERT_EQ(sets.size(), 50u);
  std::vector<std::unique_ptr<Dispatcher>> dispatchers;
  for (int t = 0; t < 8; ++t) dispatchers.push_back(std::make_unique<Dispatcher>(core.parts, all_arms()));
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      start.wait();
      for (std::size_t i = t; i < sets.size(); i += 8)
        if (auto a = dispatchers[t]->call(sets[i].cmd, sets[i].args); !a) failures[t] += a.error() + "\n";
    });
  go.set_value();
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // A fresh store reads the file, so what was kept is what is on the disk.
  const auto s = settings::SettingsStore(core.dir.path()).settings_from_store();
  for (const auto& set : sets) EXPECT_TRUE(set.holds(s)) << set.cmd << " lost its change";
}

}  // namespace
}  // namespace bf::commands
