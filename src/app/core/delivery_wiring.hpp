// The text delivery of a windowed run: the desktop it reaches (virtual, X11 or Wayland, as
// the session and the typing-tool setting say) and the one TextDelivery, wired to the
// settings, the main thread, the usage store, the history, the overlay and the user's script.
#pragma once

#include "app/core/core_state.hpp"

namespace bf::app {

// Before initialize_core: fills st.desktop (`linux_desktop` false gives the virtual desktop)
// and st.media, each unless it is there already (a test brings its own desktop).
void make_desktop(CoreState& st, bool linux_desktop);
// Where the focused text field of `desktop` is, for the overlay (asked on a thread of its own).
ui::TextTargetSource text_target_source(std::shared_ptr<platform::desktop::Desktop> desktop);
// Once the history, the usage store and the overlay exist: makes st.delivery over st.desktop
// and the core's one keystroke synthesiser.
void make_delivery(CoreState& st);

}  // namespace bf::app
