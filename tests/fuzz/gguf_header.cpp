// The bounded GGUF header reader that describes custom model files: the buffer parser, and
// the file reader with its growing reads.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "managers/models/gguf_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  (void)bf::models::parse_gguf_buffer(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  static bf::fuzz::MemFile file;
  (void)bf::models::read_gguf_metadata(file.put(data, size));
  return 0;
}
