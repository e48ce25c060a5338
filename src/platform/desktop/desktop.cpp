#include "platform/desktop/desktop.hpp"

#include "base/log.hpp"

namespace bf::platform::desktop {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::shift: return "shift";
    case Key::control: return "control";
    case Key::alt: return "alt";
    case Key::meta: return "meta";
    case Key::return_: return "return";
    case Key::insert: return "insert";
    case Key::v: return "v";
  }
  return "?";
}

Result<void> SyntheticKeyboard::click(Key key) {
  if (auto r = press(key); !r) return r;
  return release(key);
}

Result<void> initialize_enigo(KeySynthesizerState& keys, Desktop* desktop) {
  constexpr std::string_view target = "brook_fen_lib::commands";
  {
    std::lock_guard g(keys.mu);
    if (keys.keyboard) {
      log::debug(target, "the keystroke synthesiser is already initialised");
      return {};
    }
  }
  Result<std::unique_ptr<SyntheticKeyboard>> made =
      desktop ? desktop->create_keyboard() : fail("no desktop is set up in this process");
  if (!made) {
    std::string why = "the keystroke synthesiser failed to initialise: " + made.error().full();
    log::warn(target, "{} (accessibility permissions may not be granted)", why);
    return fail("Failed to initialize input system: " + why, "input_system");
  }
  {
    std::lock_guard g(keys.mu);
    if (!keys.keyboard) keys.keyboard = std::move(*made);  // one made meanwhile stays
  }
  log::info(target, "keystroke synthesiser initialised ({} desktop)", desktop->kind());
  return {};
}

}  // namespace bf::platform::desktop
