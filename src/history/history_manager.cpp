// HistoryManager: the history table, its recordings and its events.
#include "history/history_manager.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "history/local_time.hpp"
#include "history/migrations.hpp"
#include "history/salvage.hpp"
#include "history/sqlite.hpp"
#include "settings/store.hpp"
#include "text/unicode.hpp"

namespace bf::history {

namespace {

constexpr std::string_view kColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested";

std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error read_only_error() {
  return Error("history is read-only: history.db was written by a newer version of Brook Fen",
               std::string(kReadOnlyCode));
}

// Builds an entry from a row of the nine columns in declaration order.
Result<HistoryEntry> entry_from_row(const sql::Statement& st) {
  HistoryEntry e;
  auto id = st.int64(0);
  if (!id) return fail(id.error());
  e.id = *id;
  auto file = st.text(1);
  if (!file) return fail(file.error());
  e.file_name = std::move(*file);
  auto ts = st.int64(2);
  if (!ts) return fail(ts.error());
  e.timestamp = *ts;
  auto saved = st.boolean(3);
  if (!saved) return fail(saved.error());
  e.saved = *saved;
  auto title = st.text(4);
  if (!title) return fail(title.error());
  e.title = std::move(*title);
  auto text = st.text(5);
  if (!text) return fail(text.error());
  e.transcription_text = std::move(*text);
  auto pp = st.opt_text(6);
  if (!pp) return fail(pp.error());
  e.post_processed_text = std::move(*pp);
  auto prompt = st.opt_text(7);
  if (!prompt) return fail(prompt.error());
  e.post_process_prompt = std::move(*prompt);
  auto req = st.boolean(8);
  if (!req) return fail(req.error());
  e.post_process_requested = *req;
  return e;
}

Result<std::optional<HistoryEntry>> read_one(sql::Statement& st) {
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<HistoryEntry>{};
  auto e = entry_from_row(st);
  if (!e) return fail(e.error());
  return std::optional<HistoryEntry>{std::move(*e)};
}

Result<std::optional<HistoryEntry>> entry_by_id(sql::Db& db, std::int64_t id) {
  auto st = db.prepare(fmt::format("SELECT {} FROM transcription_history WHERE id = ?1", kColumns));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  return read_one(*st);
}

bool exists_no_follow(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

}  // namespace

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  j["post_processed_text"] = e.post_processed_text ? nlohmann::ordered_json(*e.post_processed_text) : nullptr;
  j["post_process_prompt"] = e.post_process_prompt ? nlohmann::ordered_json(*e.post_process_prompt) : nullptr;
  j["post_process_requested"] = e.post_process_requested;
  return j;
}

nlohmann::ordered_json to_json(const HistoryUpdatePayload& p) {
  using A = HistoryUpdatePayload::Action;
  static constexpr std::array<const char*, 5> kNames = {"added", "updated", "deleted", "toggled", "cleared"};
  nlohmann::ordered_json j;
  j["action"] = kNames[static_cast<std::size_t>(p.action)];
  switch (p.action) {
    case A::added:
    case A::updated:
      j["entry"] = p.entry ? to_json(*p.entry) : nlohmann::ordered_json(nullptr);
      break;
    case A::deleted:
    case A::toggled:
      j["id"] = p.id;
      break;
    case A::cleared:
      break;
  }
  return j;
}

nlohmann::ordered_json to_json(const PaginatedHistory& page) {
  nlohmann::ordered_json j;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : page.entries) j["entries"].push_back(to_json(e));
  j["has_more"] = page.has_more;
  return j;
}

