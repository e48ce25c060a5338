// The application, settings and device-choice commands over a settings store in a temporary
// data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "commands/core_fixture.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;

using testing::CoreFixture;

Answer call(Dispatcher& d, std::string name, ojson args = ojson::object()) { return d.call(std::move(name), std::move(args)); }

TEST(AppCommands, SettingsReachThePageWithoutTheirKeys) {
  CoreFixture core;
  auto s = core.store->settings_from_store();
  s.post_process_api_keys["openai"] = "sk-live-123";
  ASSERT_TRUE(core.store->write_settings(s));
  Dispatcher d(core.parts, all_arms());
  auto a = call(d, "get_app_settings");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 111u);
  EXPECT_EQ(a->dump().find("sk-live-123"), std::string::npos);
  EXPECT_EQ((*a)["post_process_api_keys"]["openai"], "********");
  // The key itself stays stored.
  EXPECT_EQ(core.store->settings_from_store().post_process_api_keys["openai"], "sk-live-123");
  auto defaults = call(d, "get_default_settings");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ((*defaults)["typing_wpm"], 40);
  EXPECT_EQ((*defaults)["model_unload_timeout"], "never");
}

TEST(AppCommands, TypingPaceIsClampedAndStored) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  struct Case {
    std::uint64_t sent;
    std::uint32_t stored;
  } cases[] = {{0, 20}, {20, 20}, {75, 75}, {121, 120}, {4294967295ull, 120}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call(d, "change_typing_wpm_setting", {{"wpm", c.sent}}).has_value());
    EXPECT_EQ(core.store->settings_from_store().typing_wpm, c.stored) << c.sent;
  }
}

TEST(AppCommands, LogLevelSetsTheThresholdAndTheSetting) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  const auto before = log::LOG_LEVEL_FILTER.load();
  ASSERT_TRUE(call(d, "set_log_level", {{"level", "WARN"}}).has_value());
  EXPECT_EQ(log::LOG_LEVEL_FILTER.load(), 2);
  EXPECT_EQ(core.store->settings_from_store().log_level, settings::LogLevel::warn);
  ASSERT_TRUE(call(d, "set_log_level", {{"level", "trace"}}).has_value());
  EXPECT_EQ(log::LOG_LEVEL_FILTER.load(), 5);
  EXPECT_FALSE(call(d, "set_log_level", {{"level", "verbose"}}).has_value());
  EXPECT_EQ(log::LOG_LEVEL_FILTER.load(), 5);
  EXPECT_EQ(core.store->settings_from_store().log_level, settings::LogLevel::trace);
  log::LOG_LEVEL_FILTER.store(before);
}

TEST(AppCommands, UpdateCheckTriggerHonoursTheSettingAndTheLock) {
  struct Case {
    bool enabled;
    bool locked;
    std::size_t events;
  } cases[] = {{false, false, 0}, {true, true, 0}, {false, true, 0}, {true, false, 1}};
  for (const auto& c : cases) {
    CoreFixture core;
    auto s = core.store->settings_from_store();
    s.update_checks_enabled = c.enabled;
    ASSERT_TRUE(core.store->write_settings(s));
    core.app->hooks.update_checks_locked = [l = c.locked] { return l; };
    Dispatcher d(core.parts, all_arms());
    auto a = call(d, "trigger_update_check");
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->is_null());
    auto ev = core.events->named("check-for-updates");
    ASSERT_EQ(ev.size(), c.events) << c.enabled << c.locked;
    if (!ev.empty()) {
      EXPECT_TRUE(ev[0].payload.is_null());
    }
    EXPECT_EQ(call(d, "is_update_checks_locked").value(), c.locked);
  }
}

