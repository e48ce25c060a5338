#include "history/migrations.hpp"

#include <fmt/format.h>

namespace bf::history {

Result<MigrationOutcome> migrate(sql::Db& db, std::span<const std::string_view> migrations) {
  const auto latest = static_cast<std::int32_t>(migrations.size());
  auto before = db.user_version();
  if (!before) return fail(before.error());
  MigrationOutcome out{*before, *before};
  if (*before > latest)
    return fail(fmt::format("database schema version {} is newer than this build supports ({})",
                            *before, latest),
                std::string(kNewerSchema));
  if (*before == latest) return out;
  auto ran = sql::in_transaction(db, [&]() -> Result<void> {
    for (auto k = static_cast<std::size_t>(std::max(*before, 0)); k < migrations.size(); ++k) {
      if (auto r = db.exec(migrations[k]); !r)
        return fail(std::move(r.error()).context(fmt::format("migration {}", k + 1)));
    }
    // The version is our own constant, never outside input.
    return db.exec(fmt::format("PRAGMA user_version = {}", latest));
  });
  if (!ran) return fail(ran.error());
  auto after = db.user_version();
  if (!after) return fail(after.error());
  out.after = *after;
  return out;
}

}  // namespace bf::history
