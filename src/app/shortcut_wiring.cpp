#include "app/shortcut_wiring.hpp"

#include "base/log.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/input/linux_input.hpp"

namespace bf::app {

namespace {

// Keys come from the desktop the app runs on: the virtual one unless start-up made a real one.
bool virtual_desktop(const CoreState& st) {
  return !st.desktop || dynamic_cast<const platform::desktop::VirtualDesktop*>(st.desktop.get()) != nullptr;
}

}  // namespace

std::shared_ptr<shortcut::Shortcuts> make_shortcuts(CoreState& st) {
  auto input = platform::input::detect_desktop_input(virtual_desktop(st));
  shortcut::ShortcutsDeps deps;
  deps.store = st.store;
  deps.events = st.events;
  deps.backend = input.backend;
  deps.backend_missing = input.backend_missing;
  deps.input = input.input;
  if (st.clock) deps.clock = st.clock;
  auto shortcuts = std::make_shared<shortcut::Shortcuts>(std::move(deps));
  // Until the action map is wired, a press is only logged (by binding, never by key).
  shortcuts->set_event_handler([](const shortcut::ShortcutEvent& e) {
    log::debug(shortcut::kTarget, "shortcut {} {} (no action map yet)", e.binding_id, e.pressed ? "pressed" : "released");
  });
  return shortcuts;
}

}  // namespace bf::app
