// The decoder of "transcribe_speed.json" and the writer of what it kept.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "managers/transcription/speeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  auto rates = bf::transcription::parse_rates(std::string(bf::fuzz::as_text(data, size)));
  if (rates && !bf::transcription::parse_rates(bf::transcription::serialize_rates(*rates))) __builtin_trap();
  return 0;
}
