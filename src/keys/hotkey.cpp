// The shortcut text form: name tables, parser, canonical and display texts, key codes.
#include "keys/hotkey.hpp"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bf::keys {

namespace {

using M = Modifiers;

constexpr std::array<std::string_view, kKeyCount> kDisplay = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T",
    "U", "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "PlayPause", "Stop", "PrevTrack", "NextTrack",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Space", "Return", "Tab", "Escape", "Delete", "ForwardDelete", "Insert", "Pause", "Home", "End",
    "PageUp", "PageDown", "Left", "Right", "Up", "Down",
    "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`", "\u00a7", "\u00a5",
    "JisUnderscore", "Eisu", "Kana",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4", "Keypad5", "Keypad6", "Keypad7", "Keypad8",
    "Keypad9",
    "KeypadDecimal", "KeypadMultiply", "KeypadPlus", "KeypadClear", "KeypadDivide", "KeypadEnter",
    "KeypadMinus", "KeypadEquals", "KeypadComma",
    "CapsLock", "ScrollLock", "NumLock", "PrintScreen", "ContextMenu", "Dictation",
    "MouseLeft", "MouseRight", "MouseMiddle", "MouseX1", "MouseX2",
};

struct ModName {
  std::uint32_t flags;
  std::vector<std::string_view> names;
};

