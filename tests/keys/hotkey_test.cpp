#include <gtest/gtest.h>

#include <set>

#include "keys/hotkey.hpp"

using namespace bf::keys;
using M = Modifiers;

namespace {

struct ParseCase {
  const char* text;
  std::uint32_t mods;
  std::optional<Key> key;
  const char* canonical;
  const char* display;
};

const ParseCase kParses[] = {
    {"option_right", M::OPT_RIGHT, std::nullopt, "option_right", "OptRight"},
    {" Ctrl + Shift + K ", M::CTRL | M::SHIFT, Key::K, "ctrl+shift+k", "Ctrl+Shift+K"},
    {"k+cmd", M::CMD, Key::K, "command+k", "Cmd+K"},
    {"ctrl_left+ctrl_right+a", M::CTRL, Key::A, "ctrl+a", "Ctrl+A"},
    {"alt+altgr", M::OPT, std::nullopt, "option", "Opt"},
    {"num5", 0, Key::Num5, "5", "5"},
    {"keypad5", 0, Key::Keypad5, "keypad5", "Keypad5"},
    {"fn", M::FN, std::nullopt, "fn", "Fn"},
    {"fn+f", M::FN, Key::F, "fn+f", "Fn+F"},
    {"ENTER", 0, Key::Return, "return", "Return"},
    {"keypadenter", 0, Key::KeypadEnter, "keypadenter", "KeypadEnter"},
    {"\u00a7", 0, Key::Section, "\u00a7", "\u00a7"},
    {"\u00a5", 0, Key::Yen, "\u00a5", "\u00a5"},
    {"\u82f1\u6570", 0, Key::Eisu, "eisu", "Eisu"},
    {"\u304b\u306a", 0, Key::Kana, "kana", "Kana"},
    {"command_right+`", M::CMD_RIGHT, Key::Grave, "command_right+`", "CmdRight+`"},
    {"ctrl++a", M::CTRL, Key::A, "ctrl+a", "Ctrl+A"},
    {"ctrl+", M::CTRL, std::nullopt, "ctrl", "Ctrl"},
    {"+a", 0, Key::A, "a", "A"},
    {"shift+shift+mouse4", M::SHIFT, Key::MouseX1, "shift+mousex1", "Shift+MouseX1"},
    {"cmd_left+space", M::CMD_LEFT, Key::Space, "command_left+space", "CmdLeft+Space"},
    {"option+shift+space", M::OPT | M::SHIFT, Key::Space, "option+shift+space", "Opt+Shift+Space"},
    {"lctrl+ropt+rshift+win_left+fn+f13", M::CTRL_LEFT | M::OPT_RIGHT | M::SHIFT_RIGHT | M::CMD_LEFT | M::FN, Key::F13,
     "ctrl_left+option_right+shift_right+command_left+fn+f13", "CtrlLeft+OptRight+ShiftRight+CmdLeft+Fn+F13"},
};

}  // namespace

TEST(HotkeyText, ParsesPrintsAndReadsBack) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.text);
    auto h = Hotkey::from_str(c.text);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->modifiers.bits, c.mods);
    EXPECT_EQ(h->key, c.key);
    EXPECT_EQ(h->to_canonical_string(), c.canonical);
    EXPECT_EQ(h->display(), c.display);
    auto back = Hotkey::from_str(h->to_canonical_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *h);
  }
}

TEST(HotkeyText, RefusalsCarryTheFirstProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"  +  ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a + B", "Invalid hotkey format: Multiple keys specified: already have a key, found 'B'"},
      {"ctrl+Foo", "Unknown key: Foo"},
      {"Foo+a+b", "Unknown key: Foo"},
      {"fn_left", "Unknown key: fn_left"},
      {"keypad+", "Unknown key: keypad"},
  };
  for (auto [text, message] : cases) {
    auto h = Hotkey::from_str(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().message(), message) << text;
  }
}

