#include "text/keep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace bf::text::keep {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string sys(int e) { return std::strerror(e); }

// "name.json" -> "name.json<suffix>": the extension "json" is replaced by "json<suffix>".
fs::path with_json_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::string dump(const ojson& j) { return j.dump(2, ' ', false, ojson::error_handler_t::replace); }

Result<std::string> read_text(const fs::path& p) {
  auto t = read_file(p);
  if (!t) return t;
  if (!is_valid_utf8(*t)) return fail("stream did not contain valid UTF-8", "io");
  return t;
}

const json* field(const json& doc, std::size_t pos, const char* key) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  }
  if (doc.is_array() && pos < doc.size()) return &doc[pos];
  return nullptr;
}

struct Parsed {
  std::uint64_t version = 0;
  json list;
};

// A kept list record: `version` and the list member are required (object or array form).
Result<Parsed> parse_record(const std::string& text, const char* list_key) {
  auto doc = vocab::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_array()) return fail("expected a record at line 1 column 1");
  const json* v = field(*doc, 0, "version");
  const json* l = field(*doc, 1, list_key);
  if (!v) return fail("missing field `version`");
  if (!l) return fail(fmt::format("missing field `{}`", list_key));
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return fail("invalid type of field `version`");
  if (!l->is_array()) return fail(fmt::format("invalid type of field `{}`", list_key));
  return Parsed{v->get<std::uint64_t>(), *l};
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

bool same_fixes(const std::vector<vocab::LearnedFix>& a, const std::vector<vocab::LearnedFix>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].learned_at != b[i].learned_at || a[i].source != b[i].source || a[i].heard != b[i].heard ||
        a[i].meant != b[i].meant || a[i].auto_ != b[i].auto_)
      return false;
  return true;
}

void warn_copy(std::string_view what, const Result<void>& r) {
  if (!r) log::warn(kLogTarget, "keep: could not keep a copy of the {}: {}", what, r.error().full());
}

}  // namespace

std::mutex& keep_lock() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> legacy_keep_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h) / "Library" / "Application Support" / "Brook Fen" / "Keep";
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", path.parent_path().string(), ec.message()), "io");
  }
  const fs::path tmp = with_json_suffix(path, ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("write {}: {}", tmp.string(), sys(errno)), "io");
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(fmt::format("write {}: {}", tmp.string(), sys(e)), "io");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("write {}: {}", tmp.string(), sys(e)), "io");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    fs::remove(tmp, ec);
    return fail(fmt::format("replace {}: {}", path.string(), sys(e)), "io");
  }
  // The rename itself reaches the disk only with its folder.
  if (path.has_parent_path()) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<void> write_verified(const fs::path& path, std::string_view bytes) {
  if (auto w = write_atomic(path, bytes); !w) return w;
  auto back = read_file(path);
  if (!back) return fail(fmt::format("read back {}: {}", path.string(), back.error().full()), "io");
  if (*back != bytes) return fail(fmt::format("read back {}: not what was written", path.string()), "io");
  return {};
}

Result<void> check_readable(const fs::path& path) {
  auto t = read_file(path);
  if (t || t.error().code == "not_found") return {};
  return fail(fmt::format("read {}: {}", path.string(), t.error().full()), "io");
}

bool read_meta(const fs::path& keep_dir) {
  auto t = read_file(keep_dir / kMetaFile);
  if (!t) return false;
  json doc = json::parse(*t, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("schema_version");
  if (it == doc.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 1;
  return false;
}

Result<void> write_meta(const fs::path& keep_dir, const Clock& clock) {
  ojson m;
  m["schema_version"] = 1;
  m["last_write"] = rfc3339(clock.wall_now());
  m["app_version"] = kAppVersion;
  return write_verified(keep_dir / kMetaFile, dump(m));
}

bool quarantine_unreadable(const fs::path& path, std::string_view reason, const Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  fs::path q = with_json_suffix(path, fmt::format(".unreadable-{}", secs));
  // Two quarantines in one second must not overwrite the first one's copy.
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(q, ec)); ++n)
    q = with_json_suffix(path, fmt::format(".unreadable-{}-{}", secs, n));
  log::warn(kLogTarget, "keep: {} is not readable ({}); moved to {}", path.string(), reason, q.string());
  return ::rename(path.c_str(), q.c_str()) == 0;
}

KeptRead<vocab::LearnedFix> read_kept_fixes(const fs::path& path, const Clock& clock) {
  KeptRead<vocab::LearnedFix> out;
  auto text = read_text(path);
  if (!text) {
    if (text.error().code == "not_found") return out;
    log::warn(kLogTarget, "keep: cannot read {} ({}); read-only this run", path.string(), text.error().full());
    out.writable = false;
    return out;
  }
  auto rec = parse_record(*text, "fixes");
  if (!rec) {
    out.writable = quarantine_unreadable(path, rec.error().full(), clock);
    return out;
  }
  out.writable = rec->version < 2;
  std::vector<vocab::LearnedFix> fixes;
  for (const auto& v : rec->list) {
    auto f = vocab::fix_from_json(v);
    if (f) fixes.push_back(std::move(*f));
    else out.writable = false;
  }
  out.list = std::move(fixes);
  if (!out.writable) log::warn(kLogTarget, "keep: {} was written by a newer version; read-only", path.string());
  return out;
}

