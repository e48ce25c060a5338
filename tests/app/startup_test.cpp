#include "app/start/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/windowed.hpp"
#include "app/second_instance.hpp"
#include "fixtures/second_launch.hpp"
#include "base/log.hpp"

namespace bf::app {
namespace {

TEST(Startup, MetalResidencyStaysOffUnlessExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool preset;        // GGML_METAL_NO_RESIDENCY set before
    const char* want;   // nullptr: absent afterwards
  };
  const std::vector<Case> cases = {
      {nullptr, false, "1"}, {"0", false, "1"},   {"true", false, "1"}, {" 1", false, "1"},
      {"11", false, "1"},    {"\xff", false, "1"}, {"1", true, nullptr}, {"1", false, nullptr},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("BF_METAL_RESIDENCY", c.value, 1);
    else ::unsetenv("BF_METAL_RESIDENCY");
    if (c.preset) ::setenv("GGML_METAL_NO_RESIDENCY", "yes", 1);
    else ::unsetenv("GGML_METAL_NO_RESIDENCY");
    ASSERT_TRUE(apply_metal_residency().has_value());
    const char* got = std::getenv("GGML_METAL_NO_RESIDENCY");
    if (c.want) {
      ASSERT_NE(got, nullptr) << (c.value ? c.value : "unset");
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr) << c.value;
    }
  }
  ::unsetenv("BF_METAL_RESIDENCY");
  ::unsetenv("GGML_METAL_NO_RESIDENCY");
}

TEST(Startup, TypedEventsRegisterOnceInOrder) {
  EventRegistry r;
  ASSERT_TRUE(register_typed_events(r).has_value());
  ASSERT_EQ(r.names().size(), 10u);
  EXPECT_EQ(r.names().front(), "read-state-event");
  EXPECT_EQ(r.names()[6], "update-progress");
  EXPECT_EQ(r.names().back(), "stream-phase-event");
  auto again = r.add("scribe-check-in");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("scribe-check-in"), std::string::npos);
  EXPECT_FALSE(register_typed_events(r).has_value());
  EXPECT_EQ(r.names().size(), 10u);
}

TEST(Startup, AccessoryPolicyOnlyForHiddenStartWithTray) {
  struct Case {
    bool tray, hidden_setting, onboarded, flag_hidden, no_tray, want;
  };
  const std::vector<Case> cases = {
      {true, true, true, false, false, true},    // setting alone
      {true, false, true, true, false, true},    // --start-hidden alone
      {true, false, true, false, false, false},  // not hidden
      {true, true, false, true, false, false},   // onboarding not completed
      {true, true, true, true, true, false},     // --no-tray
      {false, true, true, true, false, false},   // no tray icon
  };
  for (const auto& c : cases) {
    cli::CliArgs a;
    a.start_hidden = c.flag_hidden;
    a.no_tray = c.no_tray;
    EXPECT_EQ(wants_accessory_policy(a, {c.tray, c.hidden_setting, c.onboarded}), c.want)
        << c.tray << c.hidden_setting << c.onboarded << c.flag_hidden << c.no_tray;
  }
}

TEST(SecondInstance, SwitchPrecedenceNotPosition) {
  using A = SecondLaunchAction;
  const std::vector<std::pair<std::vector<std::string>, A>> cases = {
      {{"bf", "--cancel", "--toggle-transcription"}, A::toggle_transcription},
      {{"bf", "--toggle-post-process", "--toggle-transcription"}, A::toggle_transcription},
      {{"bf", "--cancel", "--toggle-post-process"}, A::toggle_post_process},
      {{"bf", "--debug", "--cancel"}, A::cancel},
      {{"bf", "--start-hidden", "--cancel=1", "--toggle"}, A::show_main_window},
      {{}, A::show_main_window},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(classify_second_launch(words), want) << words.size();
}

TEST(SecondInstance, ActionsReachTheirHooks) {
  bf::test::RecordingSecondLaunch hooks;
  on_second_instance(hooks, {"bf", "--toggle-transcription"});
  on_second_instance(hooks, {"bf", "--toggle-post-process"});
  on_second_instance(hooks, {"bf", "--cancel"});
  on_second_instance(hooks, {"bf"});
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"transcribe/CLI", "transcribe_with_post_process/CLI", "cancel",
                                                   "tray", "show"}));

  // The app's own hooks without a coordinator drop the input with a warning.
  log::ScopedCapture cap;
  auto core = std::make_shared<bf::app::CoreState>();
  auto app_hooks = bf::app::second_launch_hooks(core);
  on_second_instance(*app_hooks, {"bf", "--toggle-transcription"});
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "brook_fen_lib::signal_handle");
  EXPECT_EQ(records[0].message, "TranscriptionCoordinator not initialized");
}

}  // namespace
}  // namespace bf::app
