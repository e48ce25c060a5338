// The settings store's reading of "settings_store.json": parse, decode, salvage of damaged
// fields and the write of the repaired record.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "base/files.hpp"
#include "settings/store.hpp"

namespace {

struct MemoryCredentials : bf::platform::CredentialStore {
  std::map<std::string, std::string, std::less<>> items;
  bf::Result<std::optional<std::string>> get(std::string_view a) override {
    auto it = items.find(a);
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bf::Result<void> set(std::string_view a, std::string_view v) override {
    items[std::string(a)] = std::string(v);
    return {};
  }
  bf::Result<void> remove(std::string_view a) override {
    if (auto it = items.find(a); it != items.end()) items.erase(it);
    return {};
  }
  std::string_view kind() const override { return "memory"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto& dir = scratch.fresh();
  if (!bf::write_file_atomic(dir / bf::settings::kStoreFileName, bf::fuzz::as_text(data, size))) return 0;
  bf::settings::SettingsStore store(dir, std::make_shared<MemoryCredentials>(), std::make_shared<bf::ManualClock>());
  (void)store.settings_from_store();
  return 0;
}
