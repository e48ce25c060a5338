#include "engine/native/transducer/plog.hpp"

#include <cstdarg>
#include <cstdio>

#include "engine/native/core/log.hpp"

namespace transcribe::parakeet {

void set_plog_sink(PlogSink sink, void* user) { transcribe_log_set(sink, user); }

void plog(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  transcribe::log_vprintf(level, format, ap);
  va_end(ap);
}

}  // namespace transcribe::parakeet
