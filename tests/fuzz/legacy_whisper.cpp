// The reader of the legacy whisper ".bin" format.
#include "engine/native/core/weights.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "transcribe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silent = (bf::fuzz::quiet(), transcribe_log_set(nullptr, nullptr), true);
  (void)silent;
  static bf::fuzz::MemFile file;
  const std::string& path = file.put(data, size);
  transcribe::LegacyWhisperFile out;
  (void)transcribe::load_legacy_whisper_bin(path.c_str(), &out);
  return 0;
}
