// A thin RAII layer over SQLite for the history and usage stores. Every statement is a
// prepared statement with bound parameters; outside text never becomes part of SQL. A
// connection lives for one operation, but for the one a store keeps for the dictation's
// own writes (KeptDb).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bf::history::sql {

// Error codes carried by the errors of this layer.
inline constexpr std::string_view kDatabaseError = "database";
inline constexpr std::string_view kNoRows = "no_rows";
// The text an expected row that is not there answers with.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

enum class OpenMode { read_write_create, read_only };

class Statement;

class Db {
 public:
  // Opens `path` (URI names accepted, no connection mutex) and sets the 5000 ms lock wait.
  static Result<Db> open(const std::filesystem::path& path, OpenMode mode = OpenMode::read_write_create);
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs SQL text without parameters (one or more statements). Only for our own fixed texts.
  Result<void> exec(std::string_view fixed_sql);
  Result<Statement> prepare(std::string_view fixed_sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  Result<std::int32_t> user_version();
  // A passive checkpoint of the write-ahead log: it waits for no reader or writer. A log
  // folded in whole is then started over by a commit of its own (which does wait for the
  // write lock), so that the next commit only appends to it.
  Result<void> checkpoint();
  // The error of the most recent failed call, as the library words it.
  Error last_error(std::string_view what = {}) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::optional<std::string>& value);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that returns no rows.
  Result<void> run();
  Result<void> reset();

  // Column readers check the stored type: an integer column must hold an integer, a text
  // column text; NULL is accepted only by the optional readers.
  Result<std::int64_t> int64(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  Result<bool> boolean(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  std::string column_name(int col) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error type_error(int col, std::string_view wanted) const;
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Runs `body` between BEGIN IMMEDIATE and COMMIT; any error rolls back.
template <typename F>
auto in_transaction(Db& db, F&& body) -> decltype(body()) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto result = body();
  if (!result) {
    (void)db.exec("ROLLBACK");
    return result;
  }
  if (auto r = db.exec("COMMIT"); !r) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return result;
}

// The connection a store keeps open for the writes on the dictation's path, shared by the
// copies of its handle, one thread at a time. While it is open no other connection's close
// is the last one, so no close checkpoints the log (two syncs) and no open rebuilds the
// log's index; its own commits never checkpoint either. A commit is as safe as on any other
// connection (WAL, synchronous NORMAL); the store checkpoints later, off that path.
class KeptDb {
 public:
  // Opens `path` read-write, synchronous NORMAL, without automatic checkpoints.
  static Result<std::shared_ptr<KeptDb>> open(const std::filesystem::path& path);
  explicit KeptDb(Db db) : db_(std::move(db)) {}

  template <typename F>
  auto with(F&& body) -> decltype(body(std::declval<Db&>())) {
    std::lock_guard g(mu_);
    return body(db_);
  }

 private:
  std::mutex mu_;
  Db db_;
};

}  // namespace bf::history::sql
