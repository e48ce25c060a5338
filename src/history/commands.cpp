#include "history/commands.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/usage_overview.hpp"
#include "settings/store.hpp"
#include "text/unicode.hpp"

namespace bf::history {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Argument decoding in the dispatcher's words: "invalid args `key` for command `name`: …".
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    const json* v = find(key);
    if (!v) return bad(key, fmt::format("command {} missing required key {}", command_, key));
    return convert<T>(key, *v);
  }
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = convert<T>(key, *v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>{*r};
  }

 private:
  const json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }
  std::unexpected<std::string> bad(std::string_view key, const std::string& why) const {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
  }
  static std::string kind(const json& v) {
    switch (v.type()) {
      case json::value_t::null: return "null";
      case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
      case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
      case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
      case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
      case json::value_t::string: return fmt::format("string {}", v.dump());
      case json::value_t::array: return "sequence";
      case json::value_t::object: return "map";
      default: return "value";
    }
  }
  template <typename T>
  std::expected<T, std::string> convert(std::string_view key, const json& v) const {
    if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) return v.get<bool>();
      return bad(key, fmt::format("invalid type: {}, expected a boolean", kind(v)));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : true))
        return v.get<std::int64_t>();
      return bad(key, fmt::format("invalid type: {}, expected i64", kind(v)));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>();
      if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return bad(key, fmt::format("invalid value: {}, expected usize", kind(v)));
      }
      return bad(key, fmt::format("invalid type: {}, expected usize", kind(v)));
    } else {
      static_assert(std::is_same_v<T, std::string>);
      if (v.is_string()) return v.get<std::string>();
      return bad(key, fmt::format("invalid type: {}, expected a string", kind(v)));
    }
  }
  std::string_view command_;
  const json& args_;
};

std::string missing_state(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, command);
}

#define BF_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

std::expected<const HistoryManager*, std::string> history_of(const CommandContext& ctx, std::string_view command) {
  if (!ctx.history) return std::unexpected(missing_state("historyManager", command));
  return &*ctx.history;
}

std::expected<const ResourceContext*, std::string> resources_of(const CommandContext& ctx) {
  if (!ctx.resources) return std::unexpected(std::string("the storage page is not available"));
  return ctx.resources.get();
}

// The entry for an export: "history entry not found" when there is none.
std::expected<HistoryEntry, std::string> entry_for_export(const HistoryManager& h, std::int64_t id) {
  auto e = h.get_entry_by_id(id);
  if (!e) return std::unexpected(e.error().full());
  if (!*e) return std::unexpected(std::string("history entry not found"));
  return std::move(**e);
}

}  // namespace

