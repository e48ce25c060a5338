// The family's log channel: the engine's printf-style logger with its levels (1 info,
// 2 warning, 3 error, 4 debug).
#pragma once

namespace transcribe::parakeet {

enum : int { plog_info = 1, plog_warn = 2, plog_error = 3, plog_debug = 4 };

using PlogSink = void (*)(int level, const char* text, void* user);

void plog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine's transcribe_log_set: nullptr silences the engine.
void set_plog_sink(PlogSink sink, void* user);

}  // namespace transcribe::parakeet