std::string entry_title(std::int64_t unix_seconds, const date::time_zone* zone) {
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  auto local = to_local(unix_seconds, zone);
  if (!local) return fmt::format("Recording {}", unix_seconds);
  auto day = date::floor<date::days>(*local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> tod{*local - day};
  int hour = static_cast<int>(tod.hours().count());
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {:>2}, {:04} - {:>2}:{:02}{}", kMonths[unsigned(ymd.month()) - 1],
                     unsigned(ymd.day()), int(ymd.year()), h12, tod.minutes().count(),
                     hour < 12 ? "AM" : "PM");
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<HistoryManager> HistoryManager::create(const Result<fs::path>& data_dir, Deps deps) {
  if (!data_dir) return fail(data_dir.error());
  auto inner = std::make_shared<Inner>();
  inner->recordings_dir = *data_dir / "recordings";
  inner->db_path = *data_dir / "history.db";
  inner->deps = std::move(deps);
  if (!inner->deps.clock) inner->deps.clock = Clock::system();

  std::error_code ec;
  if (!exists_no_follow(inner->recordings_dir)) {
    fs::create_directories(inner->recordings_dir, ec);
    if (ec)
      return fail(fmt::format("create {}: {}", inner->recordings_dir.string(), ec.message()), "io");
    log::debug(kHistoryTarget, "Created recordings directory: {}", inner->recordings_dir.string());
  }

  log::info(kHistoryTarget, "Initializing database at {}", quoted(inner->db_path));
  const auto latest = static_cast<std::int32_t>(kHistoryMigrations.size());
  // Soundness and the migration come before the journal mode changes anything, so a file
  // that turns out damaged is kept aside exactly as it was found.
  std::optional<Error> damage;
  {
    auto db = sql::Db::open(inner->db_path);
    if (!db) return fail(db.error());
    auto before = db->user_version();
    if (!before) {
      damage = before.error();
    } else {
      log::debug(kHistoryTarget, "Database version before migration: {}", *before);
      if (*before > latest) {
        // Written by a newer build: leave the file as it is and offer it read-only, so that
        // going back to an older version keeps the app usable and the entries safe.
        log::warn(kHistoryTarget,
                  "history: {} has schema version {}, newer than this build's {}; the history is read-only",
                  inner->db_path.string(), *before, latest);
        inner->read_only = true;
        return HistoryManager(std::move(inner));
      }
      if (auto sound = check_sound(*db); !sound) {
        damage = sound.error();
      } else if (auto out = migrate(*db, kHistoryMigrations); !out) {
        damage = out.error();
      } else if (out->before < out->after) {
        log::info(kHistoryTarget, "Database migrated from version {} to {}", out->before, out->after);
      } else {
        log::debug(kHistoryTarget, "Database already at latest version {}", out->after);
      }
    }
  }
  if (damage) {
    // Busy, full, read-only or failing disks pass; only a damaged file is replaced.
    if (!worth_salvaging(*damage)) return fail(*damage);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         inner->deps.clock->wall_now().time_since_epoch()).count();
    auto rec = replace_damaged(inner->db_path, kHistoryMigrations, "transcription_history", now);
    if (!rec) return fail(std::move(rec.error()).context(fmt::format("history.db is damaged ({})", damage->full())));
    log::warn(kHistoryTarget, "history: {} could not be used ({}); kept it as {} and recovered {} entries ({} lost)",
              inner->db_path.string(), damage->full(), rec->kept.string(), rec->copied, rec->lost);
    inner->recovered = std::move(*rec);
  }
  {
    // WAL keeps committed entries through a crash at any moment.
    auto db = sql::Db::open(inner->db_path);
    if (!db) return fail(db.error());
    if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return fail(r.error());
  }
  if (auto kept = sql::KeptDb::open(inner->db_path))
    inner->kept = std::move(*kept);
  else
    log::warn(kHistoryTarget, "history: no connection kept for the saves: {}", kept.error().full());
  return HistoryManager(std::move(inner));
}

namespace {
// WAL with NORMAL sync: a commit survives the process dying at any moment (the log is
// written before the commit returns); only a power cut may lose the latest commits, and
// the file stays consistent either way. While the kept connection is open no close folds
// the log back into the file: checkpoint_log does, off the dictation's path.
Result<sql::Db> connect(const fs::path& path, bool read_only) {
  auto db = sql::Db::open(path, read_only ? sql::OpenMode::read_only : sql::OpenMode::read_write_create);
  if (!db) return db;
  if (!read_only) {
    if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  }
  return db;
}
}  // namespace

std::uint64_t HistoryManager::history_limit() const {
  if (!inner_->deps.settings) return 5;
  return inner_->deps.settings->settings_from_store().history_limit;
}

void HistoryManager::emit_logged(const HistoryUpdatePayload& payload) const {
  if (auto r = emit_history_update(payload); !r)
    log::error(kHistoryTarget, "Failed to emit history-updated event: {}", r.error().full());
}

