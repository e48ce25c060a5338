#include "engine/native/support/engine_log.hpp"

#include <atomic>
#include <cstdio>

namespace transcribe {
namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<void*> g_user{nullptr};

void deliver(int level, const char* text) {
  LogSink fn = g_sink.load(std::memory_order_acquire);
  if (fn == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  try {
    fn(level, text, g_user.load(std::memory_order_acquire));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

}  // namespace

void set_log_sink(LogSink sink, void* user) {
  g_user.store(user, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}

void log_vprintf(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  deliver(level, buf);
}

void log_printf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(level, format, args);
  va_end(args);
}

}  // namespace transcribe
