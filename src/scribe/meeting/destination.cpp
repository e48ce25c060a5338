#include "scribe/meeting/destination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "scribe/meeting/folder_records.hpp"
#include "scribe/meeting/state_event.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

fs::path default_destination_dir(const MeetingHost& host) {
  if (host.process)
    if (auto d = host.process->app_data_dir()) return *d / "Meetings";
  return fs::path("Meetings");
}

fs::path destination_dir(const settings::AppSettings& s, const MeetingHost& host) {
  std::string_view t = text::uni::trim(s.scribe_destination);
  if (!t.empty()) return fs::path(std::string(t));
  return default_destination_dir(host);
}

std::string folder_key(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) abs = p;
  std::string s = lossy_utf8(abs.string());
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool same_folder(const fs::path& a, const fs::path& b) { return folder_key(a) == folder_key(b); }

bool path_inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path cp = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return false;
  fs::path cr = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  auto pi = cp.begin(), ri = cr.begin();
  for (; ri != cr.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == cp.end() || *pi != *ri) return false;
  }
  return true;
}

std::optional<fs::path> contained_canonical(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path cp = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  for (const auto& r : roots)
    if (path_inside(cp, r)) return cp;
  return std::nullopt;
}

std::expected<bool, std::string> files_identical(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto sa = fs::file_size(a, ec);
  if (ec) return std::unexpected(ec.message());
  auto sb = fs::file_size(b, ec);
  if (ec) return std::unexpected(ec.message());
  if (sa != sb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return std::unexpected(std::string("cannot be read"));
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.bad() || fb.bad()) return std::unexpected(std::string("read error"));
  }
  return true;
}

