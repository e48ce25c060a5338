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

Result<void> initialize_enigo(ManagedState& state) {
  constexpr std::string_view target = "brook_fen_lib::commands";
  if (state.try_get<KeySynthesizerState>()) {
    log::debug(target, "the keystroke synthesiser is already initialised");
    return {};
  }
  auto desktop = state.try_get<Desktop>();
  Result<std::unique_ptr<SyntheticKeyboard>> made =
      desktop ? desktop->create_keyboard() : fail("no desktop is set up in this process");
  if (!made) {
    std::string why = "the keystroke synthesiser failed to initialise: " + made.error().full();
    log::warn(target, "{} (accessibility permissions may not be granted)", why);
    return fail("Failed to initialize input system: " + why, "input_system");
  }
  auto holder = std::make_shared<KeySynthesizerState>();
  holder->keyboard = std::move(*made);
  state.manage(holder);  // a holder stored meanwhile stays; this one is dropped
  log::info(target, "keystroke synthesiser initialised ({} desktop)", desktop->kind());
  return {};
}

}  // namespace bf::platform::desktop
