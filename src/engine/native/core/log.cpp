#include "engine/native/core/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/native/support/engine_log.hpp"
#include "ggml.h"

namespace transcribe {
namespace {

void silenced(int, const char*, void*) {}

std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user{nullptr};

void deliver(int level, const char* text) {
  transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (cb == &silenced) return;
  try {
    cb(level, text, g_user.load(std::memory_order_acquire));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void ggml_bridge(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  static const int kMap[] = {0, 4, 1, 2, 3, 5};
  int lvl = (level >= 0 && level <= 5) ? kMap[level] : 1;
  deliver(lvl, buf);
}

}  // namespace

void log_vprintf(int level, const char* fmt, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  deliver(level, buf);
}

void log_printf(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_vprintf(level, fmt, args);
  va_end(args);
}

void shared_bridge(int level, const char* text, void*) { deliver(level, text); }

// The front ends, tokenizer and blocks log through their own channel; it joins this one so
// that every engine line reaches the same callback.
void install_ggml_log_bridge() {
  ggml_log_set(&ggml_bridge, nullptr);
  set_shared_log_sink(&shared_bridge, nullptr);
}

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user) {
  transcribe::g_user.store(user, std::memory_order_release);
  transcribe::g_callback.store(callback ? callback : &transcribe::silenced, std::memory_order_release);
  transcribe::install_ggml_log_bridge();
}
