// The read-aloud settings commands: stored first, applied at once, refused when the argument
// is not one of the choices.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "read/flow/read_fixture.hpp"
#include "fixtures/secure_input_ports.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "fixtures/app_handle.hpp"

namespace bf::read {
namespace {

using testing::ReadRig;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct SettingRig : ReadRig {
  commands::CommandParts parts;
  std::unique_ptr<commands::Dispatcher> d;
  std::vector<std::string> applied;  // what reached the player and the shortcuts
  explicit SettingRig(bool natural = true) : ReadRig(natural, {"v1"}) {
    parts.settings = store;
    parts.read_aloud = st;
    auto app = std::make_shared<commands::testing::FakeApp>();
    app->events = sink;
    app->hooks.app_data_dir = [d = dir]() -> Result<fs::path> { return d; };
    parts.app = app;
    fake_player->applied = [this](std::string what) { applied.push_back(std::move(what)); };
    auto reg = std::make_shared<shortcut::testing::FakeBindingRegistrar>();
    reg->register_with = [this](const settings::ShortcutBinding& b) -> Result<void> {
      applied.push_back("register " + b.id);
      if (b.id == "read_stop") return fail("boom");
      return {};
    };
    reg->unregister_with = [this](const settings::ShortcutBinding& b) -> Result<void> {
      applied.push_back("unregister " + b.id);
      return {};
    };
    parts.binding_registrar = reg;
    d = std::make_unique<commands::Dispatcher>(parts, commands::all_arms());
  }
  commands::Answer call(const std::string& name, ojson args = ojson::object()) { return d->call(name, std::move(args)); }
};

TEST(ReadSettingCommands, ChoicesAreStoredThenApplied) {
  SettingRig rig;
  EXPECT_EQ(*rig.call("change_read_bar_mode_setting", {{"mode", "always"}}), nullptr);
  EXPECT_EQ(rig.store->settings_from_store().read_bar_mode, settings::ReadBarMode::always);
  for (const ojson& bad : {ojson("sometimes"), ojson(1), ojson{{"auto", 1}}}) {
    auto a = rig.call("change_read_bar_mode_setting", {{"mode", bad}});
    ASSERT_FALSE(a) << bad.dump();
    EXPECT_NE(a.error().find("mode"), std::string::npos) << a.error();
  }
  EXPECT_EQ(rig.store->settings_from_store().read_bar_mode, settings::ReadBarMode::always);
  EXPECT_EQ(*rig.call("change_read_player_position_setting", {{"position", {{"near_mouse", nullptr}}}}), nullptr);
  EXPECT_EQ(rig.store->settings_from_store().read_player_position, settings::ReadPlayerPosition::near_mouse);
  EXPECT_EQ(*rig.call("change_read_hide_from_capture_setting", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(rig.store->settings_from_store().read_hide_from_capture);
  EXPECT_EQ(rig.applied, (std::vector<std::string>{"visibility", "position", "exclude"}));

  EXPECT_EQ(*rig.call("change_read_show_bar_setting", {{"enabled", false}}), nullptr);
  EXPECT_FALSE(rig.store->settings_from_store().read_show_bar);
  EXPECT_EQ(rig.applied.back(), "visibility");
  auto changed = rig.sink->wait("settings-changed", [](const ojson&) { return true; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (ojson{{"setting", "read_show_bar"}, {"value", false}}));
  EXPECT_EQ(*rig.call("change_read_follow_caption_setting", {{"enabled", false}}), nullptr);
  EXPECT_EQ(rig.sink->wait("read-follow-caption", [](const ojson&) { return true; }), ojson(false));

  ASSERT_TRUE(rig.store->update_settings([](settings::AppSettings& s) {
    s.read_bar_position = settings::PixelPair{40, 50};
    s.read_bar_size = settings::PixelPair{300, 80};
    s.read_player_position = settings::ReadPlayerPosition::where_i_leave_it;
  }));
  EXPECT_EQ(*rig.call("read_reset_positions"), nullptr);
  auto s = rig.store->settings_from_store();
  EXPECT_FALSE(s.read_bar_position);
  EXPECT_FALSE(s.read_bar_size);
  EXPECT_EQ(s.read_player_position, settings::ReadPlayerPosition::bottom_center);
  EXPECT_EQ(rig.applied.back(), "position");

  // The output device reaches the player's holder.
  ASSERT_TRUE(rig.call("set_selected_output_device", {{"deviceName", "USB"}}));
  {
    std::lock_guard g(rig.st->output_device->mu);
    EXPECT_EQ(rig.st->output_device->name, "USB");
  }
  ASSERT_TRUE(rig.call("set_selected_output_device", {{"deviceName", "default"}}));
  std::lock_guard g(rig.st->output_device->mu);
  EXPECT_FALSE(rig.st->output_device->name);
}

TEST(ReadSettingCommands, ReadEnabledRegistersTheReadShortcutsWithAShortcut) {
  SettingRig rig;
  ASSERT_TRUE(rig.store->update_settings([](settings::AppSettings& s) {
    s.bindings.clear();
    s.bindings["read_speak"] = {"read_speak", "", "", "", "ctrl+alt+r"};
    s.bindings["read_toggle"] = {"read_toggle", "", "", "", "  "};
    s.bindings["read_stop"] = {"read_stop", "", "", "", "ctrl+alt+s"};
    s.bindings["read_region"] = {"read_region", "", "", "", "ctrl+alt+g"};
    s.bindings["read_next"] = {"read_next", "", "", "", ""};
    s.bindings["read_prev"] = {"read_prev", "", "", "", "\t"};
    s.bindings["transcribe"] = {"transcribe", "", "", "", "ctrl+space"};
  }));
  EXPECT_EQ(*rig.call("change_read_enabled_setting", {{"enabled", false}}), nullptr);
  EXPECT_FALSE(rig.store->settings_from_store().read_enabled);
  EXPECT_EQ(rig.applied,
            (std::vector<std::string>{"unregister read_speak", "unregister read_region", "unregister read_stop"}));
  rig.applied.clear();
  log::ScopedCapture logs;
  EXPECT_EQ(*rig.call("change_read_enabled_setting", {{"enabled", true}}), nullptr);
  // Region read is not offered here, so its binding stays off.
  EXPECT_EQ(rig.applied,
            (std::vector<std::string>{"register read_speak", "unregister read_region", "register read_stop"}));
  EXPECT_TRUE(logs.contains("read: hotkey read_stop register: boom"));
  EXPECT_TRUE(rig.store->settings_from_store().read_enabled);
}

TEST(ReadSettingCommands, PreferNaturalSwitchesToTheAutomaticNaturalVoice) {
  struct Case {
    bool natural_files, enabled;
    std::string saved;
    std::optional<std::string> loaded;
  } cases[] = {{true, true, "system:auto", "natural:en-us-f-1"},
               {true, true, "natural:hi-in-f-1", std::nullopt},
               {false, true, "system:auto", std::nullopt},
               {true, false, "system:auto", std::nullopt}};
  for (const auto& c : cases) {
    SettingRig rig(c.natural_files);
    ASSERT_TRUE(rig.store->update_settings([&](settings::AppSettings& s) {
      s.read_voice = c.saved;
      s.read_prefer_natural = !c.enabled;
      s.app_language = "en-US";
    }));
    EXPECT_EQ(*rig.call("change_read_prefer_natural_setting", {{"enabled", c.enabled}}), nullptr);
    auto s = rig.store->settings_from_store();
    EXPECT_EQ(s.read_prefer_natural, c.enabled);
    EXPECT_EQ(rig.st->engine->voice_id(), c.loaded) << c.saved;
    EXPECT_EQ(s.read_voice, c.loaded.value_or(c.saved));
  }
}

}  // namespace
}  // namespace bf::read
