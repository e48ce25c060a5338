// The history's start on a "history.db" of any bytes: the soundness check, the migration, the
// recovery of a damaged file and the first page.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "base/files.hpp"
#include "history/history_manager.hpp"
#include "history/usage_overview.hpp"
#include "history/usage_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto& dir = scratch.fresh();
  const auto bytes = bf::fuzz::as_text(data, size);
  if (!bf::write_file_atomic(dir / "history.db", bytes)) return 0;
  if (!bf::write_file_atomic(dir / "usage.db", bytes)) return 0;
  auto clock = std::make_shared<bf::ManualClock>();
  if (auto m = bf::history::HistoryManager::create(dir, {.clock = clock})) {
    (void)m->page(std::nullopt, std::nullopt);
    (void)m->page(std::nullopt, 10);
  }
  if (auto usage = bf::history::UsageStore::open_at_startup(dir, *clock))
    (void)bf::history::compute_usage_overview(usage->path(), bf::history::UsageRange::all, *clock, nullptr);
  return 0;
}
