// The owner-only credential file: a read, then a write over whatever the file held.
#include "base/files.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "platform/credentials/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto file = scratch.fresh() / "credentials.json";
  if (!bf::write_file_atomic(file, bf::fuzz::as_text(data, size))) return 0;
  auto store = bf::platform::make_file_credential_store(file, std::make_shared<bf::ManualClock>());
  (void)store->get("openai");
  (void)store->set("groq", "key");
  return 0;
}
