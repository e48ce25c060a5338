// The text delivery of a windowed run: the desktop it reaches (virtual, X11 or Wayland, as
// the session and the typing-tool setting say) and the one TextDelivery, wired to the
// settings, the main thread, the usage store, the history, the overlay and the user's script.
#pragma once

#include "app/core/core_state.hpp"

namespace bf::app {

// Before initialize_core: fills st.desktop (`linux_desktop` false gives the virtual desktop),
// st.media and the overlay's source of the focused field.
void make_desktop(CoreState& st, bool linux_desktop);
// With the command layer's state: makes st.delivery and registers the desktop (for the
// keystroke synthesiser) and the delivery there. The managers it reaches are looked up at
// each use.
void attach_delivery(CoreState& st);

}  // namespace bf::app
