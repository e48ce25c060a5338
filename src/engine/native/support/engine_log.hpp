// The log channel and status numbers of the shared engine pieces (front ends, tokenizer,
// graph blocks), which sit below the engine core. Messages are printf-formatted into a
// 1024-byte buffer and go to the sink the core installs (its transcribe_log_set callback),
// or to standard error while none is installed.
#pragma once

#include <cstdint>

namespace transcribe {

enum LogLevel : int { log_info = 1, log_warn = 2, log_error = 3, log_debug = 4, log_cont = 5 };

using LogSink = void (*)(int level, const char* text, void* user);

// Replaces the sink (nullptr restores standard error). Not synchronised with logging calls:
// install it before any model work starts.
void set_shared_log_sink(LogSink sink, void* user);

void shared_log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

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
