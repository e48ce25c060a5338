// The shortcut commands: change and reset of a binding, suspend and resume, the keyboard
// implementation switch, shortcut recording, the keyboard diagnostic and the keyboard
// start-up (the shortcuts, and the keystroke synthesiser through the desktop's hook).
#include "commands/arm_support.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::commands {

namespace {

std::expected<std::shared_ptr<shortcut::Shortcuts>, std::string> shortcuts_of(Call& c) {
  return c.need(c.parts().shortcuts, "shortcuts");
}

Answer status(const shortcut::Status& s) { return s ? ok() : err(s.error()); }

}  // namespace

void add_shortcut_arms(Arms& arms) {
  (void)arms.add("change_binding", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    auto r = shortcut::change_binding(**s, c.args().get<std::string>("id"), c.args().get<std::string>("binding"));
    if (!r) return err(r.error());
    return answer(*r);
  });
  (void)arms.add("reset_binding", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    auto r = shortcut::reset_binding(**s, c.args().get<std::string>("id"));
    if (!r) return err(r.error());
    return answer(*r);
  });
  (void)arms.add("suspend_all_bindings", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    shortcut::suspend_all_shortcuts(**s);
    return ok();
  });
  (void)arms.add("resume_all_bindings", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    shortcut::resume_all_shortcuts(**s);
    return ok();
  });
  (void)arms.add("change_keyboard_implementation_setting", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    auto r = shortcut::change_keyboard_implementation_setting(**s, c.args().get<std::string>("implementation"));
    if (!r) return err(r.error());
    return answer(*r);
  });
  (void)arms.add("get_keyboard_implementation", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    return ok(shortcut::get_keyboard_implementation(**s));
  });
  (void)arms.add("start_native_keys_recording", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    return status(shortcut::start_native_keys_recording(**s, c.args().get<std::string>("bindingId")));
  });
  (void)arms.add("stop_native_keys_recording", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    return status(shortcut::stop_native_keys_recording(**s));
  });
  (void)arms.add("run_keyboard_diagnostic", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    auto secs = c.args().get<std::optional<std::uint32_t>>("durationSecs");
    std::expected<types::KeyboardDiagnosticReport, std::string> r;
    try {
      r = shortcut::run_keyboard_diagnostic(**s, secs);
    } catch (const std::exception& e) {
      return err(fmt::format("Diagnostic task failed: {}", e.what()));
    }
    if (!r) return err(r.error());
    return answer(*r);
  });
  (void)arms.add("initialize_shortcuts", [](Call& c) -> Answer {
    auto s = shortcuts_of(c);
    if (!s) return err(s.error());
    auto keyboard = c.need(c.parts().keyboard, "keyboardStartup");
    if (!keyboard) return err(keyboard.error());
    (*keyboard)->start_shortcuts();
    return ok();
  });
  (void)arms.add("initialize_enigo", [](Call& c) -> Answer {
    // The synthesiser belongs to the desktop port.
    auto keyboard = c.need(c.parts().keyboard, "keyboardStartup");
    if (!keyboard) return err(keyboard.error());
    if (auto r = (*keyboard)->start_key_synthesizer(); !r) return err(r.error().full());
    return ok();
  });
}

}  // namespace bf::commands
