// Time stamps of the meeting records: RFC 3339 in the time's own offset, as the page, the
// index and the interruption note print them.
#include "scribe/writer/records.hpp"

#include <ctime>

#include <fmt/format.h>

namespace bf::scribe {

namespace {

using namespace std::chrono;

struct Civil {
  int y;
  unsigned mo, d, h, mi, s;
};

Civil civil_of(const LocalDateTime& t) {
  auto local = floor<seconds>(t.instant) + seconds(t.offset_secs);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()), unsigned(hms.seconds().count())};
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_local(const LocalDateTime& t, std::string_view pattern) {
  Civil c = civil_of(t);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': out += fmt::format("{:04d}", c.y); break;
      case 'm': out += fmt::format("{:02d}", c.mo); break;
      case 'd': out += fmt::format("{:02d}", c.d); break;
      case 'H': out += fmt::format("{:02d}", c.h); break;
      case 'M': out += fmt::format("{:02d}", c.mi); break;
      case 'S': out += fmt::format("{:02d}", c.s); break;
      case '%': out += '%'; break;
      default: out += '%'; out += pattern[i]; break;
    }
  }
  return out;
}

std::string rfc3339_local(const LocalDateTime& t) {
  int off = t.offset_secs;
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", format_local(t, "%Y-%m-%dT%H:%M:%S"), sign, a / 3600, (a % 3600) / 60);
}

std::optional<LocalDateTime> read_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int scale = 100000000, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  LocalDateTime t;
  t.instant = time_point_cast<nanoseconds>(local - seconds(off)) + nanoseconds(nanos);
  t.offset_secs = off;
  return t;
}

LocalDateTime local_time_of(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalDateTime{time_point_cast<nanoseconds>(t), static_cast<std::int32_t>(tm.tm_gmtoff)};
}

LocalDateTime now_local_time() { return local_time_of(system_clock::now()); }

}  // namespace bf::scribe
