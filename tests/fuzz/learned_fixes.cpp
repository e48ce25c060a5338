// The learned fixes store's reading of "learned_fixes.json", then one rewrite with the fixes.
#include "base/files.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "text/learned_fixes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto& dir = scratch.fresh();
  if (!bf::write_file_atomic(dir / "learned_fixes.json", bf::fuzz::as_text(data, size))) return 0;
  auto state = bf::text::vocab::init(bf::Result<std::filesystem::path>(dir), std::nullopt,
                                     std::make_shared<bf::ManualClock>());
  if (state) (void)state->apply("the quick brown fox");
  return 0;
}