TEST(AppCommands, FoldersFollowPortableMode) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(call(d, "is_portable").value(), false);
  EXPECT_EQ(call(d, "get_log_dir_path").value(), (core.dir.path() / "shell-logs").string());
  EXPECT_EQ(call(d, "get_app_dir_path").value(), core.dir.path().string());
  ASSERT_TRUE(call(d, "open_recordings_folder").has_value());
  ASSERT_TRUE(call(d, "open_app_data_dir").has_value());

  const auto portable = core.dir.path() / "Data";
  core.app->hooks.portable_data_dir = [portable] { return std::optional<fs::path>(portable); };
  EXPECT_EQ(call(d, "is_portable").value(), true);
  EXPECT_EQ(call(d, "get_log_dir_path").value(), (portable / "logs").string());
  ASSERT_TRUE(call(d, "open_log_dir").has_value());
  EXPECT_EQ(core.opened, (std::vector<std::string>{(core.dir.path() / "recordings").string(), core.dir.path().string(),
                                                   (portable / "logs").string()}));

  core.app->hooks.open = [](const std::string&) -> Result<void> { return fail("no handler"); };
  EXPECT_EQ(call(d, "open_log_dir").error(), "Failed to open log directory: no handler");
  core.app->hooks.app_data_dir = []() -> Result<fs::path> { return fail("HOME is not set"); };
  EXPECT_EQ(call(d, "get_app_dir_path").error(), "Failed to get app data directory: HOME is not set");
  EXPECT_EQ(call(d, "open_recordings_folder").error(), "Failed to get app data directory: HOME is not set");
}

TEST(AppCommands, LaptopIsAMachineWithABattery) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(call(d, "is_laptop").value(), false);  // no power supplies at all
  auto supply = [&](const std::string& name, const std::string& type) {
    fs::create_directories(core.app->power_supply_dir / name);
    std::ofstream(core.app->power_supply_dir / name / "type") << type << "\n";
  };
  supply("AC", "Mains");
  EXPECT_EQ(call(d, "is_laptop").value(), false);
  supply("BAT0", "Battery");
  EXPECT_EQ(call(d, "is_laptop").value(), true);
}

TEST(AudioCommands, DeviceChoicesUseDefaultForNoChoice) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(call(d, "get_clamshell_microphone").value(), "default");
  ASSERT_TRUE(call(d, "set_clamshell_microphone", {{"deviceName", "Default"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().clamshell_microphone, "Default");
  EXPECT_EQ(call(d, "get_clamshell_microphone").value(), "Default");
  ASSERT_TRUE(call(d, "set_clamshell_microphone", {{"deviceName", "default"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().clamshell_microphone, std::nullopt);
  ASSERT_TRUE(call(d, "set_selected_output_device", {{"deviceName", "USB Speakers"}}).has_value());
  EXPECT_EQ(call(d, "get_selected_output_device").value(), "USB Speakers");
  ASSERT_TRUE(call(d, "set_selected_output_device", {{"deviceName", "default"}}).has_value());
  EXPECT_EQ(call(d, "get_selected_output_device").value(), "default");
  EXPECT_EQ(call(d, "get_selected_microphone").value(), "default");
}

TEST(AudioCommands, FixedAnswersOfThisSystem) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(call(d, "get_windows_microphone_permission_status").value().dump(),
            R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown",)"
            R"("desktop_app_access":"unknown"})");
  EXPECT_EQ(call(d, "open_microphone_privacy_settings").error(),
            "Opening microphone privacy settings is only supported on Windows");
  EXPECT_EQ(call(d, "open_privacy_settings", {{"pane", "Microphone"}}).error(),
            "No privacy settings page for Microphone on this system");
  EXPECT_EQ(call(d, "check_apple_intelligence_available").value(), false);
  std::ofstream(core.dir.path() / "custom_stop.wav") << "RIFF";
  EXPECT_EQ(call(d, "check_custom_sounds").value().dump(), R"({"start":false,"stop":true})");
}

TEST(ModelSettingsCommands, UnloadTimeoutTravelsAsItsWireText) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(call(d, "set_model_unload_timeout", {{"timeout", "min2"}}).has_value());
  EXPECT_EQ(call(d, "get_app_settings").value()["model_unload_timeout"], "min2");
  EXPECT_FALSE(call(d, "set_model_unload_timeout", {{"timeout", "min3"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().model_unload_timeout, settings::ModelUnloadTimeout::min2);
  ASSERT_TRUE(call(d, "set_model_unload_timeout", {{"timeout", "sec15"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().model_unload_timeout, settings::ModelUnloadTimeout::sec15);
}

}  // namespace
}  // namespace bf::commands