Result<void> HistoryManager::emit_history_update(const HistoryUpdatePayload& payload) const {
  if (!inner_->deps.events) return {};
  try {
    inner_->deps.events->emit(kHistoryEvent, to_json(payload));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

std::optional<fs::path> HistoryManager::recording_path(std::string_view file_name) const {
  if (!is_plain_file_name(file_name)) return std::nullopt;
  return inner_->recordings_dir / std::string(file_name);
}

std::optional<fs::path> HistoryManager::playable_recording(std::string_view request_path) const {
  if (!request_path.starts_with(kRecordingRequestPrefix)) return std::nullopt;
  const std::string_view name = request_path.substr(kRecordingRequestPrefix.size());
  if (!is_plain_file_name(name) || name.starts_with('.')) return std::nullopt;
  // A link inside the folder must not lead a page out of it: both sides resolved.
  std::error_code ec;
  const fs::path dir = fs::canonical(inner_->recordings_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(dir / std::string(name), ec);
  if (ec || file.parent_path() != dir || !fs::is_regular_file(file, ec) || ec) return std::nullopt;
  return file;
}

std::string_view recording_mime_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".wav") return "audio/wav";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".mp3") return "audio/mpeg";
  return "application/octet-stream";
}

Result<HistoryEntry> HistoryManager::save_transcription(std::string file_name, std::string transcription_text,
                                                        bool post_process_requested,
                                                        std::optional<std::string> post_processed_text,
                                                        std::optional<std::string> post_process_prompt,
                                                        std::optional<std::int64_t> recorded_at) const {
  if (inner_->read_only) return fail(read_only_error());
  const std::int64_t ts = recorded_at.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(inner_->deps.clock->wall_now().time_since_epoch()).count());
  HistoryEntry e;
  e.file_name = std::move(file_name);
  e.timestamp = ts;
  e.saved = false;
  e.title = entry_title(ts, inner_->deps.zone);
  e.transcription_text = std::move(transcription_text);
  e.post_processed_text = std::move(post_processed_text);
  e.post_process_prompt = std::move(post_process_prompt);
  e.post_process_requested = post_process_requested;
  // The insert, the pruning and the look back share one connection.
  auto store = [&](sql::Db& db) -> Result<bool> {
    auto st = db.prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return fail(st.error());
    for (auto r : {st->bind(1, std::string_view(e.file_name)), st->bind(2, e.timestamp), st->bind(3, false),
                   st->bind(4, std::string_view(e.title)), st->bind(5, std::string_view(e.transcription_text)),
                   st->bind(6, e.post_processed_text), st->bind(7, e.post_process_prompt),
                   st->bind(8, e.post_process_requested)})
      if (!r) return fail(r.error());
    if (auto r = st->run(); !r) return fail(r.error());
    e.id = db.last_insert_rowid();
    log::debug(kHistoryTarget, "Saved history entry with id {}", e.id);
    // The row is stored whatever the pruning does: a failed pruning is logged, not reported
    // as a failed store, and the pages still learn of the new entry.
    if (auto r = prune(db); !r)
      log::error(kHistoryTarget, "history: pruning after storing entry {} failed: {}", e.id, r.error().full());
    // With a limit of 0 the new row is pruned at once; announcing it would show the pages an
    // entry that no longer exists.
    auto still_there = entry_by_id(db, e.id);
    return !still_there || *still_there;
  };
  Result<bool> announce = fail("unsaved");
  if (inner_->kept) {
    announce = inner_->kept->with(store);
  } else {
    auto db = connect(inner_->db_path, false);
    if (!db) return fail(db.error());
    announce = store(*db);
  }
  if (!announce) return fail(announce.error());
  if (*announce) emit_logged(HistoryUpdatePayload::added(e));
  return e;
}

Result<void> HistoryManager::checkpoint_log() const {
  if (inner_->read_only) return {};
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  return db->checkpoint();
}

Result<void> HistoryManager::cleanup_old_entries() const {
  if (inner_->read_only) return fail(read_only_error());
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  return prune(*db);
}

Result<void> HistoryManager::prune(sql::Db& db) const {
  const std::uint64_t limit = history_limit();
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  {
    // id breaks ties between rows stored in the same second: the newer row stays.
    auto st = db.prepare(
        "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY timestamp DESC, id DESC");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = st->int64(0);
      if (!id) return fail(id.error());
      auto name = st->text(1);
      if (!name) return fail(name.error());
      pairs.emplace_back(*id, std::move(*name));
    }
  }
  if (pairs.size() <= limit) return {};
  auto del = db.prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!del) return fail(del.error());
  std::uint64_t deleted_files = 0;
  for (std::size_t i = static_cast<std::size_t>(limit); i < pairs.size(); ++i) {
    const auto& [id, name] = pairs[i];
    (void)del->reset();
    if (auto b = del->bind(1, id); !b) return fail(b.error());
    if (auto r = del->run(); !r) return fail(r.error());
    if (text::uni::trim(name).empty()) continue;
    auto path = recording_path(name);
    if (!path) {
      log::warn(kHistoryTarget, "history: entry {} names no plain recording file ({}); nothing deleted", id, name);
      continue;
    }
    if (!exists_no_follow(*path)) continue;
    std::error_code ec;
    if (fs::remove(*path, ec) && !ec) {
      log::debug(kHistoryTarget, "Deleted old WAV file: {}", name);
      ++deleted_files;
    } else {
      log::error(kHistoryTarget, "Failed to delete WAV file {}: {}", name, ec.message());
    }
  }
  if (deleted_files > 0) log::debug(kHistoryTarget, "Cleaned up {} old history entries by count", deleted_files);
  return {};
}

