#include "history/salvage.hpp"

#include <sqlite3.h>

#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "history/migrations.hpp"

namespace bf::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSideFiles[] = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

void remove_with_side_files(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  for (auto s : kSideFiles) fs::remove(with_suffix(p, s), ec);
}

// The column names of `table` as SQLite reports them; nothing when the schema cannot be read.
std::vector<std::string> columns_of(sql::Db& db, std::string_view table) {
  std::vector<std::string> out;
  auto st = db.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto n = st->text(0)) out.push_back(*n);
  }
  return out;
}

struct Copier {
  sql::Db& from;
  sql::Db& to;
  std::string select, insert;
  std::size_t ncols = 0;
  Recovery& out;

  // Copies rows from `start` on until the end or the first damaged read; the rowid of the
  // last row read, or nothing when the very first read failed. A row whose rowid is not past
  // the last one's (a damaged page can hand them out of order) ends the run as a damaged read
  // would: the next run starts past the last, so the copy always moves on.
  std::optional<std::int64_t> run_from(std::int64_t start, bool& finished) {
    finished = false;
    sqlite3_stmt* sel = nullptr;
    if (sqlite3_prepare_v2(from.raw(), select.c_str(), -1, &sel, nullptr) != SQLITE_OK) {
      sqlite3_finalize(sel);
      finished = true;
      return std::nullopt;
    }
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(to.raw(), insert.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
      sqlite3_finalize(sel);
      sqlite3_finalize(ins);
      finished = true;
      return std::nullopt;
    }
    sqlite3_bind_int64(sel, 1, start);
    std::optional<std::int64_t> last;
    for (;;) {
      const int rc = sqlite3_step(sel);
      if (rc == SQLITE_DONE) {
        finished = true;
        break;
      }
      if (rc != SQLITE_ROW) break;  // a damaged stretch
      const std::int64_t id = sqlite3_column_int64(sel, 0);
      if (id < start || (last && id <= *last)) break;
      last = id;
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
      for (std::size_t c = 0; c <= ncols; ++c)
        sqlite3_bind_value(ins, static_cast<int>(c + 1), sqlite3_column_value(sel, static_cast<int>(c)));
      if (sqlite3_step(ins) == SQLITE_DONE)
        ++out.copied;
      else
        ++out.lost;
      if (*last == std::numeric_limits<std::int64_t>::max()) {
        finished = true;
        break;
      }
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    return last;
  }
};

Result<void> copy_rows(const fs::path& source, const fs::path& dest, std::string_view table, Recovery& out) {
  auto from = sql::Db::open(source);
  if (!from) return {};  // nothing readable: the fresh file stays empty
  auto to = sql::Db::open(dest);
  if (!to) return fail(to.error());
  const auto wanted = columns_of(*to, table);
  const auto present = columns_of(*from, table);
  std::vector<std::string> cols;
  for (const auto& w : wanted)
    for (const auto& p : present)
      if (w == p) cols.push_back(w);  // only our own column names ever reach the SQL
  if (cols.empty()) return {};
  std::string list, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    list += ", \"" + cols[i] + "\"";
    marks += fmt::format(", ?{}", i + 2);
  }
  Copier c{*from, *to,
           fmt::format("SELECT rowid{} FROM \"{}\" WHERE rowid >= ?1 ORDER BY rowid", list, table),
           fmt::format("INSERT INTO \"{}\" (rowid{}) VALUES (?1{})", table, list, marks), cols.size(), out};
  if (auto r = to->exec("BEGIN"); !r) return r;
  std::int64_t start = std::numeric_limits<std::int64_t>::min();
  std::int64_t gap = 1;
  for (bool first = true;; first = false) {
    bool finished = false;
    auto last = c.run_from(start, finished);
    if (finished) break;
    if (first && !last) {
      start = 1;  // damaged from the very start: our ids begin at 1
      continue;
    }
    // Past a damaged stretch: step over it, further each time nothing can be read.
    if (last) {
      start = *last;
      gap = 1;
    }
    if (start > std::numeric_limits<std::int64_t>::max() - gap) break;
    start += gap;
    if (gap > (std::numeric_limits<std::int64_t>::max() >> 1)) break;
    gap *= 2;
  }
  return to->exec("COMMIT");
}

}  // namespace

bool worth_salvaging(const Error& e) {
  const std::string text = e.full();
  for (int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_READONLY, SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM,
                   SQLITE_CANTOPEN, SQLITE_PERM, SQLITE_INTERRUPT})
    if (text.find(sqlite3_errstr(code)) != std::string::npos) return false;
  return true;
}

Result<void> check_sound(sql::Db& db) {
  auto st = db.prepare("PRAGMA quick_check(1)");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("the database check gave no answer");
  auto verdict = st->text(0);
  if (!verdict) return fail(verdict.error());
  if (*verdict != "ok") return fail(*verdict);
  return {};
}

Result<Recovery> replace_damaged(const fs::path& db, std::span<const std::string_view> migrations,
                                 std::string_view table, std::int64_t now_secs) {
  Recovery out;
  std::error_code ec;
  out.kept = with_suffix(db, fmt::format(".unreadable-{}", now_secs));
  for (int n = 2; fs::exists(fs::symlink_status(out.kept, ec)); ++n)
    out.kept = with_suffix(db, fmt::format(".unreadable-{}-{}", now_secs, n));
  if (fs::rename(db, out.kept, ec); ec) return fail(fmt::format("{}: cannot be moved aside: {}", db.string(), ec.message()));
  for (auto s : kSideFiles)
    if (fs::exists(fs::symlink_status(with_suffix(db, s), ec))) fs::rename(with_suffix(db, s), with_suffix(out.kept, s), ec);

  // SQLite may roll back a journal or fold in a log when it opens a file: it reads a scratch
  // copy, so the kept file stays as it was found.
  const fs::path scratch = with_suffix(db, ".salvage");
  remove_with_side_files(scratch);
  fs::copy_file(out.kept, scratch, ec);
  for (auto s : {"-wal", "-journal"})
    if (!ec && fs::exists(with_suffix(out.kept, s))) fs::copy_file(with_suffix(out.kept, s), with_suffix(scratch, s), ec);

  const fs::path fresh = with_suffix(db, ".new");
  remove_with_side_files(fresh);
  {
    auto f = sql::Db::open(fresh);
    if (!f) return fail(f.error());
    auto m = migrate(*f, migrations);
    if (!m) return fail(m.error());
  }
  if (!ec) {
    auto copied = copy_rows(scratch, fresh, table, out);
    if (!copied) {
      remove_with_side_files(scratch);
      return fail(copied.error());
    }
  }
  remove_with_side_files(scratch);
  if (fs::rename(fresh, db, ec); ec) return fail(fmt::format("{}: {}", db.string(), ec.message()));
  return out;
}

}  // namespace bf::history
