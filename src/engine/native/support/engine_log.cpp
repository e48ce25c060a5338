#include "engine/native/support/engine_log.hpp"

#include <cstdarg>
#include <cstdio>

namespace transcribe {
namespace {
LogSink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

void set_shared_log_sink(LogSink sink, void* user) {
  g_sink = sink;
  g_user = user;
}

void shared_log_printf(int level, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (g_sink != nullptr) {
    g_sink(level, buf, g_user);
  } else {
    std::fputs(buf, stderr);
    std::fputc('\n', stderr);
  }
}

}  // namespace transcribe
