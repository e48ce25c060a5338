#include "text/learned_fixes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/json_nesting.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace bf::text::vocab {

std::string_view wire_name(FixSource s) {
  switch (s) {
    case FixSource::fix_key: return "fix_key";
    case FixSource::edit: return "edit";
    case FixSource::manual: return "manual";
  }
  return "manual";
}

std::string_view log_name(FixSource s) {
  switch (s) {
    case FixSource::fix_key: return "FixKey";
    case FixSource::edit: return "Edit";
    case FixSource::manual: return "Manual";
  }
  return "Manual";
}

std::optional<FixSource> parse_source(std::string_view wire) {
  if (wire == "fix_key") return FixSource::fix_key;
  if (wire == "edit") return FixSource::edit;
  if (wire == "manual") return FixSource::manual;
  return std::nullopt;
}

bool is_valid_fix(std::string_view heard, std::string_view meant) {
  if (heard.empty() || meant.empty() || heard == meant) return false;
  if (heard.find('\n') != std::string_view::npos || meant.find('\n') != std::string_view::npos) return false;
  if (split_words(heard).size() > 6) return false;
  return uni::to_u32(heard).size() <= 60 && uni::to_u32(meant).size() <= 120;
}

nlohmann::ordered_json fix_to_json(const LearnedFix& fix) {
  nlohmann::ordered_json j;
  j["heard"] = fix.heard;
  j["meant"] = fix.meant;
  j["source"] = wire_name(fix.source);
  j["learned_at"] = fix.learned_at;
  j["auto"] = fix.auto_;
  return j;
}

namespace {

using json = nlohmann::json;

Result<std::string> get_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

Result<std::int64_t> get_i64(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("`{}` is out of range", key));
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fail(fmt::format("`{}` is not an integer", key));
}

Result<RetiredFix> retired_from_json(const json& v) {
  if (!v.is_object()) return fail("a retired pair is not an object");
  auto heard = get_string(v, "heard");
  if (!heard) return fail(heard.error());
  auto meant = get_string(v, "meant");
  if (!meant) return fail(meant.error());
  return RetiredFix{*heard, *meant};
}

struct FileContent {
  std::uint32_t version = 0;
  std::vector<LearnedFix> fixes;
  std::vector<RetiredFix> retired;
};

Result<FileContent> parse_content(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail("the file is not a JSON object");
  FileContent out;
  auto version = doc.find("version");
  if (version == doc.end()) return fail("missing field `version`");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail("`version` is not an unsigned 32-bit integer");
  out.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  auto fixes = doc.find("fixes");
  if (fixes == doc.end()) return fail("missing field `fixes`");
  if (!fixes->is_array()) return fail("`fixes` is not a list");
  for (const auto& f : *fixes) {
    auto fix = fix_from_json(f);
    if (!fix) return fail(fix.error());
    out.fixes.push_back(std::move(*fix));
  }
  if (auto retired = doc.find("retired"); retired != doc.end()) {
    if (!retired->is_array()) return fail("`retired` is not a list");
    for (const auto& r : *retired) {
      auto pair = retired_from_json(r);
      if (!pair) return fail(pair.error());
      out.retired.push_back(std::move(*pair));
    }
  }
  return out;
}

}  // namespace

