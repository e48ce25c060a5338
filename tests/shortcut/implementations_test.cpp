// The two keyboard implementations: what each accepts, refuses, and hands on.
#include "shortcut/fixture.hpp"

#include "base/log.hpp"

using namespace bf::shortcut;
using namespace bf::shortcut::testing;

namespace {
ShortcutBinding binding(std::string id, std::string text) { return {id, id, "", text, text}; }
constexpr auto CTRL = in::Chord::CTRL, ALT = in::Chord::ALT, SHIFT = in::Chord::SHIFT;
}  // namespace

TEST(GlobalShortcut, ValidationRulesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Shortcut cannot be empty"},
      {"   ", "Shortcut cannot be empty"},
      {"fn+f5", "fn key"},
      {"Function+Space", "fn key"},
      {"Option_Left+Space", "'option_left' is a side-specific modifier"},
      {"fn+option_left", "fn key"},
      {"ctrl+fn_left", "'fn_left' is a side-specific modifier"},
      {"cmd+shift", "must include a main key"},
      {"Option", "must include a main key"},
      {"control + command", "must include a main key"},
      {"opt+shift", nullptr},
      {"a+", nullptr},
      {"ctrl+alt+v", nullptr},
  };
  for (auto [text, message] : cases) {
    auto r = validate_global_shortcut(text);
    if (!message) {
      EXPECT_TRUE(r) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_NE(r.error().find(message), std::string::npos) << text << ": " << r.error();
    }
  }
}

TEST(GlobalShortcut, RegistersRefusesDuplicatesAndHandsOnNormalisedEvents) {
  Rig rig;
  ASSERT_TRUE(register_global_shortcut(rig.s(), binding("repaste_last", "Ctrl+Alt+V")));
  auto dup = register_global_shortcut(rig.s(), binding("fix_word", "ctrl+alt+v"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Shortcut 'ctrl+alt+v' is already in use");
  ASSERT_TRUE(rig.backend->press(Rig::chord(CTRL | ALT, code::V), true));
  auto e = rig.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->binding_id, "repaste_last") << "the first binding keeps its registration";
  EXPECT_EQ(e->shortcut, "ctrl+option+v");
  EXPECT_TRUE(e->pressed);
  // Unregistered while held: the release comes with it.
  ASSERT_TRUE(unregister_global_shortcut(rig.s(), binding("repaste_last", "ctrl+alt+v")));
  e = rig.next();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->pressed);
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  EXPECT_FALSE(rig.backend->press(Rig::chord(CTRL | ALT, code::V), false));
}

TEST(GlobalShortcut, FailuresComeBackAsMessages) {
  Rig rig;
  EXPECT_EQ(register_global_shortcut(rig.s(), binding("x", "opt+shift")).error(),
            "Failed to parse shortcut 'opt+shift': a shortcut needs a main key");
  EXPECT_EQ(register_global_shortcut(rig.s(), binding("x", "a+b")).error(),
            "Failed to parse shortcut 'a+b': Invalid hotkey format: Multiple keys specified: already have a key, found 'b'");
  rig.backend->refuse(Rig::chord(CTRL | SHIFT, code::K), "BadAccess: another application holds it");
  EXPECT_EQ(register_global_shortcut(rig.s(), binding("x", "ctrl+shift+k")).error(),
            "Couldn't register shortcut 'ctrl+shift+k': BadAccess: another application holds it");
  EXPECT_EQ(unregister_global_shortcut(rig.s(), binding("x", "")).error(),
            "Failed to parse shortcut '' for unregistration: Hotkey cannot be empty (must have at least a key or modifiers)");
  EXPECT_TRUE(rig.backend->grabbed().empty());
}

TEST(NativeKeys, ModifierOnlyBindingWithStoredTextAndRefusedDuplicate) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  ASSERT_TRUE(register_native_shortcut(rig.s(), binding("transcribe", "option_right")));
  auto dup = register_native_shortcut(rig.s(), binding("test", "Option_Right"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Failed to register hotkey: Hotkey already registered: OptRight (id: HotkeyId(0))");
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  rig.key(code::LEFTALT, true);
  rig.key(code::LEFTALT, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down transcribe:option_right:up ");
  bf::log::ScopedCapture cap;
  EXPECT_TRUE(unregister_native_shortcut(rig.s(), binding("never", "f5")));
  EXPECT_TRUE(cap.records().empty()) << "an unknown binding is unregistered silently";
}

TEST(NativeKeys, ASecondRegisterReplacesAndAHeldBindingIsReleasedWhenItGoes) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  ASSERT_TRUE(register_native_shortcut(rig.s(), binding("transcribe", "option_right")));
  rig.key(code::RIGHTALT, true);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down ");
  ASSERT_TRUE(register_native_shortcut(rig.s(), binding("transcribe", "ctrl+b")));
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:up ") << "the held hotkey went: its release comes";
  rig.key(code::RIGHTALT, false);
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  EXPECT_EQ(describe(rig.settle()), "") << "the old hotkey is gone";
  rig.key(code::LEFTCTRL, true);
  rig.key(code::B, true);
  rig.key(code::B, false);
  rig.key(code::LEFTCTRL, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:ctrl+b:down transcribe:ctrl+b:up ");
  ASSERT_TRUE(register_native_shortcut(rig.s(), binding("transcribe", "Ctrl+B"))) << "the same hotkey again";
}

TEST(NativeKeys, AListenerThatCannotStartReportsWhy) {
  Rig rig;
  rig.hub->refuse_start("cannot read /dev/input");
  auto r = init_native_shortcuts(rig.s());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create event tap: cannot read /dev/input");
  EXPECT_EQ(register_native_shortcut(rig.s(), binding("transcribe", "f5")).error(), "NativeKeysState not initialized");
  EXPECT_FALSE(native_keys_started(rig.s()));
}

TEST(NativeKeys, StartUpRegistersTheEnabledBindings) {
  Rig rig;
  rig.set([](bf::settings::AppSettings& s) {
    s.post_process_enabled = false;
    s.bindings["repaste_last"].current_binding = "  ";
  });
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  // transcribe (option_right) is registered; post-processing's binding and the empty one are not.
  for (auto c : {code::RIGHTALT}) {
    rig.key(c, true);
    rig.key(c, false);
  }
  rig.key(code::LEFTALT, true);
  rig.key(code::LEFTSHIFT, true);
  rig.key(code::SPACE, true);
  rig.key(code::SPACE, false);
  rig.key(code::LEFTSHIFT, false);
  rig.key(code::LEFTALT, false);
  rig.key(code::ESC, true);  // cancel: only while recording
  rig.key(code::ESC, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down transcribe:option_right:up ");
}
