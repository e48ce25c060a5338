#include "updates/updates.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <map>
#include <vector>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

namespace bf::updates {

namespace {

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    curl_once();
    h = curl_easy_init();
  }
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

void common_options(Easy& e, const UpdaterConfig& c, const std::string& url) {
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
  // HTTPS only, also after a redirect.
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c.stall_timeout.count()));
  if (c.ca_file) curl_easy_setopt(e.h, CURLOPT_CAINFO, c.ca_file->c_str());
  e.headers = curl_slist_append(e.headers, fmt::format("user-agent: {}", kUserAgent).c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

Error curl_error(const Easy& e, CURLcode rc) {
  return Error(e.error[0] ? std::string(e.error) : std::string(curl_easy_strerror(rc)));
}

bool https_url(std::string_view u) { return u.substr(0, 8) == "https://" && u.size() > 8; }

struct Reader {
  struct archive* a = archive_read_new();
  Reader() {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~Reader() { archive_read_free(a); }
  std::string error(const char* otherwise) const {
    return archive_error_string(a) ? archive_error_string(a) : otherwise;
  }
};

// What one entry names, as a path relative to the staging folder.
Result<fs::path> entry_name(archive_entry* e) {
  fs::path rel = fs::path(archive_entry_pathname(e) ? archive_entry_pathname(e) : "").lexically_normal();
  if (!rel.empty() && rel.filename().empty()) rel = rel.parent_path();  // "bin/" is "bin"
  if (rel.empty() || rel == "." || rel.is_absolute() || *rel.begin() == "..")
    return fail(fmt::format("the update archive names a path outside its folder: {}", rel.string()));
  return rel;
}

using Links = std::map<fs::path, fs::path>;  // link -> its target, as written

// Where `rel` lands once every link of the archive on its way is followed; nothing when it
// leaves the staging folder or goes round in circles.
std::optional<fs::path> land(const Links& links, const fs::path& rel) {
  std::vector<fs::path> todo(rel.begin(), rel.end());
  std::reverse(todo.begin(), todo.end());
  fs::path at;
  int followed = 0;
  while (!todo.empty()) {
    const fs::path part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    auto link = links.find(next);
    if (link == links.end()) {
      at = next;
      continue;
    }
    if (++followed > 64 || link->second.is_absolute()) return std::nullopt;
    for (auto it = std::make_reverse_iterator(link->second.end()); it != std::make_reverse_iterator(link->second.begin());
         ++it)
      todo.push_back(*it);
  }
  return at;
}

// Reads every header before anything is written: each link must land inside the staging
// folder through any chain, and no entry may be written through a link (or over one).
Result<void> check_paths(const fs::path& archive) {
  Reader r;
  if (archive_read_open_filename(r.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(r.error("the update archive cannot be opened"));
  Links links;
  std::vector<fs::path> names;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(r.error("the update archive is damaged"));
    auto rel = entry_name(e);
    if (!rel) return std::unexpected(rel.error());
    if (archive_entry_filetype(e) == AE_IFLNK) {
      const fs::path target = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
      if (target.empty() || target.is_absolute() || !links.emplace(*rel, target).second)
        return fail(fmt::format("the update archive holds a link out of its folder: {}", rel->string()));
    }
    names.push_back(*rel);
  }
  for (const auto& [link, target] : links)
    if (!land(links, link.parent_path() / target))
      return fail(fmt::format("the update archive holds a link out of its folder: {}", link.string()));
  std::map<fs::path, int> seen;
  for (const auto& name : names) {
    if (links.count(name) && ++seen[name] > 1)
      return fail(fmt::format("the update archive writes through a link: {}", name.string()));
    fs::path prefix;
    for (const auto& part : name) {
      prefix /= part;
      if (prefix == name) break;
      if (links.count(prefix)) return fail(fmt::format("the update archive writes through a link: {}", name.string()));
    }
  }
  return {};
}

}  // namespace

Result<void> unpack_release(const fs::path& archive, const fs::path& dest) {
  if (auto c = check_paths(archive); !c) return c;
  Reader r;
  if (archive_read_open_filename(r.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(r.error("the update archive cannot be opened"));
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(r.error("the update archive is damaged"));
    auto rel = entry_name(e);
    if (!rel) return std::unexpected(rel.error());
    const fs::path out = dest / *rel;
    std::error_code ec;
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      fs::create_directories(out, ec);
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    if (type == AE_IFLNK) {
      fs::create_symlink(archive_entry_symlink(e), out, ec);
      if (ec) return fail(fmt::format("{}: {}", out.string(), ec.message()));
      continue;
    }
    if (type != AE_IFREG) continue;  // devices, fifos: not part of an application
    const mode_t mode = (archive_entry_perm(e) & 0100) ? 0755 : 0644;
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(fmt::format("{}: cannot be written", out.string()));
    const void* buf;
    size_t size;
    la_int64_t offset;
    bool ok = true;
    while ((rc = archive_read_data_block(r.a, &buf, &size, &offset)) == ARCHIVE_OK)
      if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) ok = false;
    if (rc != ARCHIVE_EOF) ok = false;
    if (::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) return fail(fmt::format("{}: the update archive is cut or the disk is full", out.string()));
  }
  return {};
}

namespace {

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& i) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr); };
  return {{"available", i.available}, {"version", opt(i.version)}, {"notes", opt(i.notes)}, {"date", opt(i.date)}};
}

