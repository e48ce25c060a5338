// A natural-voice pack from any bytes: the ZIP listing, every entry read on its own (each
// bounded), and each entry taken as a float32 .npy array.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "read/engine/g2p/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::MemFile file;
  const auto bytes = bf::fuzz::as_text(data, size);
  (void)bf::read::read_npy_f32(bytes);
  if (auto pack = bf::read::ZipArchive::open_file(file.put(data, size)))
    for (const auto& name : pack->names())
      if (auto entry = pack->read_entry(name); entry && *entry) (void)bf::read::read_npy_f32(**entry);
  if (auto whole = bf::read::ZipArchive::open_memory(bytes))
    for (const auto& [name, entry] : whole->entries()) (void)bf::read::read_npy_f32(entry);
  return 0;
}
