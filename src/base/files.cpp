#include "base/files.hpp"

#include "base/json_nesting.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bf {

namespace {
std::string errno_text(int e) { return std::strerror(e); }

int sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}
}  // namespace

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail(fmt::format("{} does not exist", path.string()), "not_found");
    return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(e)), "io");
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()), "io");
  return ss.str();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions opts) {
  std::error_code ec;
  if (path.has_parent_path()) {
    if (opts.private_parent && !fs::exists(path.parent_path(), ec)) {
      if (auto r = ensure_private_dir(path.parent_path()); !r) return r;
    } else {
      fs::create_directories(path.parent_path(), ec);
    }
  }
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(opts.mode));
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", tmp.string(), errno_text(errno)), "io");
  ::fchmod(fd, static_cast<mode_t>(opts.mode));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fs::remove(tmp, ec);
      return fail(fmt::format("cannot write {}: {}", tmp.string(), errno_text(e)), "io");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    fs::remove(tmp, ec);
    return fail(fmt::format("cannot flush {}: {}", tmp.string(), errno_text(e)), "io");
  }
  if (opts.sync_folder) {
    if (int e = sync_dir(path.parent_path()); e != 0) {
      fs::remove(tmp, ec);
      return fail(fmt::format("cannot sync the folder of {}: {}", path.string(), errno_text(e)), "io");
    }
  }
  for (std::size_t attempt = 0;; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) break;
    int e = errno;
    if (attempt < opts.rename_retry_waits.size()) {
      (opts.clock ? *opts.clock : *Clock::system()).sleep_for(opts.rename_retry_waits[attempt]);
      continue;
    }
    if (opts.rename_retry_waits.empty()) fs::remove(tmp, ec);
    return fail(fmt::format("cannot rename {} to {}: {}", tmp.string(), path.string(), errno_text(e)), "io");
  }
  if (opts.sync_folder) {
    if (int e = sync_dir(path.parent_path()); e != 0)
      return fail(fmt::format("cannot sync the folder of {}: {}", path.string(), errno_text(e)), "io");
  }
  if (opts.read_back) {
    auto back = read_file(path);
    if (!back) return fail(std::move(back.error()).context("read-back failed"));
    if (*back != bytes) return fail(fmt::format("read-back of {} differs from what was written", path.string()), "io");
  }
  return {};
}

bool remove_stale_temporary(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  struct stat sb;
  if (::lstat(tmp.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  return ::unlink(tmp.c_str()) == 0;
}

fs::path unreadable_name(const fs::path& path, const Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  fs::path out = path;
  out += fmt::format(".unreadable-{}", secs);
  return out;
}

Result<fs::path> move_aside_unreadable(const fs::path& path, const Clock& clock) {
  fs::path dest = unreadable_name(path, clock);
  std::error_code ec;
  // A second quarantine within the same second must not replace the first one's copy.
  for (int n = 2; fs::exists(fs::symlink_status(dest, ec)); ++n) {
    dest = unreadable_name(path, clock);
    dest += fmt::format("-{}", n);
  }
  fs::rename(path, dest, ec);
  if (ec) return fail(fmt::format("cannot move {} aside: {}", path.string(), ec.message()), "io");
  return dest;
}

template <class J>
static Result<J> read_json_as(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text.error()));
  if (auto deep = check_json_nesting(*text); !deep)
    return fail(fmt::format("{} is not valid JSON: {}", path.string(), deep.error().message()), "unreadable");
  auto j = J::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(fmt::format("{} is not valid JSON", path.string()), "unreadable");
  return j;
}

Result<nlohmann::json> read_json_file(const fs::path& path) { return read_json_as<nlohmann::json>(path); }
Result<nlohmann::ordered_json> read_ordered_json_file(const fs::path& path) {
  return read_json_as<nlohmann::ordered_json>(path);
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()), "io");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("cannot restrict {}: {}", dir.string(), ec.message()), "io");
  return {};
}

}  // namespace bf
