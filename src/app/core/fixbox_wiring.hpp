// The fix box of a windowed run: its ports on the shell (the "fix_box" window, the main
// thread, the monitors), the desktop (frontmost application, the selection read through the
// selection capture of read aloud, the clipboard), the text delivery and the history.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "text/fixbox.hpp"

namespace bf::app {

// Once the delivery exists: makes st.fix_box, the one FixBox, and gives the dictation's
// fix-word action its opener; its selection capture starts the keystroke synthesiser.
std::shared_ptr<text::fixbox::FixBox> make_fix_box(CoreState& st);

}  // namespace bf::app
