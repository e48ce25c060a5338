// The engine's log channel as the core uses it (the channel itself is in support/engine_log):
// transcribe_log_set installs the caller's callback, and a null callback silences the engine.
// Also the exception containment every C entry point that reaches into a family or the
// tensor library goes through.
#pragma once

#include <cstdarg>
#include <new>
#include <exception>

#include "engine/native/support/engine_log.hpp"
#include "transcribe.h"

namespace transcribe {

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