// Every name the shortcut language accepts, by the key it gives.
TEST(HotkeyText, EveryKeyNameGivesItsKey) {
  const std::pair<Key, std::vector<const char*>> names[] = {
      {Key::PlayPause, {"playpause"}}, {Key::Stop, {"stop"}}, {Key::PrevTrack, {"prevtrack"}},
      {Key::NextTrack, {"nexttrack"}}, {Key::Space, {"space"}}, {Key::Return, {"return", "enter"}},
      {Key::Tab, {"tab"}}, {Key::Escape, {"escape", "esc"}}, {Key::Delete, {"delete", "backspace"}},
      {Key::ForwardDelete, {"forwarddelete", "del"}}, {Key::Insert, {"insert", "ins"}},
      {Key::Pause, {"pause", "break"}}, {Key::Home, {"home"}}, {Key::End, {"end"}}, {Key::PageUp, {"pageup"}},
      {Key::PageDown, {"pagedown"}}, {Key::Left, {"left", "leftarrow"}}, {Key::Right, {"right", "rightarrow"}},
      {Key::Up, {"up", "uparrow"}}, {Key::Down, {"down", "downarrow"}}, {Key::Minus, {"-", "minus"}},
      {Key::Equal, {"=", "equal", "equals"}}, {Key::LeftBracket, {"[", "leftbracket"}},
      {Key::RightBracket, {"]", "rightbracket"}}, {Key::Backslash, {"\\", "backslash"}},
      {Key::Semicolon, {";", "semicolon"}}, {Key::Quote, {"'", "quote"}}, {Key::Comma, {",", "comma"}},
      {Key::Period, {".", "period"}}, {Key::Slash, {"/", "slash"}}, {Key::Grave, {"`", "grave", "backtick"}},
      {Key::Section, {"\u00a7", "section"}}, {Key::Yen, {"\u00a5", "yen", "jisyen"}},
      {Key::JisUnderscore, {"jisunderscore"}}, {Key::Eisu, {"eisu", "jiseisu", "\u82f1\u6570"}},
      {Key::Kana, {"kana", "jiskana", "\u304b\u306a"}}, {Key::KeypadDecimal, {"keypad.", "keypaddecimal"}},
      {Key::KeypadMultiply, {"keypad*", "keypadmultiply"}}, {Key::KeypadPlus, {"keypadplus"}},
      {Key::KeypadClear, {"keypadclear"}}, {Key::KeypadDivide, {"keypad/", "keypaddivide"}},
      {Key::KeypadEnter, {"keypadenter"}}, {Key::KeypadMinus, {"keypad-", "keypadminus"}},
      {Key::KeypadEquals, {"keypad=", "keypadequals"}}, {Key::KeypadComma, {"keypad,", "keypadcomma"}},
      {Key::CapsLock, {"capslock", "caps"}}, {Key::ScrollLock, {"scrolllock", "scroll"}},
      {Key::NumLock, {"numlock"}}, {Key::PrintScreen, {"printscreen", "prtsc", "sysrq"}},
      {Key::ContextMenu, {"contextmenu", "application", "menu", "apps"}},
      {Key::Dictation, {"dictation", "voice", "globe"}},
      {Key::MouseLeft, {"mouseleft", "mouse1", "lmb", "leftclick"}},
      {Key::MouseRight, {"mouseright", "mouse2", "rmb", "rightclick"}},
      {Key::MouseMiddle, {"mousemiddle", "mouse3", "mmb", "middleclick"}},
      {Key::MouseX1, {"mousex1", "mouse4", "xbutton1", "back"}},
      {Key::MouseX2, {"mousex2", "mouse5", "xbutton2", "forward"}},
  };
  for (const auto& [key, list] : names)
    for (const char* n : list) {
      auto h = Hotkey::from_str(n);
      ASSERT_TRUE(h) << n;
      EXPECT_EQ(h->key, key) << n;
      EXPECT_TRUE(h->modifiers.empty()) << n;
    }
  for (int i = 0; i < 26; ++i) EXPECT_EQ(Hotkey::from_str(std::string(1, char('A' + i)))->key, Key(i));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Hotkey::from_str(std::to_string(i))->key, Key(int(Key::Num0) + i));
    EXPECT_EQ(Hotkey::from_str("num" + std::to_string(i))->key, Key(int(Key::Num0) + i));
    EXPECT_EQ(Hotkey::from_str("Keypad" + std::to_string(i))->key, Key(int(Key::Keypad0) + i));
  }
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(Hotkey::from_str("F" + std::to_string(i))->key, Key(int(Key::F1) + i - 1));
}

TEST(HotkeyText, EveryModifierNameAddsItsFlags) {
  const std::pair<std::uint32_t, std::vector<const char*>> names[] = {
      {M::CMD, {"cmd", "command", "meta", "super", "win", "windows"}},
      {M::CMD_LEFT, {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft", "meta_left",
                     "superleft", "super_left", "winleft", "win_left", "windowsleft", "windows_left"}},
      {M::CMD_RIGHT, {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right", "metaright",
                      "meta_right", "superright", "super_right", "winright", "win_right", "windowsright",
                      "windows_right"}},
      {M::CTRL, {"ctrl", "control"}},
      {M::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}},
      {M::CTRL_RIGHT, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
      {M::OPT, {"opt", "option", "alt"}},
      {M::OPT_LEFT, {"lopt", "loption", "lalt", "optleft", "opt_left", "optionleft", "option_left", "altleft", "alt_left"}},
      {M::OPT_RIGHT, {"ropt", "roption", "ralt", "altgr", "optright", "opt_right", "optionright", "option_right",
                      "altright", "alt_right"}},
      {M::SHIFT, {"shift"}}, {M::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
      {M::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}}, {M::FN, {"fn", "function"}},
  };
  for (const auto& [flags, list] : names)
    for (const char* n : list) {
      auto h = Hotkey::from_str(std::string(n) + "+Q");
      ASSERT_TRUE(h) << n;
      EXPECT_EQ(h->modifiers.bits, flags) << n;
      EXPECT_EQ(h->key, Key::Q) << n;
    }
}

