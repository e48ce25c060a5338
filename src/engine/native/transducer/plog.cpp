#include "engine/native/transducer/plog.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace transcribe::parakeet {
namespace {
std::atomic<PlogSink> g_sink{nullptr};
std::atomic<void*> g_user{nullptr};
}  // namespace

void set_plog_sink(PlogSink sink, void* user) {
  g_user.store(user);
  g_sink.store(sink);
}

void plog(int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  PlogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", buf);
    return;
  }
  sink(level, buf, g_user.load());
}

}  // namespace transcribe::parakeet