Result<void> write_export(const std::string& destination, std::string_view bytes, const fs::path& data_dir) {
  auto refuse = [&](std::string_view why) { return fail(fmt::format("could not write {}: {}", destination, why)); };
  const fs::path dest(destination);
  if (destination.empty() || !dest.is_absolute()) return refuse("the destination must be a full file path");
  if (!data_dir.empty()) {
    // Resolved through links, so neither "..", a linked folder nor another spelling reaches
    // history.db or the settings.
    std::error_code e1, e2;
    const fs::path where = fs::weakly_canonical(dest, e1);
    const fs::path own = fs::weakly_canonical(data_dir, e2);
    if (e1 || e2) return refuse("the destination cannot be resolved");
    const fs::path rel = where.lexically_relative(own);
    if (!rel.empty() && *rel.begin() != "..") return refuse("the destination is inside the app's own data folder");
  }
  struct stat sb;
  if (::lstat(dest.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return refuse("the destination is a folder");
    if (S_ISLNK(sb.st_mode)) return refuse("the destination is a symbolic link");
    if (!S_ISREG(sb.st_mode)) return refuse("the destination is not a regular file");
  }
  // O_NOFOLLOW closes the gap between the check and the open: a link put there meanwhile
  // fails the open instead of being written through.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return refuse(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return refuse(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return refuse(std::strerror(errno));
  return {};
}

CommandResult get_history_entries(const CommandContext& ctx, const json& args) {
  Args a("get_history_entries", args);
  BF_TRY(cursor, a.optional<std::int64_t>("cursor"));
  BF_TRY(limit, a.optional<std::uint64_t>("limit"));
  BF_TRY(h, history_of(ctx, "get_history_entries"));
  auto page = h->page(cursor, limit);
  if (!page) return std::unexpected(page.error().full());
  return to_json(*page);
}

CommandResult toggle_history_entry_saved(const CommandContext& ctx, const json& args) {
  Args a("toggle_history_entry_saved", args);
  BF_TRY(id, a.required<std::int64_t>("id"));
  BF_TRY(h, history_of(ctx, "toggle_history_entry_saved"));
  auto r = h->toggle_saved(id);
  if (!r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult delete_history_entry(const CommandContext& ctx, const json& args) {
  Args a("delete_history_entry", args);
  BF_TRY(id, a.required<std::int64_t>("id"));
  BF_TRY(h, history_of(ctx, "delete_history_entry"));
  auto r = h->delete_entry(id);
  if (!r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult get_audio_file_path(const CommandContext& ctx, const json& args) {
  Args a("get_audio_file_path", args);
  BF_TRY(name, a.required<std::string>("fileName"));
  BF_TRY(h, history_of(ctx, "get_audio_file_path"));
  auto path = h->recording_path(name);
  if (!path || !is_valid_utf8(path->string())) return std::unexpected(std::string("Invalid file path"));
  return ojson(path->string());
}

CommandResult export_history_audio(const CommandContext& ctx, const json& args) {
  Args a("export_history_audio", args);
  BF_TRY(id, a.required<std::int64_t>("id"));
  BF_TRY(destination, a.required<std::string>("destination"));
  BF_TRY(h, history_of(ctx, "export_history_audio"));
  BF_TRY(entry, entry_for_export(*h, id));
  // An entry without a recording names the folder itself; a damaged name is never opened.
  fs::path source = entry.file_name.empty() ? h->recordings_dir() : h->recordings_dir() / entry.file_name;
  struct stat sb;
  const bool plain = entry.file_name.empty() || is_plain_file_name(entry.file_name);
  if (!plain || ::stat(source.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return std::unexpected(fmt::format("the recording file is gone: {}", source.string()));
  std::ifstream in(source, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof())
    return std::unexpected(fmt::format("could not write {}: reading {} failed", destination, source.string()));
  if (auto r = write_export(destination, ss.str(), h->db_path().parent_path()); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult export_history_text(const CommandContext& ctx, const json& args) {
  Args a("export_history_text", args);
  BF_TRY(id, a.required<std::int64_t>("id"));
  BF_TRY(destination, a.required<std::string>("destination"));
  BF_TRY(h, history_of(ctx, "export_history_text"));
  BF_TRY(entry, entry_for_export(*h, id));
  if (text::uni::trim(entry.transcription_text).empty())
    return std::unexpected(std::string("this recording has no transcript"));
  if (auto r = write_export(destination, entry.transcription_text, h->db_path().parent_path()); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult retry_history_entry_transcription(const CommandContext& ctx, const json& args) {
  Args a("retry_history_entry_transcription", args);
  BF_TRY(id, a.required<std::int64_t>("id"));
  BF_TRY(h, history_of(ctx, "retry_history_entry_transcription"));
  if (!ctx.retry)
    return std::unexpected(missing_state("transcriptionManager", "retry_history_entry_transcription"));
  auto found = h->get_entry_by_id(id);
  if (!found) return std::unexpected(found.error().full());
  if (!*found) return std::unexpected(fmt::format("History entry {} not found", id));
  const HistoryEntry& entry = **found;
  if (text::uni::trim(entry.file_name).empty())
    return std::unexpected(std::string("This dictation has no recording to transcribe again"));
  auto path = h->recording_path(entry.file_name);
  if (!path) return std::unexpected(fmt::format("Failed to load audio: {} is not a file in the recordings folder", entry.file_name));
  RetryPorts& p = *ctx.retry;
  auto samples = p.load_wav(*path);
  if (!samples) return std::unexpected(fmt::format("Failed to load audio: {}", samples.error().full()));
  if (samples->empty()) return std::unexpected(std::string("Recording has no audio samples"));
  p.clear_language_override();
  p.start_background_load();
  auto text = p.transcribe(std::move(*samples));
  if (!text) return std::unexpected(text.error().full());
  if (text->empty()) return std::unexpected(std::string("Recording contains no speech"));
  // The settings are read only when the dictation asked for clean-up.
  bool cleanup = false;
  if (entry.post_process_requested && ctx.settings) cleanup = ctx.settings->settings_from_store().post_process_enabled;
  auto pp = p.post_process(*text, cleanup);
  auto up = h->update_transcription(id, *text, pp.text, pp.prompt);
  if (!up) return std::unexpected(up.error().full());
  return ojson(nullptr);
}

CommandResult update_history_limit(const CommandContext& ctx, const json& args) {
  Args a("update_history_limit", args);
  BF_TRY(limit, a.required<std::uint64_t>("limit"));
  BF_TRY(h, history_of(ctx, "update_history_limit"));
  if (!ctx.settings) return std::unexpected(std::string("settings are not available"));
  auto stored = ctx.settings->update_settings([&](settings::AppSettings& s) { s.history_limit = std::min<std::uint64_t>(limit, 20); });
  if (!stored) return std::unexpected(stored.error().full());
  if (auto r = h->cleanup_old_entries(); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult usage_overview(const CommandContext& ctx, const json& args) {
  Args a("usage_overview", args);
  BF_TRY(range_text, a.required<std::string>("range"));
  auto range = parse_usage_range(range_text);
  if (!range)
    return std::unexpected(fmt::format("invalid args `range` for command `usage_overview`: unknown variant `{}`, "
                                       "expected one of `today`, `week`, `month`, `all`",
                                       range_text));
  if (!ctx.usage) return std::unexpected(missing_state("store", "usage_overview"));
  auto o = compute_usage_overview(ctx.usage->path(), *range, *ctx.clock, ctx.zone);
  if (!o) return std::unexpected(o.error().full());
  return to_json(*o);
}

CommandResult usage_clear(const CommandContext& ctx, const json&) {
  if (!ctx.usage) return std::unexpected(missing_state("store", "usage_clear"));
  if (auto r = ctx.usage->clear(); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult resources_storage_command(const CommandContext& ctx, const json& args) {
  Args a("resources_storage", args);
  BF_TRY(refresh, a.required<bool>("refresh"));
  BF_TRY(rc, resources_of(ctx));
  auto r = resources_storage(*rc, refresh);
  if (!r) return std::unexpected(r.error().full());
  return to_json(*r);
}

CommandResult resources_remove_command(const CommandContext& ctx, const json& args) {
  Args a("resources_remove", args);
  BF_TRY(name, a.required<std::string>("category"));
  auto category = parse_storage_category(name);
  if (!category)
    return std::unexpected(fmt::format("invalid args `category` for command `resources_remove`: {}", category.error().full()));
  BF_TRY(rc, resources_of(ctx));
  if (auto r = resources_remove(*rc, *category); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult resources_remove_everything_command(const CommandContext& ctx, const json& args) {
  Args a("resources_remove_everything", args);
  BF_TRY(include, a.required<bool>("includeRecordings"));
  BF_TRY(rc, resources_of(ctx));
  if (auto r = resources_remove_everything(*rc, include); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult resources_open_folder_command(const CommandContext& ctx, const json& args) {
  Args a("resources_open_folder", args);
  BF_TRY(name, a.required<std::string>("folder"));
  auto folder = parse_resources_folder(name);
  if (!folder)
    return std::unexpected(fmt::format("invalid args `folder` for command `resources_open_folder`: {}", folder.error().full()));
  BF_TRY(rc, resources_of(ctx));
  if (auto r = resources_open_folder(*rc, *folder); !r) return std::unexpected(r.error().full());
  return ojson(nullptr);
}

CommandResult resources_live_usage_command(const CommandContext& ctx, const json&) {
  BF_TRY(rc, resources_of(ctx));
  return to_json(resources_live_usage(*rc));
}

std::optional<CommandResult> invoke_history_command(std::string_view name, const json& args, const CommandContext& ctx) {
  using Fn = CommandResult (*)(const CommandContext&, const json&);
  static const std::pair<std::string_view, Fn> kTable[] = {
      {"get_history_entries", get_history_entries},
      {"toggle_history_entry_saved", toggle_history_entry_saved},
      {"delete_history_entry", delete_history_entry},
      {"get_audio_file_path", get_audio_file_path},
      {"export_history_audio", export_history_audio},
      {"export_history_text", export_history_text},
      {"retry_history_entry_transcription", retry_history_entry_transcription},
      {"update_history_limit", update_history_limit},
      {"usage_overview", usage_overview},
      {"usage_clear", usage_clear},
      {"resources_storage", resources_storage_command},
      {"resources_remove", resources_remove_command},
      {"resources_remove_everything", resources_remove_everything_command},
      {"resources_open_folder", resources_open_folder_command},
      {"resources_live_usage", resources_live_usage_command},
  };
  for (const auto& [n, fn] : kTable)
    if (n == name) return fn(ctx, args);
  return std::nullopt;
}

}  // namespace bf::history