KeptRead<std::string> read_words(const fs::path& path, const Clock& clock) {
  KeptRead<std::string> out;
  auto text = read_text(path);
  if (!text) {
    if (text.error().code == "not_found") return out;
    log::warn(kLogTarget, "keep: cannot read {} ({}); read-only this run", path.string(), text.error().full());
    out.writable = false;
    return out;
  }
  auto rec = parse_record(*text, "words");
  bool strings = rec && std::all_of(rec->list.begin(), rec->list.end(), [](const json& v) { return v.is_string(); });
  if (!rec || !strings) {
    out.writable = quarantine_unreadable(path, rec ? "invalid type of an entry of `words`" : rec.error().full(), clock);
    return out;
  }
  out.writable = rec->version < 2;
  std::vector<std::string> words;
  for (const auto& v : rec->list) words.push_back(v.get<std::string>());
  out.list = std::move(words);
  return out;
}

std::string serialize_fixes(std::span<const vocab::LearnedFix> fixes) {
  ojson doc;
  doc["version"] = 1;
  doc["fixes"] = ojson::array();
  for (const auto& f : fixes) doc["fixes"].push_back(vocab::fix_to_json(f));
  return dump(doc);
}

std::string serialize_words(std::span<const std::string> words) {
  ojson doc;
  doc["version"] = 1;
  doc["words"] = ojson::array();
  for (const auto& w : words) doc["words"].push_back(w);
  return dump(doc);
}

namespace {

template <class Reader>
Result<void> write_kept(const fs::path& keep_dir, std::string_view file, std::string_view what, Reader read,
                        const std::string& bytes, const Clock& clock) {
  const fs::path p = keep_dir / file;
  if (auto r = check_readable(p); !r) return r;
  auto left = [&] {
    log::warn(kLogTarget, "keep: the kept {} were written by a newer version; left as they are", what);
    return Result<void>{};
  };
  if (read_meta(keep_dir)) return left();
  if (!read(p, clock).writable) return left();
  if (auto w = write_verified(p, bytes); !w) return w;
  return write_meta(keep_dir, clock);
}

}  // namespace

Result<void> write_kept_fixes(const fs::path& keep_dir, std::span<const vocab::LearnedFix> fixes, const Clock& clock) {
  return write_kept(keep_dir, kFixesFile, "fixes", read_kept_fixes, serialize_fixes(fixes), clock);
}

Result<void> keep_words(const fs::path& keep_dir, std::span<const std::string> words, const Clock& clock) {
  return write_kept(keep_dir, kWordsFile, "words", read_words, serialize_words(words), clock);
}

Stale read_write_failure(const fs::path& data_dir) {
  Stale s;
  auto t = read_file(data_dir / kFailureFile);
  if (!t) return s;
  json doc = json::parse(*t, nullptr, false);
  if (doc.is_discarded()) return s;
  if (const json* f = field(doc, 0, "fixes"); f && f->is_string()) s.fixes = f->get<std::string>();
  if (const json* w = field(doc, 1, "words"); w && w->is_string()) s.words = w->get<std::string>();
  return s;
}

void record_write_failure(const fs::path& data_dir, Part part, const Result<void>& outcome) {
  Stale s = read_write_failure(data_dir);
  auto& slot = part == Part::fixes ? s.fixes : s.words;
  std::optional<std::string> value;
  if (!outcome) value = outcome.error().full();
  if (slot == value) return;
  slot = value;
  const fs::path file = data_dir / kFailureFile;
  Result<void> r;
  if (!s.fixes && !s.words) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) r = fail(ec.message());
  } else {
    ojson doc = ojson::object();
    if (s.fixes) doc["fixes"] = *s.fixes;
    if (s.words) doc["words"] = *s.words;
    r = write_atomic(file, dump(doc));
  }
  if (!r) log::warn(kLogTarget, "keep: could not record the keep status in {}: {}", file.string(), r.error().full());
}

Result<void> sync(const std::optional<fs::path>& app_file, const std::optional<fs::path>& keep_dir,
                  std::span<const vocab::LearnedFix> fixes, std::span<const vocab::RetiredFix> retired,
                  const Clock& clock) {
  if (!app_file) return {};
  std::lock_guard g(keep_lock());
  if (auto s = vocab::save_file(*app_file, fixes, retired); !s) return s;
  if (!keep_dir) return {};
  auto kept = write_kept_fixes(*keep_dir, fixes, clock);
  warn_copy("learned fixes", kept);
  if (app_file->has_parent_path()) record_write_failure(app_file->parent_path(), Part::fixes, kept);
  return {};
}

