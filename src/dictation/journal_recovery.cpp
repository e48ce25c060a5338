// The start-up's recovery of dictations an earlier run did not finish: a crash, a kill or a
// power cut leaves the dictation's journal in the recordings folder, and nothing else names
// its audio. Each becomes a recording and a History entry with no text, which the user can
// retry. The one exception is the journal of an entry committed without its recording (the
// WAV could not be written at the stop): it becomes that entry's recording. No other entry
// already in History is touched.
#include <chrono>
#include <optional>
#include <set>

#include "audio/journal.hpp"
#include "base/log.hpp"
#include "dictation/actions.hpp"

namespace bf::dictation {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view T = "brook_fen_lib::dictation::recovery";

std::int64_t unix_seconds_of(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

bool whole_recording(const fs::path& wav) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(wav, ec))) return false;
  auto n = wav_sample_count(wav);
  return n && *n > 0;
}

// The audio a journal holds; none when it is empty or unreadable, and it is then removed.
std::optional<std::vector<float>> journal_audio(const fs::path& path, JournalRecovery& out) {
  const std::string name = path.filename().string();
  auto samples = audio::read_journal(path);
  if (samples && !samples->empty()) return std::move(*samples);
  if (samples) log::info(T, "the dictation journal {} is empty; removed", name);
  else log::info(T, "the dictation journal {} cannot be read ({}); removed", name, samples.error().full());
  audio::remove_journal(path);
  ++out.removed;
  return std::nullopt;
}

// Writes a journal's audio as the verified recording `file`, or as one named after `at` when
// `file` is empty. Gives the recording's name; none when it cannot be written, and the journal
// is then kept for the next start.
std::optional<std::string> write_journal_recording(const fs::path& dir, const fs::path& journal, std::string file,
                                                   std::int64_t at, std::vector<float> samples, JournalRecovery& out) {
  const std::string name = journal.filename().string();
  if (file.empty()) {
    auto claimed = claim_recording_name(dir, at);
    if (!claimed) {
      log::error(T, "the dictation journal {} cannot become a recording: {}; kept for the next start", name,
                 claimed.error().full());
      ++out.kept;
      return std::nullopt;
    }
    file = std::move(*claimed);
  }
  if (!save_and_verify(dir / file, std::move(samples))) {
    log::error(T, "the dictation journal {} cannot become a recording; kept for the next start", name);
    ++out.kept;
    return std::nullopt;
  }
  return file;
}

// The journal of History entry `id`, committed without its recording: written as that entry's
// recording. No entry comes of it; an entry gone or already holding a recording drops it.
void restore_entry_recording(const history::HistoryManager& history, const fs::path& path, std::int64_t id,
                             JournalRecovery& out) {
  const std::string name = path.filename().string();
  auto entry = history.get_entry_by_id(id);
  if (!entry) {
    log::error(T, "History entry {} cannot be read ({}); its journal {} is kept for the next start", id,
               entry.error().full(), name);
    ++out.kept;
    return;
  }
  if (!*entry || !(*entry)->file_name.empty()) {
    log::info(T, "the journal {} belongs to an entry {}; removed", name,
              *entry ? "that has its recording" : "no longer in History");
    audio::remove_journal(path);
    ++out.removed;
    return;
  }
  auto samples = journal_audio(path, out);
  if (!samples) return;
  const fs::path dir = history.recordings_dir();
  auto file = write_journal_recording(dir, path, "", (*entry)->timestamp, std::move(*samples), out);
  if (!file) return;
  if (auto r = history.set_recording(id, *file); !r) {
    std::error_code ec;
    fs::remove(dir / *file, ec);
    if (r.error().code == "not_found") {
      log::info(T, "the journal {} belongs to an entry that is gone or has its recording; removed", name);
      audio::remove_journal(path);
      ++out.removed;
    } else {
      log::error(T, "History entry {} cannot be given its recording: {}; its journal is kept for the next start", id,
                 r.error().full());
      ++out.kept;
    }
    return;
  }
  audio::remove_journal(path);
  ++out.restored;
  log::info(T, "History entry {} was kept without its recording; it now has it again as {}", id, *file);
}

}  // namespace

JournalRecovery recover_dictation_journals(const history::HistoryManager& history) {
  JournalRecovery out;
  const fs::path dir = history.recordings_dir();
  std::vector<fs::path> journals;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
      if (audio::is_journal_name(it->path().filename().string())) journals.push_back(it->path());
    }
  }
  if (journals.empty()) return out;

  // The recordings History already names: a journal of one of them outlived its committed entry.
  std::optional<std::set<std::string>> named;
  auto in_history = [&](const std::string& file) {
    if (!named) {
      named.emplace();
      if (auto all = history.page(std::nullopt, std::nullopt); all)
        for (const auto& e : all->entries) named->insert(e.file_name);
      else
        log::warn(T, "the history cannot be listed ({}); journals are recovered as new entries", all.error().full());
    }
    return named->contains(file);
  };

  for (fs::path path : journals) {
    const std::string name = path.filename().string();
    // The journal's last write: when the dictation ended, not when it is recovered.
    const std::int64_t ended = unix_seconds_of(path);
    if (const auto id = audio::entry_of_journal(name)) {
      restore_entry_recording(history, path, *id, out);
      continue;
    }
    const auto own = audio::recording_of_journal(name);
    if (own && in_history(*own)) {
      log::info(T, "the journal {} belongs to a dictation already in History; removed", name);
      audio::remove_journal(path);
      ++out.removed;
      continue;
    }
    std::string file;
    if (own && whole_recording(dir / *own)) {
      file = *own;  // the dictation's WAV was written whole before the end
    } else {
      auto samples = journal_audio(path, out);
      if (!samples) continue;
      // The dictation's own name, claimed but written only in part or not at all, or a new one.
      auto written = write_journal_recording(dir, path, own.value_or(""), ended, std::move(*samples), out);
      if (!written) continue;
      file = std::move(*written);
      // Named after its recording: should the entry fail below, the next start reuses the WAV.
      if (!own) path = audio::link_journal_to_recording(path, file);
    }
    if (auto r = history.save_transcription(file, "", false, std::nullopt, std::nullopt, ended); !r) {
      log::error(T, "the dictation recovered as {} cannot be saved in History: {}; kept for the next start", file,
                 r.error().full());
      ++out.kept;
      continue;
    }
    audio::remove_journal(path);
    ++out.recovered;
    log::info(T, "a dictation the app did not finish is recovered as {}; it is in History to retry", file);
  }
  return out;
}

}  // namespace bf::dictation
