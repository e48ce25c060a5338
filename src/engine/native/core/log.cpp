#include "engine/native/core/log.hpp"

#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace transcribe {
namespace {

void silenced(int, const char*, void*) {}

void ggml_bridge(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  static const int kMap[] = {0, 4, 1, 2, 3, 5};
  int lvl = (level >= 0 && level <= 5) ? kMap[level] : 1;
  log_printf(lvl, "%s", buf);
}

}  // namespace

void install_ggml_log_bridge() { ggml_log_set(&ggml_bridge, nullptr); }

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user) {
  transcribe::set_log_sink(callback ? callback : &transcribe::silenced, user);
  transcribe::install_ggml_log_bridge();
}
