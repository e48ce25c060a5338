// Both WAV readers: the headless one that reads a file in pieces, and the whole-buffer
// parser of the virtual microphone and the feedback sounds.
#include "app/headless_runs/wav_input.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "platform/audio/virtual_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::MemFile file;
  const std::string& path = file.put(data, size);
  if (auto h = bf::headless::read_wav_header(path); h && h->data_bytes > h->data_claimed) __builtin_trap();
  (void)bf::headless::load_wav_samples(path);
  (void)bf::platform::audio::parse_wav(bf::fuzz::as_text(data, size));
  return 0;
}
