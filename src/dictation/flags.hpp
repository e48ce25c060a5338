// Process-wide flags of the dictation flow.
#pragma once

#include <atomic>

namespace bf::dictation {

// Press the submit key after the next paste (finish-and-send). The coordinator sets it with a
// release store, the cancellation clears it, the paste consumes it.
std::atomic<bool>& submit_after_paste();

}  // namespace bf::dictation