namespace {

bool is_notes_name(const std::string& name) { return name.size() >= 9 && name.ends_with(".notes.md"); }

enum class PageKind { page, unreadable, other };

PageKind page_kind(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PageKind::unreadable;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return PageKind::unreadable;
  std::string text = lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
  return text.find("kind: meeting-transcript") != std::string::npos ? PageKind::page : PageKind::other;
}

struct Scan {
  std::vector<fs::path> pages;       // the files to move: each page, its notes right after
  std::vector<fs::path> unreadable;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

Scan scan_folder(const fs::path& dir) {
  Scan s;
  std::vector<fs::path> pages, unreadable;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::string name = p.filename().string();
    if (!name.ends_with(".md") || is_notes_name(name)) continue;
    if (!fs::is_regular_file(p, ec)) continue;
    switch (page_kind(p)) {
      case PageKind::page: pages.push_back(p); break;
      case PageKind::unreadable: unreadable.push_back(p); break;
      case PageKind::other: break;
    }
  }
  std::sort(pages.begin(), pages.end());
  std::sort(unreadable.begin(), unreadable.end());
  for (const auto& p : pages) {
    ++s.count;
    s.bytes += size_or_zero(p);
    s.pages.push_back(p);
    fs::path n = notes_path_of(p);
    std::error_code e2;
    if (fs::is_regular_file(n, e2)) {
      s.bytes += size_or_zero(n);
      s.pages.push_back(n);
    }
  }
  for (const auto& p : unreadable) {
    ++s.count;
    s.bytes += size_or_zero(p) + size_or_zero(notes_path_of(p));
  }
  s.unreadable = std::move(unreadable);
  return s;
}

std::string resolved_new(const ControllerPtr& c, const std::string& new_dir) {
  std::string_view t = text::uni::trim(new_dir);
  return t.empty() ? default_destination_dir(c->host()).string() : std::string(t);
}

// Moves one file into `dest_dir`; the error text, or nothing.
std::optional<std::string> move_one(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  if (!fs::exists(dest, ec)) {
    fs::rename(src, dest, ec);
    if (!ec) return std::nullopt;
    fs::path part = dest;
    part.replace_extension("part");
    fs::remove(part, ec);
    std::optional<std::string> err;
    auto done = [&] {
      std::error_code e;
      fs::remove(part, e);
      return err;
    };
    fs::copy_file(src, part, ec);
    if (ec) {
      err = ec.message();
      return done();
    }
    int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (::fsync(fd) != 0 && errno == EINTR) {
      }
      ::close(fd);
    }
    auto same = files_identical(src, part);
    if (!same) {
      err = same.error();
      return done();
    }
    if (!*same) {
      err = "the copy does not match";
      return done();
    }
    fs::rename(part, dest, ec);
    if (ec) {
      err = ec.message();
      return done();
    }
    fs::remove(src, ec);
    if (ec) {
      std::error_code e;
      fs::remove(dest, e);
      err = ec.message();
    }
    return done();
  }
  auto same = files_identical(src, dest);
  if (!same) return same.error();
  if (!*same) return std::string("a different file has that name");
  fs::remove(src, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void emit_move_progress(const MeetingHost& host, std::uint32_t done, std::uint32_t total) {
  host.emit("scribe-move-progress", nlohmann::ordered_json::array({done, total}));
}

}  // namespace

bool is_meeting_transcript(const fs::path& p) {
  std::string name = p.filename().string();
  std::error_code ec;
  return name.ends_with(".md") && !is_notes_name(name) && fs::is_regular_file(p, ec) &&
         page_kind(p) == PageKind::page;
}

fs::path notes_path_of(const fs::path& page) {
  fs::path n = page;
  n.replace_extension("notes.md");
  return n;
}

DestinationPlanView destination_plan(const ControllerPtr& c, const std::string& new_dir) {
  fs::path fresh = resolved_new(c, new_dir);
  fs::path old = destination_dir(c->settings(), c->host());
  DestinationPlanView v;
  v.old = old.string();
  if (same_folder(old, fresh)) return v;
  Scan s = scan_folder(old);
  v.count = s.count;
  v.bytes = s.bytes;
  return v;
}

std::expected<MoveReportView, std::string> move_meetings(const ControllerPtr& c, const std::string& new_dir,
                                                         bool move_existing) {
  const MeetingHost& host = c->host();
  fs::path old = destination_dir(c->settings(), host);
  fs::path fresh = resolved_new(c, new_dir);
  // A relative name would land in whatever folder the process happens to run in.
  if (!fresh.is_absolute()) return std::unexpected(fmt::format("{}: the meetings folder must be a full path", fresh.string()));
  MoveReportView rep;
  std::error_code ec;
  // The folder must be there before the setting points at it: a missing one would make
  // every later transcript fail.
  fs::create_directories(fresh, ec);
  if (ec || !fs::is_directory(fresh, ec))
    return std::unexpected(fmt::format("{}: {}", fresh.string(), ec ? ec.message() : "not a folder"));
  std::vector<std::pair<fs::path, fs::path>> pairs;
  if (move_existing && !same_folder(old, fresh)) {
    Scan s = scan_folder(old);
    std::uint32_t done = 0;
    for (std::size_t i = 0; i < s.pages.size();) {
      std::vector<fs::path> group{s.pages[i]};
      if (i + 1 < s.pages.size() && s.pages[i + 1] == notes_path_of(s.pages[i])) group.push_back(s.pages[i + 1]);
      i += group.size();
      std::reverse(group.begin(), group.end());  // notes first, then the page
      bool failed = false;
      for (const auto& src : group) {
        fs::path dest = fresh / src.filename();
        std::uint64_t size = size_or_zero(src);
        if (auto e = move_one(src, dest)) {
          log::warn(kScribeTarget, "scribe: could not move {}: {}", src.string(), *e);
          rep.errors.push_back(fmt::format("{}: {}", src.filename().string(), *e));
          failed = true;
        } else {
          rep.bytes += size;
          pairs.emplace_back(src, dest);
        }
      }
      (failed ? rep.left : rep.moved) += 1;
      emit_move_progress(host, ++done, s.count);
    }
    for (const auto& p : s.unreadable) {
      log::warn(kScribeTarget, "scribe: could not read {}, left in place", p.string());
      ++rep.left;
      rep.errors.push_back(fmt::format("{}: could not be read (open in another program?)", p.filename().string()));
      emit_move_progress(host, ++done, s.count);
    }
    log::info(kScribeTarget, "scribe: moved {} of {} meetings from {} to {} ({} left)", rep.moved, s.count,
              old.string(), fresh.string(), rep.left);
    if (auto root = meeting_audio_dir(host); root && !pairs.empty()) {
      for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
        repoint_segments(it->path(), [&](const std::string& v) -> std::optional<std::string> {
          fs::path cur(v);
          std::error_code e;
          if (fs::exists(cur, e)) return std::nullopt;
          for (const auto& [from, to] : pairs)
            if (cur.filename() == from.filename() && folder_key(cur.parent_path()) == folder_key(from.parent_path()))
              return to.string();
          return std::nullopt;
        });
      }
    }
  }
  std::string stored(text::uni::trim(new_dir));
  if (auto r = host.settings->update_settings([&](settings::AppSettings& s) {
        s.scribe_destination = stored;
        s.scribe_destination_bookmark.clear();
      });
      !r)
    return std::unexpected(r.error().full());
  emit_state(c);
  return rep;
}

std::expected<void, std::string> open_transcript(const ControllerPtr& c) {
  StateEvent e = build_state_event(*c);
  fs::path dest = destination_dir(c->settings(), c->host());
  if (!c->host().desktop) return std::unexpected("no opener");
  if (!e.transcript) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (auto r = c->host().desktop->open(dest.string()); !r) return std::unexpected(r.error().full());
    return {};
  }
  std::error_code ec;
  if (!fs::exists(*e.transcript, ec)) {
    log::warn(kScribeTarget, "scribe: open transcript: {} no longer exists (moved or deleted)", *e.transcript);
    return std::unexpected("meetings_transcript_missing");
  }
  if (!path_inside(*e.transcript, dest) || fs::path(*e.transcript).extension() != ".md")
    return std::unexpected("meetings_transcript_missing");
  if (auto r = c->host().desktop->open(*e.transcript); !r) return std::unexpected(r.error().full());
  return {};
}

std::expected<void, std::string> open_destination(const ControllerPtr& c) {
  fs::path dest = destination_dir(c->settings(), c->host());
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(ec.message());
  if (!c->host().desktop) return std::unexpected("no opener");
  if (auto r = c->host().desktop->open(dest.string()); !r) return std::unexpected(r.error().full());
  return {};
}

}  // namespace bf::scribe