nlohmann::ordered_json to_json(const UpdateProgress& p) {
  return {{"downloaded", p.downloaded},
          {"total", p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr)},
          {"finished", p.finished}};
}

#ifndef BF_UPDATE_FEED_URL
#define BF_UPDATE_FEED_URL "https://download.brookfen.app/latest.json"
#endif
#ifndef BF_UPDATE_PUBLIC_KEY
#define BF_UPDATE_PUBLIC_KEY ""
#endif

UpdaterConfig build_config(std::string current_version) {
  UpdaterConfig c;
  c.feed_url = BF_UPDATE_FEED_URL;
  c.public_key = BF_UPDATE_PUBLIC_KEY;
  c.current_version = std::move(current_version);
  return c;
}

bool locked_by(std::optional<std::string> value) {
  if (!value) return false;
  std::string v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  std::size_t i = 0;
  while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  v = v.substr(i);
  for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool update_checks_locked() {
  static const bool locked = [] {
    const char* v = std::getenv("BF_DISABLE_UPDATER");
    if (!v) return false;
    const std::string s(v);
    for (unsigned char ch : s)
      if (ch >= 0x80) return locked_by(std::nullopt);  // judged by its text only when ASCII-clean
    return locked_by(s);
  }();
  return locked;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    auto dash = v.find_first_of("-+");
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash);
    if (!pre.empty() && pre[0] == '+') pre = {};  // build metadata does not order
    std::vector<std::uint64_t> nums;
    std::uint64_t cur = 0;
    for (char c : v.substr(0, dash)) {
      if (c == '.') {
        nums.push_back(cur);
        cur = 0;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        cur = cur * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    nums.push_back(cur);
    return std::make_pair(nums, std::string(pre));
  };
  auto [na, pa] = split(a);
  auto [nb, pb] = split(b);
  const std::size_t n = std::max(na.size(), nb.size());
  na.resize(n, 0);
  nb.resize(n, 0);
  if (na != nb) return na < nb ? -1 : 1;
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  int Y, M, D, h, m, s;
  if (std::sscanf(std::string(t).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &s) != 6 &&
      std::sscanf(std::string(t).c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &Y, &M, &D, &h, &m, &s) != 6)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  // The zone: "Z", or +hh:mm / -hh:mm after the seconds (and any fraction).
  auto tpos = t.find_first_of("Tt ");
  auto zone = t.find_first_of("Zz+-", tpos == std::string_view::npos ? 0 : tpos);
  if (zone != std::string_view::npos && (t[zone] == '+' || t[zone] == '-')) {
    int zh = 0, zm = 0;
    if (std::sscanf(std::string(t.substr(zone + 1)).c_str(), "%2d:%2d", &zh, &zm) >= 1)
      secs -= (t[zone] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
  }
  return secs;
}

Result<Release> parse_feed(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the update feed is not JSON");
  Release r;
  if (!j.contains("version") || !j["version"].is_string()) return fail("the update feed names no version");
  r.version = j["version"].get<std::string>();
  if (j.contains("notes") && j["notes"].is_string()) r.notes = j["notes"].get<std::string>();
  if (j.contains("pub_date") && j["pub_date"].is_string())
    if (auto d = parse_rfc3339(j["pub_date"].get<std::string>())) r.date = std::to_string(*d);
  const auto& plats = j.contains("platforms") ? j["platforms"] : nlohmann::json();
  if (!plats.is_object() || !plats.contains(kPlatform) || !plats[kPlatform].is_object())
    return fail(fmt::format("the update feed offers nothing for {}", kPlatform));
  const auto& p = plats[kPlatform];
  if (!p.contains("url") || !p["url"].is_string() || !p.contains("signature") || !p["signature"].is_string())
    return fail(fmt::format("the update feed's {} entry lacks its url or signature", kPlatform));
  r.url = p["url"].get<std::string>();
  r.signature = p["signature"].get<std::string>();
  if (!https_url(r.url)) return fail("the update's download address is not HTTPS");
  return r;
}

Result<fs::path> installation_root_of(const fs::path& exe) {
  const fs::path bin = exe.parent_path();
  const fs::path release = bin.parent_path();
  if (bin.filename() != "bin" || release.parent_path().filename() != "releases")
    return fail(fmt::format("this installation ({}) cannot update itself: it is not in a releases folder", exe.string()));
  return release.parent_path().parent_path();
}

Result<Updater> Updater::build(UpdaterConfig c) {
  if (!https_url(c.feed_url)) return fail(fmt::format("the update feed {} is not an HTTPS address", c.feed_url));
  return Updater(std::move(c));
}

Result<std::optional<Release>> Updater::check() const {
  Easy e;
  if (!e.h) return fail("the network library cannot start");
  common_options(e, cfg_, cfg_.feed_url);
  std::string body;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
    auto* b = static_cast<std::string*>(u);
    if (b->size() + s * n > (1u << 20)) return 0;  // a feed is small
    b->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return std::unexpected(curl_error(e, rc).context("fetching the update feed"));
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::optional<Release>{};
  if (status != 200) return fail(fmt::format("the update feed answered {}", status));
  auto r = parse_feed(body);
  if (!r) return std::unexpected(r.error());
  if (compare_versions(r->version, cfg_.current_version) <= 0) return std::optional<Release>{};
  return std::optional<Release>(*r);
}

Result<void> Updater::install(const Release& rel, const std::function<void(const UpdateProgress&)>& progress) const {
  fs::path root;
  if (cfg_.install_root) {
    root = *cfg_.install_root;
  } else {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the running executable cannot be found");
    auto r = installation_root_of(exe);
    if (!r) return std::unexpected(r.error());
    root = *r;
  }
  if (cfg_.public_key.empty()) return fail("this build carries no update signing key");
  auto key_file = base64_decode(cfg_.public_key);
  if (!key_file) return fail("the update key of this build is not base64");
  auto sig_file = base64_decode(rel.signature);
  if (!sig_file) return fail("the update's signature is not base64");
  if (!https_url(rel.url)) return fail("the update's download address is not HTTPS");

  const fs::path releases = root / "releases";
  std::error_code ec;
  fs::create_directories(releases, ec);
  if (ec) return fail(fmt::format("{}: {}", releases.string(), ec.message()));
  const std::string tag = std::to_string(::getpid());
  const fs::path download = releases / (".download-" + tag);
  const fs::path staging = releases / (".staging-" + tag);
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code e;
      fs::remove(a, e);
      fs::remove_all(b, e);
    }
  } cleanup{download, staging};

  // Streamed to disk, the size capped.
  {
    std::FILE* out = std::fopen(download.c_str(), "wbx");
    if (!out) return fail(fmt::format("{}: cannot be written", download.string()));
    struct Sink {
      std::FILE* out;
      std::uint64_t got = 0, cap = 0;
      std::optional<std::uint64_t> total;
      bool too_big = false, write_failed = false;
      const std::function<void(const UpdateProgress&)>* progress;
      CURL* h;
    } sink{out, 0, cfg_.max_download_bytes, std::nullopt, false, false, &progress, nullptr};
    Easy e;
    if (!e.h) {
      std::fclose(out);
      return fail("the network library cannot start");
    }
    sink.h = e.h;
    common_options(e, cfg_, rel.url);
    curl_easy_setopt(e.h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
      auto* k = static_cast<Sink*>(u);
      const std::uint64_t len = s * n;
      if (!k->total) {
        curl_off_t cl = -1;
        if (curl_easy_getinfo(k->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
          k->total = static_cast<std::uint64_t>(cl);
      }
      if ((k->total && *k->total > k->cap) || k->got + len > k->cap) {
        k->too_big = true;
        return 0;
      }
      if (std::fwrite(p, 1, len, k->out) != len) {
        k->write_failed = true;
        return 0;
      }
      k->got += len;
      if (*k->progress) (*k->progress)(UpdateProgress{k->got, k->total, false});
      return len;
    });
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(e.h);
    const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    std::fclose(out);
    if (sink.too_big)
      return fail(fmt::format("the update is larger than the {} bytes allowed", cfg_.max_download_bytes));
    if (sink.write_failed || !flushed) return fail(fmt::format("{}: the disk is full or failing", download.string()));
    if (rc != CURLE_OK) return std::unexpected(curl_error(e, rc).context("downloading the update"));
    curl_off_t cl = -1;
    if (curl_easy_getinfo(e.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0 &&
        static_cast<std::uint64_t>(cl) != sink.got)
      return fail("the update download was cut short");
    if (progress) progress(UpdateProgress{0, std::nullopt, true});
  }

  if (auto v = verify_minisign(download, *sig_file, *key_file); !v) return v;

  // Unpacked beside the others, then switched to with one rename.
  if (auto u = unpack_release(download, staging); !u) return std::unexpected(u.error().context("unpacking the update"));
  if (!fs::is_regular_file(staging / "bin" / "brook-fen", ec))
    return fail("the update holds no bin/brook-fen");
  std::string name;
  for (char c : rel.version) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
  const fs::path target = releases / name;
  if (fs::exists(target, ec)) {
    // The same version again: the fresh copy replaces it unless it is the running one.
    std::error_code e2;
    const auto current = fs::read_symlink(root / "current", e2);
    if (!e2 && (releases / name).lexically_relative(root) == current.lexically_normal())
      return fail(fmt::format("version {} is the one running", rel.version));
    fs::remove_all(target, ec);
  }
  fs::rename(staging, target, ec);
  if (ec) return fail(fmt::format("{}: {}", target.string(), ec.message()));
  fsync_dir(releases);
  const fs::path link_tmp = root / (".current-" + tag);
  fs::remove(link_tmp, ec);
  fs::create_symlink(fs::path("releases") / name, link_tmp, ec);
  if (ec) return fail(fmt::format("{}: {}", link_tmp.string(), ec.message()));
  if (::rename(link_tmp.c_str(), (root / "current").c_str()) != 0) {
    fs::remove(link_tmp, ec);
    return fail(fmt::format("{}: cannot be switched", (root / "current").string()));
  }
  fsync_dir(root);
  return {};
}

}  // namespace bf::updates