const std::vector<ModName>& modifier_names() {
  static const std::vector<ModName> t = {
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
      {M::OPT_LEFT, {"lopt", "loption", "lalt", "optleft", "opt_left", "optionleft", "option_left", "altleft",
                     "alt_left"}},
      {M::OPT_RIGHT, {"ropt", "roption", "ralt", "altgr", "optright", "opt_right", "optionright", "option_right",
                      "altright", "alt_right"}},
      {M::SHIFT, {"shift"}},
      {M::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
      {M::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
      {M::FN, {"fn", "function"}},
  };
  return t;
}

const std::unordered_map<std::string_view, std::uint32_t>& modifier_lookup() {
  static const auto m = [] {
    std::unordered_map<std::string_view, std::uint32_t> out;
    for (const auto& row : modifier_names())
      for (auto n : row.names) out.emplace(n, row.flags);
    return out;
  }();
  return m;
}

const std::unordered_map<std::string, Key>& key_lookup() {
  static const auto m = [] {
    std::unordered_map<std::string, Key> out;
    auto add = [&](Key k, std::initializer_list<std::string_view> names) {
      for (auto n : names) out.emplace(std::string(n), k);
    };
    for (int i = 0; i < 26; ++i) out.emplace(std::string(1, char('a' + i)), Key(int(Key::A) + i));
    for (int i = 0; i < 10; ++i) {
      out.emplace(std::string(1, char('0' + i)), Key(int(Key::Num0) + i));
      out.emplace("num" + std::to_string(i), Key(int(Key::Num0) + i));
      out.emplace("keypad" + std::to_string(i), Key(int(Key::Keypad0) + i));
    }
    for (int i = 0; i < 24; ++i) out.emplace("f" + std::to_string(i + 1), Key(int(Key::F1) + i));
    add(Key::PlayPause, {"playpause"});
    add(Key::Stop, {"stop"});
    add(Key::PrevTrack, {"prevtrack"});
    add(Key::NextTrack, {"nexttrack"});
    add(Key::Space, {"space"});
    add(Key::Return, {"return", "enter"});
    add(Key::Tab, {"tab"});
    add(Key::Escape, {"escape", "esc"});
    add(Key::Delete, {"delete", "backspace"});
    add(Key::ForwardDelete, {"forwarddelete", "del"});
    add(Key::Insert, {"insert", "ins"});
    add(Key::Pause, {"pause", "break"});
    add(Key::Home, {"home"});
    add(Key::End, {"end"});
    add(Key::PageUp, {"pageup"});
    add(Key::PageDown, {"pagedown"});
    add(Key::Left, {"left", "leftarrow"});
    add(Key::Right, {"right", "rightarrow"});
    add(Key::Up, {"up", "uparrow"});
    add(Key::Down, {"down", "downarrow"});
    add(Key::Minus, {"-", "minus"});
    add(Key::Equal, {"=", "equal", "equals"});
    add(Key::LeftBracket, {"[", "leftbracket"});
    add(Key::RightBracket, {"]", "rightbracket"});
    add(Key::Backslash, {"\\", "backslash"});
    add(Key::Semicolon, {";", "semicolon"});
    add(Key::Quote, {"'", "quote"});
    add(Key::Comma, {",", "comma"});
    add(Key::Period, {".", "period"});
    add(Key::Slash, {"/", "slash"});
    add(Key::Grave, {"`", "grave", "backtick"});
    add(Key::Section, {"\u00a7", "section"});
    add(Key::Yen, {"\u00a5", "yen", "jisyen"});
    add(Key::JisUnderscore, {"jisunderscore"});
    add(Key::Eisu, {"eisu", "jiseisu", "\u82f1\u6570"});
    add(Key::Kana, {"kana", "jiskana", "\u304b\u306a"});
    add(Key::KeypadDecimal, {"keypad.", "keypaddecimal"});
    add(Key::KeypadMultiply, {"keypad*", "keypadmultiply"});
    add(Key::KeypadPlus, {"keypadplus"});
    add(Key::KeypadClear, {"keypadclear"});
    add(Key::KeypadDivide, {"keypad/", "keypaddivide"});
    add(Key::KeypadEnter, {"keypadenter"});
    add(Key::KeypadMinus, {"keypad-", "keypadminus"});
    add(Key::KeypadEquals, {"keypad=", "keypadequals"});
    add(Key::KeypadComma, {"keypad,", "keypadcomma"});
    add(Key::CapsLock, {"capslock", "caps"});
    add(Key::ScrollLock, {"scrolllock", "scroll"});
    add(Key::NumLock, {"numlock"});
    add(Key::PrintScreen, {"printscreen", "prtsc", "sysrq"});
    add(Key::ContextMenu, {"contextmenu", "application", "menu", "apps"});
    add(Key::Dictation, {"dictation", "voice", "globe"});
    add(Key::MouseLeft, {"mouseleft", "mouse1", "lmb", "leftclick"});
    add(Key::MouseRight, {"mouseright", "mouse2", "rmb", "rightclick"});
    add(Key::MouseMiddle, {"mousemiddle", "mouse3", "mmb", "middleclick"});
    add(Key::MouseX1, {"mousex1", "mouse4", "xbutton1", "back"});
    add(Key::MouseX2, {"mousex2", "mouse5", "xbutton2", "forward"});
    return out;
  }();
  return m;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// One modifier's part of the canonical or display text, by its two side bits.
template <class Names>
void side_part(std::vector<std::string>& out, std::uint32_t bits, std::uint32_t left, std::uint32_t right,
               const Names& names) {
  bool l = bits & left, r = bits & right;
  if (l && r) out.emplace_back(names[0]);
  else if (l) out.emplace_back(names[1]);
  else if (r) out.emplace_back(names[2]);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '+';
    out += p;
  }
  return out;
}

// Linux input codes (linux/input-event-codes.h) and the keys they press.
struct CodeRow {
  std::uint16_t code;
  Key key;
};
constexpr CodeRow kCodes[] = {
    {1, Key::Escape}, {2, Key::Num1}, {3, Key::Num2}, {4, Key::Num3}, {5, Key::Num4}, {6, Key::Num5},
    {7, Key::Num6}, {8, Key::Num7}, {9, Key::Num8}, {10, Key::Num9}, {11, Key::Num0}, {12, Key::Minus},
    {13, Key::Equal}, {14, Key::Delete}, {15, Key::Tab}, {16, Key::Q}, {17, Key::W}, {18, Key::E}, {19, Key::R},
    {20, Key::T}, {21, Key::Y}, {22, Key::U}, {23, Key::I}, {24, Key::O}, {25, Key::P}, {26, Key::LeftBracket},
    {27, Key::RightBracket}, {28, Key::Return}, {30, Key::A}, {31, Key::S}, {32, Key::D}, {33, Key::F},
    {34, Key::G}, {35, Key::H}, {36, Key::J}, {37, Key::K}, {38, Key::L}, {39, Key::Semicolon}, {40, Key::Quote},
    {41, Key::Grave}, {43, Key::Backslash}, {44, Key::Z}, {45, Key::X}, {46, Key::C}, {47, Key::V}, {48, Key::B},
    {49, Key::N}, {50, Key::M}, {51, Key::Comma}, {52, Key::Period}, {53, Key::Slash}, {55, Key::KeypadMultiply},
    {57, Key::Space}, {58, Key::CapsLock}, {59, Key::F1}, {60, Key::F2}, {61, Key::F3}, {62, Key::F4},
    {63, Key::F5}, {64, Key::F6}, {65, Key::F7}, {66, Key::F8}, {67, Key::F9}, {68, Key::F10},
    {69, Key::NumLock}, {70, Key::ScrollLock}, {71, Key::Keypad7}, {72, Key::Keypad8}, {73, Key::Keypad9},
    {74, Key::KeypadMinus}, {75, Key::Keypad4}, {76, Key::Keypad5}, {77, Key::Keypad6}, {78, Key::KeypadPlus},
    {79, Key::Keypad1}, {80, Key::Keypad2}, {81, Key::Keypad3}, {82, Key::Keypad0}, {83, Key::KeypadDecimal},
    {86, Key::Section}, {87, Key::F11}, {88, Key::F12}, {89, Key::JisUnderscore}, {95, Key::KeypadComma},
    {96, Key::KeypadEnter}, {98, Key::KeypadDivide}, {99, Key::PrintScreen}, {102, Key::Home}, {103, Key::Up},
    {104, Key::PageUp}, {105, Key::Left}, {106, Key::Right}, {107, Key::End}, {108, Key::Down},
    {109, Key::PageDown}, {110, Key::Insert}, {111, Key::ForwardDelete}, {117, Key::KeypadEquals},
    {119, Key::Pause}, {121, Key::KeypadComma}, {122, Key::Kana}, {123, Key::Eisu}, {124, Key::Yen},
    {127, Key::ContextMenu}, {128, Key::Stop}, {139, Key::ContextMenu}, {163, Key::NextTrack},
    {164, Key::PlayPause}, {165, Key::PrevTrack}, {166, Key::Stop},
    {183, Key::F13}, {184, Key::F14}, {185, Key::F15}, {186, Key::F16}, {187, Key::F17}, {188, Key::F18},
    {189, Key::F19}, {190, Key::F20}, {191, Key::F21}, {192, Key::F22}, {193, Key::F23}, {194, Key::F24},
    {0x163, Key::KeypadClear}, {0x246, Key::Dictation},
    {0x110, Key::MouseLeft}, {0x111, Key::MouseRight}, {0x112, Key::MouseMiddle}, {0x113, Key::MouseX1},
    {0x114, Key::MouseX2},
};

}  // namespace

// ---- Modifiers ----

bool Modifiers::matches(Modifiers held) const {
  auto side = [&](std::uint32_t left, std::uint32_t right) {
    bool hl = bits & left, hr = bits & right;
    bool kl = held.bits & left, kr = held.bits & right;
    if (hl && hr) return kl || kr;
    if (hl) return kl;
    if (hr) return kr;
    return !kl && !kr;
  };
  return side(CMD_LEFT, CMD_RIGHT) && side(SHIFT_LEFT, SHIFT_RIGHT) && side(CTRL_LEFT, CTRL_RIGHT) &&
         side(OPT_LEFT, OPT_RIGHT) && ((bits & FN) == (held.bits & FN));
}

std::string Modifiers::display() const {
  std::vector<std::string> parts;
  side_part(parts, bits, CTRL_LEFT, CTRL_RIGHT, std::array{"Ctrl", "CtrlLeft", "CtrlRight"});
  side_part(parts, bits, OPT_LEFT, OPT_RIGHT, std::array{"Opt", "OptLeft", "OptRight"});
  side_part(parts, bits, SHIFT_LEFT, SHIFT_RIGHT, std::array{"Shift", "ShiftLeft", "ShiftRight"});
  side_part(parts, bits, CMD_LEFT, CMD_RIGHT, std::array{"Cmd", "CmdLeft", "CmdRight"});
  if (bits & FN) parts.emplace_back("Fn");
  return join(parts);
}

std::string Modifiers::debug() const {
  // Composites first, so "CTRL" stands for both sides.
  static const std::pair<std::uint32_t, std::string_view> names[] = {
      {CMD, "CMD"}, {SHIFT, "SHIFT"}, {CTRL, "CTRL"}, {OPT, "OPT"}, {CMD_LEFT, "CMD_LEFT"},
      {SHIFT_LEFT, "SHIFT_LEFT"}, {CTRL_LEFT, "CTRL_LEFT"}, {OPT_LEFT, "OPT_LEFT"}, {FN, "FN"},
      {CMD_RIGHT, "CMD_RIGHT"}, {SHIFT_RIGHT, "SHIFT_RIGHT"}, {CTRL_RIGHT, "CTRL_RIGHT"}, {OPT_RIGHT, "OPT_RIGHT"}};
  std::string out;
  std::uint32_t left = bits;
  for (auto [flag, name] : names) {
    if ((left & flag) != flag) continue;
    left &= ~flag;
    if (!out.empty()) out += " | ";
    out += name;
  }
  if (left) out += fmt::format("{}0x{:x}", out.empty() ? "" : " | ", left);
  return out.empty() ? "(empty)" : out;
}

// ---- Keys ----

std::string_view display_name(Key key) { return kDisplay[static_cast<std::size_t>(key)]; }

bool is_mouse_key(Key key) { return key >= Key::MouseLeft && key <= Key::MouseX2; }

// ---- Errors ----

std::string KeyListenerError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("IO error: {}", payload);
    case Kind::AccessibilityNotGranted: return payload.empty() ? "Input access not granted" : payload;
    case Kind::EventTapCreationFailed: return fmt::format("Failed to create event tap: {}", payload);
    case Kind::RunLoopSourceFailed: return "Failed to create run loop source";
    case Kind::HotkeyNotFound: return fmt::format("Hotkey with id {} not found", payload);
    case Kind::HotkeyAlreadyRegistered: return fmt::format("Hotkey already registered: {}", payload);
    case Kind::EventLoopNotRunning: return "Event loop not running";
    case Kind::Timeout: return "Operation timed out";
    case Kind::RecordingFailed: return "Failed to start recording";
    case Kind::PlatformError: return fmt::format("Platform error: {}", payload);
    case Kind::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat: return fmt::format("Invalid hotkey format: {}", payload);
    case Kind::UnknownKey: return fmt::format("Unknown key: {}", payload);
    case Kind::UnknownModifier: return fmt::format("Unknown modifier: {}", payload);
    case Kind::MutexPoisoned: return "Internal error: Mutex poisoned";
  }
  return "unknown error";
}