Result<std::optional<HistoryEntry>> HistoryManager::get_latest_entry() const {
  auto db = connect(inner_->db_path, inner_->read_only);
  if (!db) return fail(db.error());
  auto st = db->prepare(fmt::format(
      "SELECT {} FROM transcription_history WHERE transcription_text != '' ORDER BY timestamp DESC, id DESC LIMIT 1",
      kColumns));
  if (!st) return fail(st.error());
  return read_one(*st);
}

Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(std::int64_t id) const {
  auto db = connect(inner_->db_path, inner_->read_only);
  if (!db) return fail(db.error());
  return entry_by_id(*db, id);
}

Result<HistoryEntry> HistoryManager::update_transcription(std::int64_t id, std::string transcription_text,
                                                          std::optional<std::string> post_processed_text,
                                                          std::optional<std::string> post_process_prompt) const {
  if (inner_->read_only) return fail(read_only_error());
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  auto st = db->prepare(
      "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
      "post_process_prompt = ?3 WHERE id = ?4");
  if (!st) return fail(st.error());
  for (auto r : {st->bind(1, std::string_view(transcription_text)), st->bind(2, post_processed_text),
                 st->bind(3, post_process_prompt), st->bind(4, id)})
    if (!r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  if (db->changes() == 0) return fail(fmt::format("History entry {} not found", id), "not_found");
  auto back = entry_by_id(*db, id);
  if (!back) return fail(back.error());
  if (!*back) return fail(std::string(sql::kNoRowsMessage), std::string(sql::kNoRows));
  log::debug(kHistoryTarget, "Updated transcription for history entry {}", id);
  emit_logged(HistoryUpdatePayload::updated(**back));
  return **back;
}

Result<HistoryEntry> HistoryManager::set_recording(std::int64_t id, std::string file_name) const {
  if (inner_->read_only) return fail(read_only_error());
  if (!is_plain_file_name(file_name)) return fail(fmt::format("{} is not a file in the recordings folder", file_name));
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  auto st = db->prepare("UPDATE transcription_history SET file_name = ?1 WHERE id = ?2 AND file_name = ''");
  if (!st) return fail(st.error());
  for (auto r : {st->bind(1, std::string_view(file_name)), st->bind(2, id)})
    if (!r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  if (db->changes() == 0)
    return fail(fmt::format("History entry {} is not there without a recording", id), "not_found");
  auto back = entry_by_id(*db, id);
  if (!back) return fail(back.error());
  if (!*back) return fail(std::string(sql::kNoRowsMessage), std::string(sql::kNoRows));
  log::debug(kHistoryTarget, "History entry {} now has its recording {}", id, (*back)->file_name);
  emit_logged(HistoryUpdatePayload::updated(**back));
  return **back;
}

Result<std::uint64_t> HistoryManager::clear_all() const {
  if (inner_->read_only) return fail(read_only_error());
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  if (auto r = db->exec("DELETE FROM transcription_history"); !r) return fail(r.error());
  const auto n = static_cast<std::uint64_t>(db->changes());
  // The rows are gone once the delete commits; a failed compaction only leaves the file
  // larger, so it is logged and the pages still hear that the history is empty.
  if (auto r = db->exec("VACUUM;"); !r)
    log::warn(kHistoryTarget, "history: compacting after clearing failed: {}", r.error().full());
  log::info(kHistoryTarget, "history: cleared {} entries", n);
  emit_logged(HistoryUpdatePayload::cleared());
  return n;
}

Result<std::uint64_t> HistoryManager::forget_recordings() const {
  if (inner_->read_only) return fail(read_only_error());
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  if (auto r = db->exec("UPDATE transcription_history SET file_name = '' WHERE file_name != ''"); !r)
    return fail(r.error());
  const auto n = static_cast<std::uint64_t>(db->changes());
  emit_logged(HistoryUpdatePayload::cleared());
  return n;
}

Result<PaginatedHistory> HistoryManager::page(std::optional<std::int64_t> cursor,
                                              std::optional<std::uint64_t> limit) const {
  auto db = connect(inner_->db_path, inner_->read_only);
  if (!db) return fail(db.error());
  PaginatedHistory out;
  std::uint64_t n = 0;
  Result<sql::Statement> st = fail("unprepared");
  if (!limit) {
    st = db->prepare(fmt::format("SELECT {} FROM transcription_history ORDER BY id DESC", kColumns));
  } else {
    n = std::min(*limit, kMaxPageSize);
    if (cursor) {
      st = db->prepare(
          fmt::format("SELECT {} FROM transcription_history WHERE id < ?1 ORDER BY id DESC LIMIT ?2", kColumns));
      if (st) {
        if (auto b = st->bind(1, *cursor); !b) return fail(b.error());
        if (auto b = st->bind(2, static_cast<std::int64_t>(n + 1)); !b) return fail(b.error());
      }
    } else {
      st = db->prepare(fmt::format("SELECT {} FROM transcription_history ORDER BY id DESC LIMIT ?1", kColumns));
      if (st) {
        if (auto b = st->bind(1, static_cast<std::int64_t>(n + 1)); !b) return fail(b.error());
      }
    }
  }
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto e = entry_from_row(*st);
    if (!e) {
      // One damaged row hides nothing else.
      log::warn(kHistoryTarget, "history: skipping an entry that cannot be read: {}", e.error().full());
      continue;
    }
    out.entries.push_back(std::move(*e));
  }
  if (limit && out.entries.size() > n) {
    out.entries.pop_back();
    out.has_more = true;
  }
  return out;
}

Result<bool> HistoryManager::toggle_saved(std::int64_t id) const {
  if (inner_->read_only) return fail(read_only_error());
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  // Read and write in one immediate transaction: two toggles at once flip twice.
  auto flipped = sql::in_transaction(*db, [&]() -> Result<bool> {
    auto sel = db->prepare("SELECT saved FROM transcription_history WHERE id = ?1");
    if (!sel) return fail(sel.error());
    if (auto b = sel->bind(1, id); !b) return fail(b.error());
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(sql::kNoRowsMessage), std::string(sql::kNoRows));
    auto saved = sel->boolean(0);
    if (!saved) return fail(saved.error());
    const bool now = !*saved;
    auto upd = db->prepare("UPDATE transcription_history SET saved = ?1 WHERE id = ?2");
    if (!upd) return fail(upd.error());
    if (auto b = upd->bind(1, now); !b) return fail(b.error());
    if (auto b = upd->bind(2, id); !b) return fail(b.error());
    if (auto r = upd->run(); !r) return fail(r.error());
    return now;
  });
  if (!flipped) return fail(flipped.error());
  log::debug(kHistoryTarget, "Toggled saved status for entry {}: {}", id, *flipped);
  emit_logged(HistoryUpdatePayload::toggled(id));
  return *flipped;
}