Result<json> parse_json_strict(const std::string& text) {
  json doc;
  bool duplicate = false;
  std::string duplicate_key;
  std::vector<std::set<std::string>> keys;
  if (auto deep = check_json_nesting(text); !deep) return fail(std::move(deep.error()));
  try {
    doc = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: keys.emplace_back(); break;
        case json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
        case json::parse_event_t::key: {
          auto name = parsed.get<std::string>();
          if (!keys.empty() && !keys.back().insert(name).second && !duplicate) {
            duplicate = true;
            duplicate_key = name;
          }
          break;
        }
        default: break;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (duplicate) return fail(fmt::format("duplicate field `{}`", duplicate_key));
  return doc;
}

Result<LearnedFix> fix_from_json(const json& v) {
  if (!v.is_object()) return fail("a fix is not an object");
  LearnedFix fix;
  auto heard = get_string(v, "heard");
  if (!heard) return fail(heard.error());
  auto meant = get_string(v, "meant");
  if (!meant) return fail(meant.error());
  auto source = get_string(v, "source");
  if (!source) return fail(source.error());
  auto parsed = parse_source(*source);
  if (!parsed) return fail(fmt::format("unknown source `{}`", *source));
  auto at = get_i64(v, "learned_at");
  if (!at) return fail(at.error());
  fix.heard = std::move(*heard);
  fix.meant = std::move(*meant);
  fix.source = *parsed;
  fix.learned_at = *at;
  if (auto a = v.find("auto"); a != v.end()) {
    if (!a->is_boolean()) return fail("`auto` is not a boolean");
    fix.auto_ = a->get<bool>();
  }
  return fix;
}

LoadedFixes load_file(const fs::path& path, const Clock& clock) {
  LoadedFixes out;
  auto text = read_file(path);
  if (!text && text.error().code == "not_found") return out;
  if (text && !is_valid_utf8(*text)) text = fail("the file is not UTF-8 text");
  if (!text) {
    log::error(kLogTarget, "learned fixes: cannot read {} ({}); read-only this run", path.string(),
               text.error().full());
    out.writable = false;
    out.read_only_why = fmt::format("{} cannot be read", path.string());
    return out;
  }
  auto content = parse_content(*text);
  if (!content) {
    auto moved = move_aside_unreadable(path, clock);
    const fs::path aside = moved ? *moved : unreadable_name(path, clock);
    log::warn(kLogTarget, "learned fixes: {} is not readable ({}); moved to {} and starting empty",
              path.string(), content.error().full(), aside.string());
    out.writable = moved.has_value();
    if (!moved) out.read_only_why = fmt::format("{} could not be moved aside", path.string());
    return out;
  }
  if (content->version > kFileVersion) {
    log::warn(kLogTarget, "learned fixes: file version {} is newer than this build ({}); read-only",
              content->version, kFileVersion);
    out.writable = false;
    out.read_only_why = fmt::format("{} was written by a newer version", path.string());
  }
  for (auto& fix : content->fixes)
    if (is_valid_fix(fix.heard, fix.meant)) out.fixes.push_back(std::move(fix));
  out.retired = std::move(content->retired);
  return out;
}

std::string serialize_file(std::span<const LearnedFix> fixes, std::span<const RetiredFix> retired) {
  nlohmann::ordered_json doc;
  doc["version"] = kFileVersion;
  doc["fixes"] = nlohmann::ordered_json::array();
  for (const auto& f : fixes) doc["fixes"].push_back(fix_to_json(f));
  if (!retired.empty()) {
    doc["retired"] = nlohmann::ordered_json::array();
    for (const auto& r : retired) doc["retired"].push_back({{"heard", r.heard}, {"meant", r.meant}});
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> save_file(const fs::path& path, std::span<const LearnedFix> fixes,
                       std::span<const RetiredFix> retired) {
  return write_file_atomic(path, serialize_file(fixes, retired), WriteOptions{.read_back = true});
}

VocabState::VocabState(std::optional<fs::path> path, std::optional<fs::path> keep_dir, Lists lists,
                       std::shared_ptr<Clock> clock, SyncFn sync, std::string read_only_why)
    : path_(std::move(path)),
      keep_dir_(std::move(keep_dir)),
      clock_(clock ? std::move(clock) : Clock::system()),
      sync_(std::move(sync)),
      read_only_why_(std::move(read_only_why)),
      lists_(std::move(lists)) {
  if (!sync_)
    sync_ = [](const fs::path& p, const std::optional<fs::path>&, std::span<const LearnedFix> f,
               std::span<const RetiredFix> r) { return save_file(p, f, r); };
  if (read_only_why_.empty()) read_only_why_ = "no file to save to";
  set_matcher(build_matcher(lists_.fixes));
}

void VocabState::set_matcher(std::optional<FixMatcher> matcher) {
  auto next = matcher ? std::make_shared<const FixMatcher>(std::move(*matcher)) : nullptr;
  std::lock_guard g(matcher_mu_);
  matcher_ = std::move(next);
}

VocabState::Lists VocabState::lists() const {
  std::shared_lock lock(mu_);
  if (poisoned_) return {};
  return lists_;
}

std::string VocabState::apply(std::string_view text) const {
  std::shared_ptr<const FixMatcher> matcher;
  {
    std::lock_guard g(matcher_mu_);
    matcher = matcher_;
  }
  if (poisoned_ || !matcher) return std::string(text);
  return apply_matcher(*matcher, text);
}

Error VocabState::refused() const {
  return Error(fmt::format("learned fixes are read-only this run ({}); the change is not saved", read_only_why_),
               "read_only");
}

Result<void> VocabState::save(const Lists& lists) const {
  if (!path_) return std::unexpected(refused());
  return sync_(*path_, keep_dir_, lists.fixes, lists.retired);
}

Result<bool> VocabState::update(const std::function<bool(Lists&)>& change) {
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kLockPoisoned));
  try {
    if (!change(lists_)) return false;
    set_matcher(build_matcher(lists_.fixes));
    auto saved = save(lists_);
    if (!saved) return fail(saved.error());
    return true;
  } catch (...) {
    poisoned_ = true;
    return fail(std::string(kLockPoisoned));
  }
}

std::shared_ptr<VocabState> init(const Result<fs::path>& data_dir, std::optional<fs::path> keep_dir,
                                 std::shared_ptr<Clock> clock, SyncFn sync) {
  if (!clock) clock = Clock::system();
  if (!data_dir) {
    log::error(kLogTarget, "learned fixes: no app data directory ({}); nothing will be saved",
               data_dir.error().full());
    log::info(kLogTarget, "learned fixes: {} loaded", 0);
    return std::make_shared<VocabState>(std::nullopt, std::move(keep_dir), VocabState::Lists{}, clock,
                                        std::move(sync), "there is no app data directory");
  }
  const fs::path path = *data_dir / kFileName;
  LoadedFixes loaded = load_file(path, *clock);
  log::info(kLogTarget, "learned fixes: {} loaded", loaded.fixes.size());
  std::optional<fs::path> save_path;
  if (loaded.writable) save_path = path;
  return std::make_shared<VocabState>(std::move(save_path), std::move(keep_dir),
                                      VocabState::Lists{std::move(loaded.fixes), std::move(loaded.retired)},
                                      clock, std::move(sync), loaded.read_only_why);
}

std::string apply_learned_fixes(const VocabState* state, std::string_view text) {
  if (!state) return std::string(text);
  return state->apply(text);
}

void emit_changed(EventSink& sink) {
  try {
    sink.emit("learned-fixes-changed", nullptr);
  } catch (...) {
    // A page that cannot be told is not worth failing the change for.
  }
}

}  // namespace bf::text::vocab

namespace bf::text::keep {

std::optional<std::filesystem::path> keep_dir(const std::optional<std::filesystem::path>& portable_data_dir) {
  if (portable_data_dir) return *portable_data_dir / "Keep";
  // The desktop's data folder, beside (not inside) the application's own data folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x) / "Brook Fen" / "Keep";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / "Brook Fen" / "Keep";
}

}  // namespace bf::text::keep