TEST(HotkeyText, EveryKeyAndEverySideFormRoundTrips) {
  std::set<std::string> canon;
  for (int i = 0; i < kKeyCount; ++i) {
    Key k = Key(i);
    EXPECT_FALSE(display_name(k).empty());
    EXPECT_EQ(is_mouse_key(k), display_name(k).starts_with("Mouse")) << display_name(k);
    for (std::uint32_t mods : {0u, M::OPT_RIGHT | M::SHIFT, M::CTRL_LEFT | M::CMD | M::FN}) {
      Hotkey h{M(mods), k};
      auto back = Hotkey::from_str(h.to_canonical_string());
      ASSERT_TRUE(back) << h.to_canonical_string();
      EXPECT_EQ(*back, h) << h.to_canonical_string();
    }
    canon.insert(Hotkey{M(), k}.to_canonical_string());
  }
  EXPECT_EQ(canon.size(), std::size_t(kKeyCount)) << "two keys share a canonical name";
}

TEST(HotkeyText, ModifierMatchingBySide) {
  struct Case {
    std::uint32_t hotkey, held;
    bool match;
  };
  const Case cases[] = {
      {M::OPT_RIGHT, M::OPT_RIGHT, true}, {M::OPT_RIGHT, M::OPT_LEFT, false}, {M::OPT_RIGHT, M::OPT, true},
      {M::OPT, M::OPT_LEFT, true},        {M::OPT, M::OPT_RIGHT, true},       {M::CTRL_LEFT, M::CTRL_RIGHT, false},
      {M::CTRL_LEFT, M::CTRL, true},      {M::CMD, M::CMD | M::SHIFT_LEFT, false}, {0, 0, true},
      {0, M::SHIFT_LEFT, false},          {M::FN, 0, false},                  {0, M::FN, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M(c.hotkey).matches(M(c.held)), c.match) << M(c.hotkey).debug() << " vs " << M(c.held).debug();
}

TEST(HotkeyText, KeyCodesOfThisPlatform) {
  const std::pair<std::uint16_t, std::optional<Key>> codes[] = {
      {30, Key::A}, {57, Key::Space}, {28, Key::Return}, {96, Key::KeypadEnter}, {1, Key::Escape},
      {11, Key::Num0}, {82, Key::Keypad0}, {183, Key::F13}, {194, Key::F24}, {119, Key::Pause},
      {99, Key::PrintScreen}, {164, Key::PlayPause}, {0x113, Key::MouseX1}, {0x246, Key::Dictation},
      {100, std::nullopt}, {29, std::nullopt}, {0x1d0, std::nullopt}, {0, std::nullopt}, {0xffff, std::nullopt},
  };
  for (auto [code, key] : codes) EXPECT_EQ(keycode_to_key(code), key) << code;
  EXPECT_EQ(modifier_flag_of_code(100), M::OPT_RIGHT);
  EXPECT_EQ(modifier_flag_of_code(125), M::CMD_LEFT);
  EXPECT_EQ(modifier_flag_of_code(30), 0u);
  // Every key but the few no Linux key code carries can be pressed, and its code reads back.
  for (int i = 0; i < kKeyCount; ++i)
    if (auto code = key_to_keycode(Key(i))) {
      EXPECT_EQ(keycode_to_key(*code), Key(i)) << display_name(Key(i));
    }
}

TEST(HotkeyText, ErrorTextsAndDebugForms) {
  using E = KeyListenerError;
  EXPECT_EQ((E{E::Kind::HotkeyNotFound, hotkey_id_debug(3)}.message()), "Hotkey with id HotkeyId(3) not found");
  EXPECT_EQ((E{E::Kind::HotkeyAlreadyRegistered, "Ctrl+Shift+K (id: HotkeyId(2))"}.message()),
            "Hotkey already registered: Ctrl+Shift+K (id: HotkeyId(2))");
  EXPECT_EQ((E{E::Kind::MutexPoisoned, {}}.message()), "Internal error: Mutex poisoned");
  EXPECT_EQ(Hotkey{}.display(), "(none)");
  EXPECT_EQ(M(M::CTRL | M::OPT_RIGHT | 0x1000).debug(), "CTRL | OPT_RIGHT | 0x1000");
  EXPECT_EQ((Hotkey{M(M::CTRL), Key::A}.debug()), "Hotkey { modifiers: CTRL, key: Some(A) }");
}