// ---- Hotkeys ----

std::expected<Hotkey, KeyListenerError> Hotkey::from_str(std::string_view text) {
  using E = KeyListenerError;
  text = trim(text);
  if (text.empty()) return std::unexpected(E{E::Kind::EmptyHotkey, {}});
  Hotkey h;
  while (true) {
    auto plus = text.find('+');
    std::string_view part = trim(text.substr(0, plus));
    if (!part.empty()) {
      std::string low = lower(part);
      auto& mods = modifier_lookup();
      if (auto m = mods.find(low); m != mods.end()) {
        h.modifiers.bits |= m->second;
      } else if (h.key) {
        return std::unexpected(E{E::Kind::InvalidFormat,
                                 fmt::format("Multiple keys specified: already have a key, found '{}'", part)});
      } else {
        auto& keys = key_lookup();
        auto k = keys.find(low);
        if (k == keys.end()) return std::unexpected(E{E::Kind::UnknownKey, std::string(part)});
        h.key = k->second;
      }
    }
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  if (h.modifiers.empty() && !h.key) return std::unexpected(E{E::Kind::EmptyHotkey, {}});
  return h;
}

std::string Hotkey::to_canonical_string() const {
  std::vector<std::string> parts;
  auto b = modifiers.bits;
  side_part(parts, b, M::CTRL_LEFT, M::CTRL_RIGHT, std::array{"ctrl", "ctrl_left", "ctrl_right"});
  side_part(parts, b, M::OPT_LEFT, M::OPT_RIGHT, std::array{"option", "option_left", "option_right"});
  side_part(parts, b, M::SHIFT_LEFT, M::SHIFT_RIGHT, std::array{"shift", "shift_left", "shift_right"});
  side_part(parts, b, M::CMD_LEFT, M::CMD_RIGHT, std::array{"command", "command_left", "command_right"});
  if (b & M::FN) parts.emplace_back("fn");
  if (key) parts.push_back(lower(display_name(*key)));
  return join(parts);
}

std::string Hotkey::display() const {
  std::string mods = modifiers.display();
  if (mods.empty() && !key) return "(none)";
  if (!key) return mods;
  if (mods.empty()) return std::string(display_name(*key));
  return mods + "+" + std::string(display_name(*key));
}

std::string Hotkey::debug() const {
  return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", modifiers.debug(),
                     key ? fmt::format("Some({})", display_name(*key)) : std::string("None"));
}

