// The family's log channel. Every message goes through the engine's printf-style logger with
// its level (1 info, 2 warning, 3 error, 4 debug); until the core's logger is linked in, lines
// go to a sink set here, or to standard error.
#pragma once

namespace transcribe::parakeet {

enum : int { plog_info = 1, plog_warn = 2, plog_error = 3, plog_debug = 4 };

using PlogSink = void (*)(int level, const char* text, void* user);

void plog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the sink; nullptr restores standard error. Install before any model work.
void set_plog_sink(PlogSink sink, void* user);

}  // namespace transcribe::parakeet
