// Engine build archives: the download of each prebuilt build, its extraction (ZIP or
// gzip-compressed tar), the search for the executable and its "servers" entry.
//
// An archive is unpacked only after its digest is checked, and even then an entry that is a
// link, a device, an absolute path or a path with ".." stops the extraction: nothing of a
// tampered archive is used. Entries are streamed to disk block by block, and the total
// size and entry count are bounded, so a hostile archive cannot exhaust memory or disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "llm/translator/impl.hpp"

namespace bf::translator {

namespace {
constexpr std::uint64_t kMaxExtractedBytes = 8ULL << 30;
constexpr std::size_t kMaxEntries = 100'000;

std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive prefix
  fs::path out;
  std::size_t at = 0;
  while (at <= name.size()) {
    auto end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    at = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}
}  // namespace

Result<void> extract_archive(const fs::path& archive, const fs::path& dest, bool zip) {
  struct archive* a = archive_read_new();
  if (!a) return fail("cannot start the archive reader");
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  auto close = [&] { archive_read_free(a); };
  if (archive_read_open_filename(a, archive.c_str(), 32768) != ARCHIVE_OK) {
    auto msg = std::string(archive_error_string(a) ? archive_error_string(a) : "cannot open the archive");
    close();
    return fail(msg);
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  std::uint64_t written = 0;
  std::size_t entries = 0;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      auto msg = std::string(archive_error_string(a) ? archive_error_string(a) : "damaged archive");
      close();
      return fail(msg);
    }
    if (++entries > kMaxEntries) {
      close();
      return fail(fmt::format("the archive holds more than {} entries", kMaxEntries));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? lossy_utf8(raw) : std::string();
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || archive_entry_symlink(e) || type == AE_IFLNK) {
      close();
      return fail(fmt::format("archive entry {} is a link; refused", name));
    }
    auto rel = safe_relative(name);
    if (!rel) {
      close();
      return fail(fmt::format("archive entry {} leaves the destination; refused", name));
    }
    const fs::path out = dest / *rel;
    const bool is_dir = type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\');
    if (is_dir) {
      fs::create_directories(out, ec);
      if (ec) {
        close();
        return fail(fmt::format("{}: {}", out.string(), ec.message()));
      }
      continue;
    }
    if (type != AE_IFREG && type != 0) {
      close();
      return fail(fmt::format("archive entry {} is not a file; refused", name));
    }
    fs::create_directories(out.parent_path(), ec);
    std::error_code rm;
    fs::remove(out, rm);  // replaces a file; never writes through a link
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      close();
      return fail(fmt::format("{}: {}", out.string(), std::strerror(errno)));
    }
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int rr = archive_read_data_block(a, &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
        auto msg = std::string(archive_error_string(a) ? archive_error_string(a) : "damaged entry");
        ::close(fd);
        close();
        return fail(fmt::format("{}: {}", name, msg));
      }
      written += size;
      if (written > kMaxExtractedBytes) {
        ::close(fd);
        close();
        return fail(fmt::format("the archive unpacks to more than {} bytes", kMaxExtractedBytes));
      }
      if (::lseek(fd, offset, SEEK_SET) < 0) {
        ::close(fd);
        close();
        return fail(fmt::format("{}: {}", out.string(), std::strerror(errno)));
      }
      const char* p = static_cast<const char*>(buf);
      std::size_t left = size;
      while (left) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          int err = errno;
          ::close(fd);
          close();
          return fail(fmt::format("{}: {} (os error {})", out.string(), std::strerror(err), err));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
  }
  close();
  return {};
}

std::vector<fs::path> list_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code k;
    auto st = e.symlink_status(k);
    if (!k && fs::is_directory(st)) {
      auto sub = list_files(e.path());
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      out.push_back(e.path());
    }
  }
  return out;
}

std::string lossy_path(const fs::path& p) { return lossy_utf8(p.string()); }

Result<std::string> Translator::install_engine_build(const models::CancelToken& cancel, const fs::path& dir,
                                                     const EngineBuild& b) {
  const fs::path archive = dir / b.file;
  if (!reuse_verified(archive, b.sha256, b.size_bytes)) {
    auto r = download_file(cancel, "engine", b.url, archive, b.sha256, b.size_bytes);
    if (!r) return fail(r.error());
  }
  if (cancel.cancelled()) return fail("cancelled");
  emit_progress("extract", 0, 0, 0.0);
  const fs::path build = dir / "engine" / std::string(kEngineTag) / b.variant;
  std::error_code ec;
  if (fs::exists(build, ec)) {
    fs::remove_all(build, ec);
    if (ec)
      return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                      .context(fmt::format("clearing the previous engine at {} (is a llama-server still running?)",
                                           build.string())));
  }
  fs::create_directories(build, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  if (auto r = extract_archive(archive, build, b.zip); !r)
    return fail(std::move(r.error()).context(fmt::format("extracting {}", b.file)));
  std::optional<fs::path> exe;
  for (const auto& f : list_files(build))
    if (f.filename() == kServerExecutable) {
      exe = f;
      break;
    }
  if (!exe) return fail(fmt::format("llama-server not found in {}", b.file));
  for (const auto& f : list_files(build)) {
    std::error_code k;
    if (fs::is_regular_file(fs::symlink_status(f, k))) ::chmod(f.c_str(), 0755);
  }
  fs::remove(archive, ec);
  return lossy_path(exe->lexically_relative(dir).empty() ? *exe : exe->lexically_relative(dir));
}

}  // namespace bf::translator
