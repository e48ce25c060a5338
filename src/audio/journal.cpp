#include "audio/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/log.hpp"

namespace bf::audio {

namespace {

constexpr const char* T = "brook_fen_lib::audio::journal";
constexpr char kMark[8] = {'B', 'F', 'J', 'R', 'N', 'L', '1', '\n'};
constexpr std::string_view kUnnamedPrefix = ".dictation-";
constexpr std::string_view kEntryPrefix = ".entry-";

// Writes all of `n` bytes; the errno of the failure, or 0.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Renames `from` to `name` in its own folder, never over another file: two journals never
// become one.
Result<std::filesystem::path> rename_journal(const std::filesystem::path& from, const std::string& name) {
  const auto to = from.parent_path() / name;
  if (to == from) return to;
  int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: the check and the rename are then two steps.
    struct stat sb;
    if (::lstat(to.c_str(), &sb) == 0) errno = EEXIST;
    else r = std::rename(from.c_str(), to.c_str());
  }
  if (r != 0) return fail(fmt::format("cannot rename {} to {}: {}", from.string(), name, std::strerror(errno)));
  return to;
}

}  // namespace

Result<std::filesystem::path> claim_journal(const std::filesystem::path& dir, std::int64_t unix_ms) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? fmt::format("{}{}{}", kUnnamedPrefix, unix_ms, kJournalSuffix)
                                    : fmt::format("{}{}-{}{}", kUnnamedPrefix, unix_ms, n, kJournalSuffix);
    const auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    const int err = write_all(fd, kMark, sizeof kMark);
    ::close(fd);
    if (err != 0) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
    }
    return path;
  }
  return fail(fmt::format("no free journal name in {}", dir.string()));
}

std::string journal_name_for_recording(std::string_view wav_name) {
  return fmt::format(".{}{}", wav_name, kJournalSuffix);
}

std::string journal_name_for_entry(std::int64_t id) { return fmt::format("{}{}{}", kEntryPrefix, id, kJournalSuffix); }

std::optional<std::int64_t> entry_of_journal(std::string_view name) {
  if (!name.starts_with(kEntryPrefix) || !name.ends_with(kJournalSuffix)) return std::nullopt;
  const auto digits = name.substr(kEntryPrefix.size(), name.size() - kEntryPrefix.size() - kJournalSuffix.size());
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size() || id <= 0)
    return std::nullopt;
  return id;
}

std::filesystem::path link_journal_to_recording(const std::filesystem::path& journal, std::string_view wav_name) {
  auto linked = rename_journal(journal, journal_name_for_recording(wav_name));
  if (linked) return *linked;
  bf::log::warn(T, "the dictation journal cannot be named after its recording {}: {}", wav_name, linked.error().full());
  return journal;
}

Result<std::filesystem::path> link_journal_to_entry(const std::filesystem::path& journal, std::int64_t id) {
  return rename_journal(journal, journal_name_for_entry(id));
}

bool is_journal_name(std::string_view name) {
  return name.size() > 1 + kJournalSuffix.size() && name.front() == '.' && name.ends_with(kJournalSuffix);
}

std::optional<std::string> recording_of_journal(std::string_view name) {
  if (!is_journal_name(name) || name.starts_with(kUnnamedPrefix)) return std::nullopt;
  std::string wav(name.substr(1, name.size() - 1 - kJournalSuffix.size()));
  if (!wav.ends_with(".wav") || wav.find('/') != std::string::npos) return std::nullopt;
  return wav;
}

Result<std::vector<float>> read_journal(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  char mark[sizeof kMark];
  if (!in.read(mark, sizeof mark) || std::memcmp(mark, kMark, sizeof kMark) != 0)
    return fail(fmt::format("{} is not a dictation journal", path.string()));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  std::vector<float> out(bytes.size() / sizeof(float));
  // Written in the machine's order, which is little-endian on every platform this runs on.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

void remove_journal(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    bf::log::warn(T, "Failed to remove the dictation journal {}: {}", path.string(), ec.message());
}

void JournalWriter::open(const std::filesystem::path& path, Clock::time_point now) {
  close();
  if (path.empty()) return;
  path_ = path;
  last_flush_ = now;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    bf::log::warn(T, "the dictation journal {} cannot be opened ({}); the recording is kept in memory only",
                  path.string(), std::strerror(errno));
    path_.clear();
  }
}

void JournalWriter::append(std::span<const float> samples) {
  if (fd_ < 0 || samples.empty()) return;
  const auto* p = reinterpret_cast<const char*>(samples.data());
  buf_.insert(buf_.end(), p, p + samples.size_bytes());
  if (buf_.size() >= kFlushSamples * sizeof(float)) flush();
}

void JournalWriter::tick(Clock::time_point now) {
  if (fd_ < 0 || buf_.empty() || now - last_flush_ < kFlushEvery) return;
  flush();
  last_flush_ = now;
}

void JournalWriter::flush() {
  if (fd_ < 0 || buf_.empty()) return;
  const int err = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  if (err != 0) drop(err);
}

void JournalWriter::drop(int err) {
  bf::log::warn(T, "the dictation journal {} cannot be written ({}); it is dropped and the recording kept in memory only",
                path_.string(), std::strerror(err));
  ::close(fd_);
  fd_ = -1;
  // A journal cut short would only bring back part of the dictation; the disk needs the room.
  remove_journal(path_);
  path_.clear();
}

void JournalWriter::close() {
  if (fd_ < 0) return;
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  buf_.clear();
}

}  // namespace bf::audio
