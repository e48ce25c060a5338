#include "history/usage_store.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "history/migrations.hpp"
#include "history/salvage.hpp"
#include "history/sqlite.hpp"
#include "text/unicode.hpp"

namespace bf::history {

namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<sql::Db> connect(const std::filesystem::path& path) {
  auto db = sql::Db::open(path);
  if (!db) return db;
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  return db;
}

bool is_ideograph(char32_t c) {
  return (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_letter_or_digit(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0xAA && text::uni::is_alphabetic(c)) return true;
  if (c >= 0xB2 && text::uni::is_numeric(c)) return true;
  return false;
}

}  // namespace

Error usage_db_migration_error(const Error& migration_error) {
  return Error(fmt::format("usage db migration failed: {}", migration_error.full()), "usage_migration");
}

namespace {
// Opens and brings up to date; `damaged` is set when the failure is the file's own and a
// fresh file would cure it (a newer schema is not damage: it stays as it is).
Result<void> open_checked(const std::filesystem::path& path, bool& damaged) {
  damaged = false;
  {
    auto db = sql::Db::open(path);
    if (!db) return fail(db.error());
    // A newer file is refused before anything (the journal mode included) changes it; a
    // damaged one is found before the migration and the journal mode touch it.
    auto version = db->user_version();
    if (!version) {
      damaged = worth_salvaging(version.error());
      return fail(usage_db_migration_error(version.error()));
    }
    if (*version <= static_cast<std::int32_t>(kUsageMigrations.size())) {
      if (auto sound = check_sound(*db); !sound) {
        damaged = worth_salvaging(sound.error());
        return fail(usage_db_migration_error(sound.error()));
      }
    }
    auto out = migrate(*db, kUsageMigrations);
    if (!out) {
      damaged = out.error().code != kNewerSchema && worth_salvaging(out.error());
      return fail(usage_db_migration_error(out.error()));
    }
  }
  auto db = sql::Db::open(path);
  if (!db) return fail(db.error());
  if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return fail(usage_db_migration_error(r.error()));
  return {};
}
}  // namespace

Result<UsageStore> UsageStore::open(const Result<std::filesystem::path>& data_dir) {
  if (!data_dir) return fail(data_dir.error());
  auto path = *data_dir / "usage.db";
  bool damaged = false;
  if (auto r = open_checked(path, damaged); !r) return fail(r.error());
  log::debug(kUsageTarget, "usage store ready at {}", quoted(path));
  return UsageStore(std::move(path));
}

std::optional<UsageStore> UsageStore::open_at_startup(const Result<std::filesystem::path>& data_dir,
                                                      const Clock& clock, std::optional<Recovery>* recovered) {
  if (!data_dir) {
    log::error(kAppTarget, "usage store unavailable, insights will be empty: {}", data_dir.error().full());
    return std::nullopt;
  }
  auto path = *data_dir / "usage.db";
  bool damaged = false;
  auto first = open_checked(path, damaged);
  if (!first && damaged) {
    // Kept aside as it was; the statistics start again from what can still be read.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    auto rec = replace_damaged(path, kUsageMigrations, "usage_events", now);
    if (!rec) {
      log::error(kAppTarget, "usage store unavailable, insights will be empty: {}: {}", first.error().full(),
                 rec.error().full());
      return std::nullopt;
    }
    log::warn(kUsageTarget, "usage: {} could not be used ({}); kept it as {} and recovered {} rows", path.string(),
              first.error().full(), rec->kept.string(), rec->copied);
    if (recovered) *recovered = *rec;
    first = open_checked(path, damaged);
  }
  if (!first) {
    log::error(kAppTarget, "usage store unavailable, insights will be empty: {}", first.error().full());
    return std::nullopt;
  }
  log::debug(kUsageTarget, "usage store ready at {}", quoted(path));
  return UsageStore(std::move(path));
}

UsageStore::UsageStore(std::filesystem::path path) : path_(std::move(path)) {
  if (auto kept = sql::KeptDb::open(path_))
    kept_ = std::move(*kept);
  else
    log::warn(kUsageTarget, "usage: no connection kept for the rows: {}", kept.error().full());
}

namespace {
template <typename F>
Result<void> on_writer(const std::shared_ptr<sql::KeptDb>& kept, const std::filesystem::path& path, F&& body) {
  if (kept) return kept->with(body);
  auto db = connect(path);
  if (!db) return fail(db.error());
  return body(*db);
}
}  // namespace

Result<void> UsageStore::record_checked(const UsageEvent& e) const {
  return on_writer(kept_, path_, [&](sql::Db& db) -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars, model, language, translated, "
        "post_processed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return fail(st.error());
    for (auto r : {st->bind(1, e.ts), st->bind(2, e.audio_ms), st->bind(3, e.transcribe_ms), st->bind(4, e.words),
                   st->bind(5, e.chars), st->bind(6, e.model), st->bind(7, e.language), st->bind(8, e.translated),
                   st->bind(9, e.post_processed)})
      if (!r) return fail(r.error());
    return st->run();
  });
}

void UsageStore::record(const UsageEvent& e) const {
  if (auto r = record_checked(e); !r) log::error(kUsageTarget, "usage: failed to record event: {}", r.error().full());
}

void UsageStore::note_focus_verdict(bool changed) const {
  auto r = on_writer(kept_, path_, [&](sql::Db& db) -> Result<void> {
    auto st = db.prepare(
        "UPDATE usage_events SET focus_changed = ?1 WHERE id = (SELECT MAX(id) FROM usage_events)");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, std::int64_t{changed ? 1 : 0}); !b) return fail(b.error());
    return st->run();
  });
  if (!r) log::error(kUsageTarget, "usage: failed to note focus verdict: {}", r.error().full());
}

Result<void> UsageStore::clear() const {
  auto db = connect(path_);
  if (!db) return fail(db.error());
  return db->exec("DELETE FROM usage_events");
}

Result<void> UsageStore::checkpoint_log() const {
  auto db = connect(path_);
  if (!db) return fail(db.error());
  return db->checkpoint();
}

std::int64_t count_words(std::string_view text) {
  std::int64_t total = 0;
  std::int64_t ideographs = 0, runs = 0;
  bool in_token = false, in_run = false;
  auto end_token = [&] {
    if (in_token) total += ideographs == 0 ? 1 : ideographs + runs;
    in_token = in_run = false;
    ideographs = runs = 0;
  };
  for (char32_t c : text::uni::to_u32(text)) {
    if (text::uni::is_white_space(c)) {
      end_token();
      continue;
    }
    in_token = true;
    if (is_ideograph(c)) {
      ++ideographs;
      in_run = false;
    } else if (is_letter_or_digit(c)) {
      if (!in_run) ++runs;
      in_run = true;
    } else {
      in_run = false;
    }
  }
  end_token();
  return total;
}

std::int64_t count_chars(std::string_view text) { return static_cast<std::int64_t>(text::uni::to_u32(text).size()); }

}  // namespace bf::history
