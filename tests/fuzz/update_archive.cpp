// The update archive's unpacking into a staging folder, from any bytes: every entry must land
// inside the staging folder or the archive is refused.
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  static bf::fuzz::MemFile file;
  const auto& dir = scratch.fresh();
  const auto& path = file.put(data, size);
  std::error_code ec;
  std::filesystem::create_directories(dir / "releases", ec);
  (void)bf::updates::unpack_release(path, dir / "releases" / "staging");
  // Whatever happened, nothing may appear beside the staging folder.
  for (const auto& e : std::filesystem::directory_iterator(dir / "releases", ec))
    if (e.path().filename() != "staging") std::abort();
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename() != "releases") std::abort();
  return 0;
}