std::string hotkey_id_debug(HotkeyId id) { return fmt::format("HotkeyId({})", id); }

// ---- Key codes ----

std::uint32_t modifier_flag_of_code(std::uint16_t code) {
  switch (code) {
    case 29: return M::CTRL_LEFT;    // KEY_LEFTCTRL
    case 97: return M::CTRL_RIGHT;   // KEY_RIGHTCTRL
    case 42: return M::SHIFT_LEFT;   // KEY_LEFTSHIFT
    case 54: return M::SHIFT_RIGHT;  // KEY_RIGHTSHIFT
    case 56: return M::OPT_LEFT;     // KEY_LEFTALT
    case 100: return M::OPT_RIGHT;   // KEY_RIGHTALT (AltGr)
    case 125: return M::CMD_LEFT;    // KEY_LEFTMETA (Super)
    case 126: return M::CMD_RIGHT;   // KEY_RIGHTMETA
    case 0x1d0: return M::FN;        // KEY_FN
    default: return 0;
  }
}

std::optional<Key> keycode_to_key(std::uint16_t code) {
  for (const auto& row : kCodes)
    if (row.code == code) return row.key;
  return std::nullopt;
}

std::optional<std::uint16_t> key_to_keycode(Key key) {
  for (const auto& row : kCodes)
    if (row.key == key) return row.code;
  return std::nullopt;
}

}  // namespace bf::keys
