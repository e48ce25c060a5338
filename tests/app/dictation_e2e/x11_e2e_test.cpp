// The default dictation shortcut pressed for real: under a private Xvfb the app's shortcuts
// listen through XInput 2, XTest presses and releases the right Alt key, and the press starts
// a dictation on the virtual microphone that the release stops and delivers.
#include "dictation_rig.hpp"
#include "fixtures/xvfb.hpp"
#include "shortcut/shortcuts.hpp"
#include "shortcut/xtest_keys.hpp"

namespace {

using bf::test::DictationE2E;

// Outlives every fixture: the app's X connections close before the server goes (Xlib ends
// the process when its server disappears under it).
bf::test::Xvfb xvfb;

// The app's shortcuts over the real X11 source and key grabs of the private server, given to
// the core before it starts (it makes the shortcuts the dictation's keys go through).
class X11DictationE2E : public DictationE2E {
 public:
  void arrange(bf::app::CoreState& core) override {
    const std::string display = xvfb.display();
    bf::platform::input::DesktopInput in;
    in.kind = "x11";
    in.input = bf::platform::input::x11_input_factory(display);
    if (auto b = bf::platform::input::x11_shortcut_backend(display)) in.backend = *b;
    else in.backend_missing = b.error().full();
    core.deps.desktop_input = std::move(in);
  }
};

std::shared_ptr<bf::shortcut::Shortcuts> start_x11_shortcuts(bf::app::CoreState& core) {
  auto shortcuts = core.shortcuts;
  if (shortcuts) bf::shortcut::initialize_shortcuts(*shortcuts);
  return shortcuts;
}

TEST_F(X11DictationE2E, AnXTestPressOfTheDefaultShortcutRecordsAndItsReleaseDelivers) {
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  auto shortcuts = start_x11_shortcuts(*core);
  ASSERT_TRUE(shortcuts);
  ASSERT_EQ(bf::shortcut::get_keyboard_implementation(*shortcuts), "native_keys");

  xt.key("Alt_R", true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  xt.key("Alt_R", false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  EXPECT_FALSE(recording());
  const std::string text = delivered()[0];
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->transcription_text.empty());
  EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), (*entry)->transcription_text);
  // Another key alone is not the shortcut: nothing starts.
  xt.tap({"Alt_L"});
  xt.tap({"a"});
  for (int i = 0; i < 20; ++i) shell->drain();
  EXPECT_FALSE(recording());
}

// Push-to-talk on a grabbed combination, let go modifiers first: the app's grab is active
// while the combination is held, and the release must still stop the recording and leave no
// modifier held, or a plain "v" typed afterwards pastes the last dictation again.
TEST_F(X11DictationE2E, APushToTalkCombinationReleasedModifiersFirstStopsAndLeavesNoModifierHeld) {
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  auto shortcuts = start_x11_shortcuts(*core);
  ASSERT_TRUE(shortcuts);
  auto changed = bf::shortcut::change_binding(*shortcuts, "transcribe", "ctrl+alt+b");
  ASSERT_TRUE(changed && changed->success);

  xt.key("Control_L", true);
  xt.key("Alt_L", true);
  xt.key("b", true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  xt.key("Control_L", false);
  xt.key("Alt_L", false);
  xt.key("b", false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; })) << "the recording did not stop";
  EXPECT_FALSE(recording());

  // Plain letters (the main keys of ctrl+alt bindings), then paste-again on purpose: exactly
  // one more paste.
  for (auto letter : {"v", "m", "s", "v"}) xt.tap({letter});
  xt.tap({"Control_L", "Alt_L", "v"});
  ASSERT_TRUE(pump_until([&] { return pasted_count() >= 2; }));
  for (int i = 0; i < 40; ++i) shell->drain();
  EXPECT_EQ(pasted_count(), 2u);
  EXPECT_FALSE(recording());
}

}  // namespace
