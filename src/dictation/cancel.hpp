// Cancellation of the dictation in progress, whatever its phase: the recording is discarded,
// a post-recording task stops at its next check without pasting, and everything the user can
// see returns to idle. Synchronous, safe from any thread and when nothing runs. It works by
// the recording manager's cancellation generation, never by messages to the running work.
#pragma once

#include "dictation/app.hpp"

namespace bf::dictation {

void cancel_current_operation(const App& app);

}  // namespace bf::dictation