vocab::SyncFn make_sync(std::shared_ptr<Clock> clock) {
  if (!clock) clock = Clock::system();
  return [clock](const fs::path& path, const std::optional<fs::path>& keep_dir, std::span<const vocab::LearnedFix> f,
                 std::span<const vocab::RetiredFix> r) { return sync(path, keep_dir, f, r, *clock); };
}

void keep_custom_words(const std::optional<fs::path>& keep_dir, const Result<fs::path>& data_dir,
                       std::span<const std::string> words, const Clock& clock) {
  if (!keep_dir) return;
  std::lock_guard g(keep_lock());
  auto kept = keep_words(*keep_dir, words, clock);
  warn_copy("custom words", kept);
  if (data_dir) record_write_failure(*data_dir, Part::words, kept);
}

void adopt_legacy_folder(const std::optional<fs::path>& legacy, const std::optional<fs::path>& keep_dir) {
  if (!legacy || !keep_dir) return;
  std::error_code ec;
  if (fs::equivalent(*legacy, *keep_dir, ec)) return;
  const std::string_view names[] = {kFixesFile, kWordsFile, kMetaFile};
  for (auto n : names)
    if (fs::exists(fs::symlink_status(*keep_dir / n, ec))) return;  // the new folder has its own copy
  std::size_t moved = 0;
  for (auto n : names) {
    const fs::path from = *legacy / n;
    auto bytes = read_file(from);
    if (!bytes) continue;
    if (auto w = write_verified(*keep_dir / n, *bytes); !w) {
      log::warn(kLogTarget, "keep: could not move {} to {}: {}", from.string(), keep_dir->string(), w.error().full());
      continue;
    }
    fs::rename(from, with_json_suffix(from, ".moved"), ec);
    ++moved;
  }
  if (moved > 0) log::info(kLogTarget, "keep: moved {} kept files from {} to {}", moved, legacy->string(), keep_dir->string());
}

Result<void> remove_kept_files(const fs::path& keep_dir) {
  for (auto n : {kFixesFile, kWordsFile, kMetaFile}) {
    const fs::path p = keep_dir / n;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(fmt::format("remove {}: {}", p.string(), sys(errno)));
  }
  return {};
}

RestoreOutcome restore(const std::optional<fs::path>& keep_dir, const Result<fs::path>& data_dir,
                       const std::vector<std::string>& custom_words, const Clock& clock) {
  RestoreOutcome out;
  if (!keep_dir) {
    log::warn(kLogTarget, "keep: no data directory on this system; words are not kept");
    return out;
  }
  if (!data_dir) {
    log::warn(kLogTarget, "keep: no app data directory ({})", data_dir.error().full());
    return out;
  }
  std::lock_guard g(keep_lock());
  const fs::path& K = *keep_dir;
  const fs::path& D = *data_dir;
  const fs::path app_file = D / vocab::kFileName;
  const Stale F = read_write_failure(D);
  vocab::LoadedFixes L = vocab::load_file(app_file, clock);
  const bool newer = read_meta(K);
  auto KF = read_kept_fixes(K / kFixesFile, clock);
  auto KW = read_words(K / kWordsFile, clock);
  const bool may_fixes = !newer && KF.writable && L.writable;
  const bool may_words = !newer && KW.writable;

  std::vector<vocab::LearnedFix> fixes = L.fixes;
  bool restore_fixes = false, write_fixes = false;
  if (L.fixes.empty() && !F.fixes && KF.list && !KF.list->empty()) {
    restore_fixes = true;
    fixes = *KF.list;
  } else if (may_fixes) {
    write_fixes = KF.list ? !same_fixes(*KF.list, L.fixes) : !L.fixes.empty();
  }
  std::vector<std::string> words = custom_words;
  bool restore_words = false, write_words = false;
  if (custom_words.empty() && !F.words && KW.list && !KW.list->empty()) {
    restore_words = true;
    words = *KW.list;
  } else if (may_words) {
    write_words = KW.list ? *KW.list != custom_words : !custom_words.empty();
  }

  if (restore_fixes) {
    if (L.writable) {
      if (auto s = vocab::save_file(app_file, fixes, L.retired); !s) {
        log::warn(kLogTarget, "keep: start-up check failed: {}", s.error().full());
        return RestoreOutcome{};
      }
      out.restored_fixes = fixes.size();
    } else {
      fixes = L.fixes;
    }
  }
  if (write_fixes) {
    auto r = write_kept_fixes(K, fixes, clock);
    warn_copy("learned fixes", r);
    record_write_failure(D, Part::fixes, r);
  }
  if (write_words) {
    auto r = keep_words(K, words, clock);
    warn_copy("custom words", r);
    record_write_failure(D, Part::words, r);
  }
  if (restore_words) {
    out.restored_words = words.size();
    out.words_to_store = words;
  }
  if (out.restored_fixes || out.restored_words)
    log::info(kLogTarget, "keep: restored {} fixes, {} words", out.restored_fixes, out.restored_words);
  else
    log::info(kLogTarget, "keep: {} fixes, {} words kept in {}", fixes.size(), words.size(), K.string());
  return out;
}

}  // namespace bf::text::keep
