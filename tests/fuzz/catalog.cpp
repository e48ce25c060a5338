// The model catalog's decoder.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "managers/models/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  (void)bf::models::Catalog::parse(bf::fuzz::as_text(data, size));
  return 0;
}
