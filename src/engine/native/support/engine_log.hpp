// The engine's one log channel, shared by every engine library (front ends, tokenizer, graph
// blocks, the core and the families): printf-style lines, cut at 1024 bytes, go to the sink
// installed with set_log_sink (the core's transcribe_log_set installs the caller's callback),
// or to standard error while none is installed. Also the status numbers of transcribe_status
// for the helpers below the core that return one.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace transcribe {

// The levels of transcribe.h's log callback.
enum LogLevel : int { log_info = 1, log_warn = 2, log_error = 3, log_debug = 4, log_cont = 5 };

using LogSink = void (*)(int level, const char* text, void* user);

// Replaces the sink; nullptr restores standard error. Install it before model work starts
// on other threads: a line logged meanwhile may pair the new sink with the old user.
void set_log_sink(LogSink sink, void* user);

void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vprintf(int level, const char* format, va_list args);

// The numbers of transcribe_status, for the helpers that return one.
namespace status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t invalid_argument = 1;
inline constexpr std::int32_t not_implemented = 2;
inline constexpr std::int32_t gguf_load_error = 4;
inline constexpr std::int32_t out_of_memory = 7;
inline constexpr std::int32_t backend_error = 8;
inline constexpr std::int32_t aborted = 13;
}  // namespace status

}  // namespace transcribe
