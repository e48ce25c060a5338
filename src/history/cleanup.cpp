#include "history/cleanup.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace bf::history {

namespace {

void note(ErrorList& errors, const fs::path& path, const std::string& what) {
  errors.push_back(fmt::format("{}: {}", path.string(), what));
}

}  // namespace

std::optional<std::string> joined(const ErrorList& errors) {
  if (errors.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

std::optional<std::string> join_present(std::initializer_list<std::optional<std::string>> parts) {
  ErrorList present;
  for (const auto& p : parts)
    if (p) present.push_back(*p);
  return joined(present);
}

void remove_path(const fs::path& path, ErrorList& errors) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return;
  std::error_code ec;
  if (S_ISDIR(sb.st_mode))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) note(errors, path, ec.message());
}

std::optional<std::string> remove_recording_files(const fs::path& data_dir) {
  const fs::path dir = data_dir / "recordings";
  ErrorList errors;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::regular) remove_path(dir / it->path().filename(), errors);
  }
  return joined(errors);
}

void empty_files_in_tree(const fs::path& dir, ErrorList& errors) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = dir / it->path().filename();
    std::error_code tec;
    auto type = it->symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::directory) {
      empty_files_in_tree(path, errors);
    } else if (type == fs::file_type::regular) {
      // Truncated in place, so a log file the logger holds open keeps receiving lines.
      int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        note(errors, path, std::strerror(errno));
        continue;
      }
      int rc;
      do rc = ::ftruncate(fd, 0);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) note(errors, path, std::strerror(errno));
      ::close(fd);
    }
  }
}

std::optional<std::string> clear_cache_folders(const std::vector<fs::path>& cache_dirs,
                                               const std::optional<fs::path>& temp_dir) {
  ErrorList errors;
  for (const auto& dir : cache_dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      remove_path(dir / it->path().filename(), errors);
    }
  }
  for (const auto& p : list_app_prefixed_entries(temp_dir)) remove_path(p, errors);
  return joined(errors);
}

std::vector<fs::path> list_app_prefixed_entries(const std::optional<fs::path>& temp_dir) {
  std::vector<fs::path> out;
  if (!temp_dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*temp_dir, ec);
  if (ec) return out;
  const uid_t me = ::getuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().string());
    if (!name.starts_with("brook-fen-") && !name.starts_with("bf-bookmark-")) continue;
    const fs::path path = *temp_dir / it->path().filename();
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0 || sb.st_uid != me) continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace bf::history
