#include "scribe/meeting/retention.hpp"

#include <ctime>

#include "base/log.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/folder_records.hpp"
#include "scribe/meeting/state_event.hpp"

namespace bf::scribe {

namespace {

constexpr const char* kAudioFiles[] = {"mic.wav", "loopback.wav", "mic.s16", "loopback.s16"};

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::time_t> local_mktime(std::tm tm, int isdst) {
  tm.tm_isdst = isdst;
  std::tm in = tm;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm back{};
  localtime_r(&t, &back);
  if (back.tm_year != in.tm_year || back.tm_mon != in.tm_mon || back.tm_mday != in.tm_mday ||
      back.tm_hour != in.tm_hour || back.tm_min != in.tm_min)
    return std::nullopt;
  return t;
}

}  // namespace

std::optional<WallTime> folder_name_time(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string text = name.string();
  if (text.size() < 15) return std::nullopt;
  if (text.size() > 15 && (static_cast<unsigned char>(text[15]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view s(text.data(), 15);
  if (s[4] != '-' || s[7] != '-' || s[10] != '_') return std::nullopt;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) || !digits(s.substr(11, 4)))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
  tm.tm_hour = std::stoi(std::string(s.substr(11, 2)));
  tm.tm_min = std::stoi(std::string(s.substr(13, 2)));
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59) return std::nullopt;
  // A time that occurs twice gives the earlier one; a skipped one gives none.
  auto a = local_mktime(tm, 1), b = local_mktime(tm, 0);
  std::optional<std::time_t> t = a && b ? std::min(*a, *b) : (a ? a : b);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*t);
}

bool is_meeting_audio_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  if (!folder_name_time(path)) return false;
  if (fs::is_regular_file(path / "segments.json", ec)) return true;
  for (const char* f : kAudioFiles)
    if (fs::exists(fs::symlink_status(path / f, ec))) return true;
  return false;
}

bool delete_audio_after_transcript(const fs::path& folder) {
  if (!saved_transcript_exists(folder)) return false;
  bool removed = false;
  for (const char* f : kAudioFiles) {
    fs::path p = folder / f;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
    if (fs::remove(p, ec))
      removed = true;
    else if (ec)
      log::warn(kRetentionTarget, "retention: could not remove {}: {}", p.string(), ec.message());
  }
  return removed;
}

RetentionReport retention_over(const fs::path& root, std::int32_t keep, WallTime now,
                               const std::optional<std::string>& active) {
  RetentionReport rep;
  if (keep == 0 || keep > SCRIBE_KEEP_DAYS_MOST) return rep;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return rep;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path path = it->path();
    if (active && path == fs::path(*active)) continue;
    if (!is_meeting_audio_folder(path)) continue;
    if (keep < 0) {
      if (delete_audio_after_transcript(path)) {
        log::debug(kRetentionTarget, "retention: audio of {} removed (transcript ready)", path.string());
        ++rep.trimmed;
      }
      continue;
    }
    auto start = folder_name_time(path);
    if (!start) continue;
    if (now - *start <= std::chrono::seconds(static_cast<std::int64_t>(keep) * 86400)) continue;
    if (!saved_transcript_exists(path)) {
      log::debug(kRetentionTarget, "retention: {} kept, it has no saved transcript", path.string());
      continue;
    }
    std::error_code rm;
    fs::remove_all(path, rm);
    if (rm) {
      log::warn(kRetentionTarget, "retention: could not remove {}: {}", path.string(), rm.message());
      continue;
    }
    log::debug(kRetentionTarget, "retention: removed {}", path.string());
    ++rep.removed;
  }
  if (rep.removed || rep.trimmed)
    log::info(kScribeTarget, "scribe: retention removed {} meeting audio folder(s), trimmed {}", rep.removed,
              rep.trimmed);
  return rep;
}

void enforce_retention(const ControllerPtr& c) {
  std::int32_t keep = c->settings().scribe_audio_keep_days;
  auto active = ScribeController::copy(c->meeting_dir_mu, c->meeting_dir);
  auto root = meeting_audio_dir(c->host());
  if (!root) return;
  retention_over(*root, keep, c->host().clock->wall_now(), active);
}

std::expected<std::uint32_t, std::string> delete_stopped_meeting(const ControllerPtr& c) {
  if (!c) return std::unexpected(std::string(kNotInitialised));
  if (!c->consent_stopped.load()) return std::unexpected("meetings_nothing_to_delete");
  ScribeStatus st = c->clone_status();
  // The pipeline still works on the folder: deleting now would race it and could still leave
  // a page behind.
  if (std::holds_alternative<Transcribing>(st)) return std::unexpected("meetings_busy");
  std::optional<std::string> folder;
  if (auto* d = std::get_if<Done>(&st))
    folder = d->audio_dir;
  else
    folder = ScribeController::copy(c->last_meeting_dir_mu, c->last_meeting_dir);
  if (!folder) return std::unexpected("meetings_nothing_to_delete");
  std::uint32_t count = 0;
  fs::path dir(*folder);
  // Only files of this meeting: its page and notes inside the transcript folder, and its own
  // folder inside meeting-audio.
  auto dest = destination_dir(c->settings(), c->host());
  if (auto seg = read_segments_paths(dir)) {
    std::optional<std::string> removed_page;
    for (const auto& p : {seg->transcript, seg->notes}) {
      if (!p || p->empty() || p == removed_page) continue;
      std::error_code ec;
      if (!fs::is_regular_file(*p, ec) || !path_inside(*p, dest) || fs::path(*p).extension() != ".md") continue;
      if (fs::remove(*p, ec)) {
        ++count;
        removed_page = p;
      }
    }
  }
  auto root = meeting_audio_dir(c->host());
  if (root && path_inside(dir, *root) && is_meeting_audio_folder(dir)) {
    std::error_code ec;
    if (fs::remove_all(dir, ec) > 0 && !ec) ++count;
  }
  c->consent_stopped = false;
  c->set_status(Idle{});
  c->set_warning(std::nullopt);
  emit_state(c);
  return count;
}

}  // namespace bf::scribe
