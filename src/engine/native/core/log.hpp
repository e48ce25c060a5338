// The engine's process-wide log sink: printf-style lines (cut at 1024 bytes) go to the
// callback installed with transcribe_log_set, to standard error before any is installed, or
// nowhere once a null callback silenced it. Also the exception containment every C entry
// point that reaches into a family or the tensor library goes through.
#pragma once

#include <cstdarg>
#include <new>
#include <exception>

#include "transcribe.h"

namespace transcribe {

void log_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vprintf(int level, const char* fmt, va_list args);

#define TRANSCRIBE_LOG_I(...) ::transcribe::log_printf(TRANSCRIBE_LOG_INFO, __VA_ARGS__)
#define TRANSCRIBE_LOG_W(...) ::transcribe::log_printf(TRANSCRIBE_LOG_WARN, __VA_ARGS__)
#define TRANSCRIBE_LOG_E(...) ::transcribe::log_printf(TRANSCRIBE_LOG_ERROR, __VA_ARGS__)
#define TRANSCRIBE_LOG_D(...) ::transcribe::log_printf(TRANSCRIBE_LOG_DEBUG, __VA_ARGS__)

// Routes the tensor library's own log output into the engine's sink.
void install_ggml_log_bridge();

// Runs fn() and turns an escaping exception into 7 (out of memory) or 8, logged with `name`.
template <typename Fn>
transcribe_status contain(const char* name, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: out of memory", name);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", name);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

// The same for accessors: `fallback` is returned after logging.
template <typename T, typename Fn>
T contain_value(const char* name, T fallback, Fn&& fn) noexcept {
  T value = fallback;
  transcribe_status st = contain(name, [&] {
    value = fn();
    return TRANSCRIBE_OK;
  });
  return st == TRANSCRIBE_OK ? value : fallback;
}

}  // namespace transcribe
