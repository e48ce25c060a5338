// The shortcut language of the native key listener: modifier flags that tell the left and
// right key of each modifier apart, the keys and mouse buttons a shortcut can name, the
// parser of shortcut texts, the canonical lower-case text (what the settings store) and the
// display text (what people read), the table from the platform's key codes to keys, and the
// listener's one error type.
//
// Key codes are the Linux input codes (linux/input-event-codes.h): evdev reports them as they
// are and an X server's key codes are the same numbers plus 8, so every event source of
// platform/input speaks them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <expected>

namespace bf::keys {

// ---- Modifiers ----

struct Modifiers {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t CMD_LEFT = 0x1;
  static constexpr std::uint32_t SHIFT_LEFT = 0x2;
  static constexpr std::uint32_t CTRL_LEFT = 0x4;
  static constexpr std::uint32_t OPT_LEFT = 0x8;
  static constexpr std::uint32_t FN = 0x10;
  static constexpr std::uint32_t CMD_RIGHT = 0x20;
  static constexpr std::uint32_t SHIFT_RIGHT = 0x40;
  static constexpr std::uint32_t CTRL_RIGHT = 0x80;
  static constexpr std::uint32_t OPT_RIGHT = 0x100;
  static constexpr std::uint32_t CMD = CMD_LEFT | CMD_RIGHT;
  static constexpr std::uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
  static constexpr std::uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
  static constexpr std::uint32_t OPT = OPT_LEFT | OPT_RIGHT;

  constexpr Modifiers() = default;
  constexpr explicit Modifiers(std::uint32_t b) : bits(b) {}
  bool empty() const { return bits == 0; }
  bool has(std::uint32_t flag) const { return (bits & flag) == flag; }
  bool operator==(const Modifiers&) const = default;

  // Does a hotkey with these modifiers fire while `held` are held? Per modifier: one side
  // named needs that side held (the other may be); both named need either; none named
  // needs neither. Fn must be equal.
  bool matches(Modifiers held) const;

  std::string display() const;  // "Ctrl+OptRight", "" for none
  std::string debug() const;    // "CTRL_LEFT | OPT_RIGHT", unnamed bits as "0x..."
};

// ---- Keys, in ordinal order ----

enum class Key : std::uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section, Yen,
  JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr int kKeyCount = 126;

// "A", "7", "F13", "Space", "-", "MouseX1".
std::string_view display_name(Key key);
bool is_mouse_key(Key key);

// ---- Errors ----

struct KeyListenerError {
  enum class Kind : std::uint8_t {
    Io, AccessibilityNotGranted, EventTapCreationFailed, RunLoopSourceFailed, HotkeyNotFound,
    HotkeyAlreadyRegistered, EventLoopNotRunning, Timeout, RecordingFailed, PlatformError,
    EmptyHotkey, InvalidFormat, UnknownKey, UnknownModifier, MutexPoisoned,
  };
  Kind kind;
  std::string payload;  // the text in the message's placeholder (empty for none)
  std::string message() const;
};

// ---- Hotkeys ----

struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;
  bool operator==(const Hotkey&) const = default;

  // Parses "ctrl+shift+k", "option_right", "mouse4": "+"-separated, case-insensitive,
  // blanks around parts ignored, empty parts dropped, modifiers anywhere.
  static std::expected<Hotkey, KeyListenerError> from_str(std::string_view text);
  // "ctrl+option_right+shift+a": lower case, modifiers in a fixed order; parses back equal.
  std::string to_canonical_string() const;
  std::string display() const;  // "Ctrl+Shift+K", "OptRight", "(none)"
  std::string debug() const;    // "Hotkey { modifiers: CTRL | SHIFT, key: Some(K) }"
};

// The id the listener gives a registered hotkey; its debug form is "HotkeyId(3)".
using HotkeyId = std::uint32_t;
std::string hotkey_id_debug(HotkeyId id);

// ---- Key codes of the platform ----

// The side flag of a modifier key code (KEY_LEFTCTRL ... KEY_FN), or 0.
std::uint32_t modifier_flag_of_code(std::uint16_t code);
// The key of a key or button code; nothing for modifier keys and codes no shortcut names.
std::optional<Key> keycode_to_key(std::uint16_t code);
// The code a key is pressed by (the first of the table), for grabbing it.
std::optional<std::uint16_t> key_to_keycode(Key key);

}  // namespace bf::keys

template <>
struct std::hash<bf::keys::Hotkey> {
  std::size_t operator()(const bf::keys::Hotkey& h) const noexcept {
    return std::hash<std::uint32_t>{}(h.modifiers.bits * 131u + (h.key ? 1u + static_cast<unsigned>(*h.key) : 0u));
  }
};