Result<void> HistoryManager::delete_entry(std::int64_t id) const {
  if (inner_->read_only) return fail(read_only_error());
  auto entry = get_entry_by_id(id);
  if (!entry) return fail(entry.error());
  // The row goes first: a delete that fails leaves the entry whole, with its audio to play and retry.
  auto db = connect(inner_->db_path, false);
  if (!db) return fail(db.error());
  auto st = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  if (*entry && !(*entry)->file_name.empty()) {
    // Only a plain name inside "recordings" is ever deleted: a damaged row naming "../x"
    // or an absolute path touches nothing outside the folder.
    if (auto path = recording_path((*entry)->file_name)) {
      if (exists_no_follow(*path)) {
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec) log::error(kHistoryTarget, "Failed to delete audio file {}: {}", path->string(), ec.message());
      }
    } else {
      log::warn(kHistoryTarget, "history: entry {} names no plain recording file ({}); no file deleted", id,
                (*entry)->file_name);
    }
  }
  log::debug(kHistoryTarget, "Deleted history entry with id: {}", id);
  emit_logged(HistoryUpdatePayload::deleted(id));
  return {};
}

Result<std::uint64_t> HistoryManager::count_entries() const {
  auto db = connect(inner_->db_path, inner_->read_only);
  if (!db) return fail(db.error());
  auto st = db->prepare("SELECT COUNT(*) FROM transcription_history");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  auto n = st->int64(0);
  if (!n) return fail(n.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace bf::history
