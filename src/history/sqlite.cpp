// The SQLite layer: opening with the stores' flags, prepared statements, typed columns.
#include "history/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace bf::history::sql {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Error db_error(sqlite3* db, std::string_view what) {
  std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
  if (!what.empty()) msg = fmt::format("{}: {}", what, msg);
  return Error(std::move(msg), std::string(kDatabaseError));
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= mode == OpenMode::read_only ? SQLITE_OPEN_READONLY
                                       : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = raw ? db_error(raw, {}) : Error(sqlite3_errstr(rc), std::string(kDatabaseError));
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  return Db(raw);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Db::exec(std::string_view fixed_sql) {
  std::string text(fixed_sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(std::move(m), std::string(kDatabaseError));
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view fixed_sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, fixed_sql.data(), static_cast<int>(fixed_sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(db_error(db_, {}));
  }
  return Statement(db_, st);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

Result<std::int32_t> Db::user_version() {
  auto st = prepare("PRAGMA user_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRowsMessage), std::string(kNoRows));
  auto v = st->int64(0);
  if (!v) return fail(v.error());
  return static_cast<std::int32_t>(*v);
}

Result<void> Db::checkpoint() {
  int in_log = 0, folded = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &folded);
  // Busy: another connection is checkpointing the same log just now.
  if (rc == SQLITE_BUSY) return {};
  if (rc != SQLITE_OK) return fail(db_error(db_, "checkpoint"));
  if (in_log <= 0 || folded < in_log) return {};
  // A log folded in whole is started over by the next commit, which syncs the new log's header
  // before its first page: on the next dictation's way to the paste. A commit that writes the
  // version number back as it is starts the log over here instead.
  return in_transaction(*this, [&]() -> Result<void> {
    auto v = user_version();
    if (!v) return fail(v.error());
    return exec(fmt::format("PRAGMA user_version = {}", *v));
  });
}

Result<std::shared_ptr<KeptDb>> KeptDb::open(const std::filesystem::path& path) {
  auto db = Db::open(path);
  if (!db) return fail(db.error());
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  // A first read takes the shared lock the connection then holds while it is open.
  if (auto v = db->user_version(); !v) return fail(v.error());
  sqlite3_wal_autocheckpoint(db->raw(), 0);
  return std::make_shared<KeptDb>(std::move(*db));
}

Error Db::last_error(std::string_view what) const { return db_error(db_, what); }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) return fail(db_error(db_, {}));
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return fail(db_error(db_, {}));
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(st_, index) != SQLITE_OK) return fail(db_error(db_, {}));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db_, {}));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

Result<void> Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

Error Statement::type_error(int col, std::string_view wanted) const {
  static constexpr const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int t = sqlite3_column_type(st_, col);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                           kNames[t >= 1 && t <= 5 ? t : 0], col, column_name(col), wanted),
               std::string(kDatabaseError));
}

Result<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return fail(type_error(col, "Integer"));
  return sqlite3_column_int64(st_, col);
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  int t = sqlite3_column_type(st_, col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return fail(type_error(col, "Integer or Null"));
  return std::optional<std::int64_t>{sqlite3_column_int64(st_, col)};
}

Result<bool> Statement::boolean(int col) const {
  auto v = int64(col);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return fail(type_error(col, "Text"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  int t = sqlite3_column_type(st_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return fail(type_error(col, "Text or Null"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return std::optional<std::string>{
      std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))};
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}

}  // namespace bf::history::sql
