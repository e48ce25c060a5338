// The folder-level building blocks of recovering interrupted meetings.
#include "scribe/capture/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "scribe/capture/segments.hpp"

namespace bf::scribe {

bool session_lock_held(const fs::path& folder) {
  const fs::path p = folder / "session.lock";
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool read_wav_header(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 12) return false;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(buf[at] | buf[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (std::memcmp(buf, "RIFF", 4) != 0 || std::memcmp(buf + 8, "WAVE", 4) != 0) return false;
  std::size_t at = 12;
  std::uint32_t block_align = 0;
  bool have_fmt = false;
  while (at + 8 <= static_cast<std::size_t>(n)) {
    const std::uint32_t len = u32(at + 4);
    if (std::memcmp(buf + at, "fmt ", 4) == 0) {
      if (len < 16 || at + 8 + 16 > static_cast<std::size_t>(n)) return false;
      const std::uint32_t tag = u16(at + 8), ch = u16(at + 10), rate = u32(at + 12);
      block_align = u16(at + 20);
      const std::uint32_t bits = u16(at + 22);
      if (!(tag == 1 || tag == 3 || tag == 0xFFFE) || ch == 0 || rate == 0 || bits == 0 || block_align == 0) return false;
      if (block_align != ch * ((bits + 7) / 8)) return false;
      have_fmt = true;
    } else if (std::memcmp(buf + at, "data", 4) == 0) {
      return have_fmt && len % block_align == 0;
    }
    at += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
  return false;
}

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

std::vector<fs::path> list_meeting_folders(const fs::path& meeting_audio) {
  std::vector<fs::path> out;
  for (const auto& p : listing(meeting_audio)) {
    if (!is_dir(p)) continue;
    auto st = SessionState::load(p);
    if (!st || st->status != "stopped") continue;
    if (!is_file(p / "mic.wav")) continue;
    if (st->loopback_device && !is_file(p / "loopback.wav")) continue;
    if (session_lock_held(p)) continue;
    if (has_saved_transcript(p)) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

RecoveryCandidates::RecoveryCandidates(const fs::path& meeting_audio) : entries_(listing(meeting_audio)) {}

std::optional<fs::path> RecoveryCandidates::next() {
  while (at_ < entries_.size()) {
    const fs::path p = entries_[at_++];
    if (!is_dir(p)) continue;
    const bool raw = present(p / "mic.s16") || present(p / "loopback.s16");
    auto st = SessionState::load(p);
    if (!st) {
      if (raw && !session_lock_held(p)) return p;
      continue;
    }
    if (st->status == "transcribing" || st->status == "awaiting-transcript") {
      if (!session_lock_held(p)) return p;
      continue;
    }
    if (raw && !session_lock_held(p)) return p;
  }
  return std::nullopt;
}

InterruptedSessions::InterruptedSessions(const fs::path& meeting_audio) : entries_(listing(meeting_audio)) {}

std::optional<InterruptedMeeting> InterruptedSessions::next() {
  while (at_ < entries_.size()) {
    const fs::path p = entries_[at_++];
    auto st = SessionState::load(p);
    if (!st || !st->stop_reason || st->notice_dismissed) continue;
    const auto& s = st->status;
    if (s == "failed" || s == "recovered" || s == "transcribing" || s == "awaiting-transcript")
      return InterruptedMeeting{p, std::move(*st)};
  }
  return std::nullopt;
}

void sort_interrupted_meetings(std::vector<InterruptedMeeting>& list) {
  // Insertion sort: stable, newest first.
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = i; j > 0 && list[j].state.started_at.instant > list[j - 1].state.started_at.instant; --j)
      std::swap(list[j], list[j - 1]);
  }
}

std::expected<RecoveryMark, std::string> mark_recovered(const fs::path& folder) {
  auto first = SessionState::load(folder);
  if (!first || first->status == "recording") return RecoveryMark::Unchanged;
  auto reload = [&] {
    auto s = SessionState::load(folder);
    return s ? *s : SessionState::reconstruct(folder);
  };
  if (has_saved_transcript(folder)) {
    SessionState s = reload();
    s.status = first->stop_reason ? "recovered" : "transcribed";
    if (!first->transcript) {
      if (auto seg = SegmentsFile::load(folder)) s.transcript = lossy_utf8(seg->transcript.native());
    }
    if (auto r = SessionState::save(folder, s); !r) return std::unexpected(r.error().message());
    return RecoveryMark::Done;
  }
  if (first->attempts == 0) return RecoveryMark::Unchanged;
  SessionState s = reload();
  s.status = "failed";
  if (!s.stop_reason) s.stop_reason = "rerun";
  s.notice_dismissed = false;
  if (auto r = SessionState::save(folder, s); !r) return std::unexpected(r.error().message());
  return RecoveryMark::Failed;
}

std::expected<void, RecorderError> raw_to_wav(const fs::path& raw, const fs::path& wav, double lead) {
  fs::path tmp = wav;
  tmp.replace_extension("wav.part");
  if (auto r = write_stream_wav(raw, tmp, lead); !r) return std::unexpected(r.error());
  if (::rename(tmp.c_str(), wav.c_str()) != 0)
    return std::unexpected(RecorderError::io(fmt::format("{}: {}", wav.string(), std::strerror(errno))));
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace bf::scribe
