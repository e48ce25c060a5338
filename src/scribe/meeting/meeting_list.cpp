#include "scribe/meeting/meeting_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/writer/page.hpp"

namespace bf::scribe {

std::optional<std::string> list_frontmatter_value(std::string_view page, std::string_view key) {
  if (!page.starts_with("---\n")) return std::nullopt;
  std::string_view body = page.substr(4);
  std::size_t end = body.find("\n---");
  std::string_view fm = end == std::string_view::npos ? body : body.substr(0, end + 1);
  std::size_t pos = 0;
  while (pos < fm.size()) {
    std::size_t nl = fm.find('\n', pos);
    std::string_view line = fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < key.size() + 2 || !line.starts_with(key) || line.substr(key.size(), 2) != ": ") continue;
    std::string_view v = line.substr(key.size() + 2);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v == "null") return std::nullopt;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      // The writer escapes "\" and "\"" inside quotes; read them back as the user wrote them.
      if (auto y = read_yaml_value(v); y && y->str()) return *y->str();
      return std::string(v.substr(1, v.size() - 2));
    }
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> rfc3339_unix_secs(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!Y || !M || !D || !h || !m || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *Y - 1900;
  tm.tm_mon = *M - 1;
  tm.tm_mday = *D;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return static_cast<std::int64_t>(timegm(&tm)) - offset * 60;
}

std::vector<MeetingRow> list_meetings_in(const fs::path& folder, std::optional<std::uint32_t> limit) {
  std::vector<MeetingRow> rows;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    auto text = read_file(p);
    if (!text || !is_valid_utf8(*text)) continue;
    if (list_frontmatter_value(*text, "kind") != "meeting-transcript") continue;
    MeetingRow r;
    r.id = p.string();
    r.title = list_frontmatter_value(*text, "title").value_or(name.substr(0, dot));
    std::optional<std::int64_t> ts;
    if (auto started = list_frontmatter_value(*text, "started")) ts = rfc3339_unix_secs(*started);
    if (!ts) {
      std::error_code e2;
      auto mt = fs::last_write_time(p, e2);
      std::int64_t secs = 0;
      if (!e2) {
        auto sys = std::chrono::file_clock::to_sys(mt);
        secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
      }
      ts = std::max<std::int64_t>(secs, 0);
    }
    r.timestamp = *ts;
    if (auto d = list_frontmatter_value(*text, "duration_min")) {
      double v = 0;
      auto [ptr, er] = std::from_chars(d->data(), d->data() + d->size(), v);
      r.duration_min = er == std::errc() && ptr == d->data() + d->size() ? v : 0.0;
    }
    r.audio_dir = list_frontmatter_value(*text, "audio");
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const MeetingRow& a, const MeetingRow& b) { return a.timestamp > b.timestamp; });
  if (limit && rows.size() > *limit) rows.resize(*limit);
  return rows;
}

std::vector<MeetingRow> list_meetings(const ControllerPtr& c, std::optional<std::uint32_t> limit) {
  auto rows = list_meetings_in(destination_dir(c->settings(), c->host()), limit);
  // A page names its folder; only one inside the meeting-audio folder that still holds the
  // meeting's records is offered, as only such a folder opens in the Speakers window.
  auto root = meeting_audio_dir(c->host());
  for (auto& r : rows) {
    if (!r.audio_dir) continue;
    std::error_code ec;
    auto folder = root ? contained_canonical(*r.audio_dir, {*root}) : std::nullopt;
    if (!folder || !fs::is_regular_file(*folder / "segments.json", ec)) r.audio_dir.reset();
  }
  return rows;
}

std::expected<void, std::string> open_meeting(const ControllerPtr& c, const std::string& id, bool reveal) {
  std::error_code ec;
  if (!fs::exists(id, ec)) {
    log::warn(kScribeTarget, "scribe: open meeting: {} no longer exists (moved or deleted)", log::value(id));
    return std::unexpected("meetings_transcript_missing");
  }
  // Only a meeting page of the transcript folder is opened: an id from a page is never a way
  // to start a program.
  auto page = contained_canonical(id, {destination_dir(c->settings(), c->host())});
  if (!page || !is_meeting_transcript(*page)) return std::unexpected("meetings_transcript_missing");
  const auto& desktop = c->host().desktop;
  if (!desktop) return std::unexpected("no opener");
  if (auto r = reveal ? desktop->reveal(page->string()) : desktop->open(page->string()); !r)
    return std::unexpected(r.error().full());
  return {};
}

}  // namespace bf::scribe
