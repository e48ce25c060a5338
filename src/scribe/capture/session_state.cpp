// "session.json": writer, tolerant reader and the state rebuilt for a folder without one.
#include "scribe/capture/session_state.hpp"

#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "base/files.hpp"
#include "scribe/capture/json_lite.hpp"
#include "scribe/capture/pretty.hpp"
#include "scribe/capture/record_reader.hpp"
#include "scribe/capture/records.hpp"

namespace bf::scribe {

using namespace std::chrono;

// ---- date-times -------------------------------------------------------------------------

static std::int32_t offset_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

LocalDateTime local_time(system_clock::time_point t) {
  LocalDateTime out;
  out.instant = time_point_cast<nanoseconds>(t);
  out.offset_secs = offset_at(system_clock::to_time_t(floor<seconds>(t)));
  return out;
}

LocalDateTime local_now() { return local_time(system_clock::now()); }

std::string format_rfc3339(const LocalDateTime& t) {
  auto local = t.instant + seconds(t.offset_secs);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  if (t.offset_secs == 0) {
    out += 'Z';
  } else {
    int off = t.offset_secs;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

static bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<LocalDateTime> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(ns);
  auto instant = local - seconds(off);
  // The offset stays as written: a record started in another zone shows its own wall clock.
  LocalDateTime out;
  out.instant = instant;
  out.offset_secs = off;
  return out;
}

// ---- writer -----------------------------------------------------------------------------

using pretty::W;

static W mark_w(const Mark& m) {
  return W::object().add("t", pretty::num(m.t)).add("note", pretty::str(m.note));
}

W marks_w(const std::vector<Mark>& marks) {
  W a = W::array();
  for (const auto& m : marks) a.push(mark_w(m));
  return a;
}

std::string write_marks_member(const std::vector<Mark>& marks, int level) {
  std::string out;
  pretty::render(marks_w(marks), level, out);
  return out;
}

std::string write_announced_member(const std::optional<bool>& announced) {
  return pretty::opt_bool(announced).raw;
}

W time_w(const LocalDateTime& t) { return pretty::str(format_rfc3339(t)); }

std::string SessionState::to_text() const {
  W o = W::object();
  o.add("version", pretty::uinteger(version));
  o.add("status", pretty::str(status));
  o.add("started_at", time_w(started_at));
  o.add("title", pretty::opt_str(title));
  o.add("mic_device", pretty::str(mic_device));
  o.add("loopback_device", pretty::opt_str(loopback_device));
  o.add("mic_first_ms", mic_first_ms ? pretty::integer(*mic_first_ms) : pretty::null());
  o.add("loopback_first_ms", loopback_first_ms ? pretty::integer(*loopback_first_ms) : pretty::null());
  o.add("mic_lead", pretty::num(mic_lead));
  o.add("loopback_lead", pretty::num(loopback_lead));
  o.add("announced", pretty::opt_bool(announced));
  if (confirmed)
    o.add("confirmed", W::object().add("at_secs", pretty::num(confirmed->at_secs)).add("at_wall", time_w(confirmed->at_wall)));
  else
    o.add("confirmed", pretty::null());
  o.add("marks", marks_w(marks));
  W p = W::array();
  for (const auto& [a, b] : pauses) p.push(W::array().push(pretty::num(a)).push(pretty::num(b)));
  o.add("pauses", std::move(p));
  o.add("paused", pretty::boolean(paused));
  o.add("recorded_secs", pretty::num(recorded_secs));
  o.add("heartbeat_at", time_w(heartbeat_at));
  o.add("stopped_at", stopped_at ? time_w(*stopped_at) : pretty::null());
  o.add("stop_reason", pretty::opt_str(stop_reason));
  o.add("saved_secs", pretty::opt_num(saved_secs));
  o.add("transcript", pretty::opt_str(transcript));
  o.add("notice_dismissed", pretty::boolean(notice_dismissed));
  o.add("attempts", pretty::uinteger(attempts));
  return pretty::render(o);
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, Clock* clock) {
  WriteOptions opts;
  opts.sync_folder = true;
  opts.private_parent = true;
  // A rename that fails (another program holding the target for a moment) is tried again
  // five times over 3.75 s; the temporary file then stays, the new bytes in it.
  opts.rename_retry_waits = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                             std::chrono::milliseconds(750), std::chrono::milliseconds(1000),
                             std::chrono::milliseconds(1250)};
  opts.clock = clock;
  return write_file_atomic(path, bytes, opts);
}

Result<void> SessionState::save(const fs::path& folder, const SessionState& state) {
  return write_atomic(folder / "session.json", state.to_text());
}

// ---- reader -----------------------------------------------------------------------------

namespace {

using jl::Field;
using jl::Value;

std::optional<std::string> read_time(const Value& v, LocalDateTime& out) {
  if (v.type != Value::Type::String) return jl::invalid_type(v, "an RFC 3339 formatted date and time string");
  auto t = parse_rfc3339(v.text);
  if (!t) return fmt::format("invalid value: string \"{}\", expected an RFC 3339 formatted date and time string{}",
                             v.text, jl::where(v));
  out = *t;
  return std::nullopt;
}

std::optional<std::string> read_opt_time(const Value& v, std::optional<LocalDateTime>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  LocalDateTime t;
  if (auto e = read_time(v, t)) return e;
  out = t;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_mark(const jl::Value& v, Mark& m) {
  return jl::read_record(v, "struct Mark",
                         {{"t", true, false, [&](const Value& x) { return jl::read_f64(x, m.t); }},
                          {"note", true, false, [&](const Value& x) { return jl::read_string(x, m.note); }}});
}

std::optional<std::string> read_marks(const jl::Value& v, std::vector<Mark>& out) {
  if (v.type != Value::Type::Array) return jl::invalid_type(v, "a sequence");
  out.clear();
  for (const auto& item : v.items) {
    Mark m;
    if (auto e = read_mark(item, m)) return e;
    out.push_back(std::move(m));
  }
  return std::nullopt;
}

std::optional<std::string> read_datetime(const jl::Value& v, LocalDateTime& out) { return read_time(v, out); }
std::optional<std::string> read_opt_datetime(const jl::Value& v, std::optional<LocalDateTime>& out) {
  return read_opt_time(v, out);
}

std::optional<SessionState> SessionState::parse(std::string_view text) {
  jl::ParseError perr;
  auto v = jl::parse(text, perr);
  if (!v) return std::nullopt;
  SessionState s;
  s.marks.clear();
  s.mic_device.clear();
  auto confirmed_read = [&](const Value& x) -> std::optional<std::string> {
    if (x.type == Value::Type::Null) {
      s.confirmed.reset();
      return std::nullopt;
    }
    Confirmed c;
    if (auto e = jl::read_record(x, "struct Confirmed",
                                 {{"at_secs", true, false, [&](const Value& y) { return jl::read_f64(y, c.at_secs); }},
                                  {"at_wall", true, false, [&](const Value& y) { return read_time(y, c.at_wall); }}}))
      return e;
    s.confirmed = c;
    return std::nullopt;
  };
  auto pauses_read = [&](const Value& x) -> std::optional<std::string> {
    if (x.type != Value::Type::Array) return jl::invalid_type(x, "a sequence");
    s.pauses.clear();
    for (const auto& p : x.items) {
      if (p.type != Value::Type::Array) return jl::invalid_type(p, "a tuple of size 2");
      if (p.items.size() != 2) return fmt::format("invalid length {}, expected a tuple of size 2{}", p.items.size(), jl::where(p));
      double a, b;
      if (auto e = jl::read_f64(p.items[0], a)) return e;
      if (auto e = jl::read_f64(p.items[1], b)) return e;
      s.pauses.emplace_back(a, b);
    }
    return std::nullopt;
  };
  std::vector<Field> fields = {
      {"version", true, false, [&](const Value& x) { return jl::read_u32(x, s.version); }},
      {"status", true, false, [&](const Value& x) { return jl::read_string(x, s.status); }},
      {"started_at", true, false, [&](const Value& x) { return read_time(x, s.started_at); }},
      {"title", false, false, [&](const Value& x) { return jl::read_opt_string(x, s.title); }},
      {"mic_device", false, false, [&](const Value& x) { return jl::read_string(x, s.mic_device); }},
      {"loopback_device", false, false, [&](const Value& x) { return jl::read_opt_string(x, s.loopback_device); }},
      {"mic_first_ms", false, false, [&](const Value& x) { return jl::read_opt_i64(x, s.mic_first_ms); }},
      {"loopback_first_ms", false, false, [&](const Value& x) { return jl::read_opt_i64(x, s.loopback_first_ms); }},
      {"mic_lead", false, false, [&](const Value& x) { return jl::read_f64(x, s.mic_lead); }},
      {"loopback_lead", false, false, [&](const Value& x) { return jl::read_f64(x, s.loopback_lead); }},
      {"announced", false, false, [&](const Value& x) { return jl::read_opt_bool(x, s.announced); }},
      {"confirmed", false, false, confirmed_read},
      {"marks", false, false, [&](const Value& x) { return read_marks(x, s.marks); }},
      {"pauses", false, false, pauses_read},
      {"paused", false, false, [&](const Value& x) { return jl::read_bool(x, s.paused); }},
      {"recorded_secs", false, false, [&](const Value& x) { return jl::read_f64(x, s.recorded_secs); }},
      {"heartbeat_at", true, false, [&](const Value& x) { return read_time(x, s.heartbeat_at); }},
      {"stopped_at", false, false, [&](const Value& x) { return read_opt_time(x, s.stopped_at); }},
      {"stop_reason", false, false, [&](const Value& x) { return jl::read_opt_string(x, s.stop_reason); }},
      {"saved_secs", false, false, [&](const Value& x) { return jl::read_opt_f64(x, s.saved_secs); }},
      {"transcript", false, false, [&](const Value& x) { return jl::read_opt_string(x, s.transcript); }},
      {"notice_dismissed", false, false, [&](const Value& x) { return jl::read_bool(x, s.notice_dismissed); }},
      {"attempts", false, false, [&](const Value& x) { return jl::read_u32(x, s.attempts); }},
  };
  if (jl::read_record(*v, "struct SessionState", fields)) return std::nullopt;
  return s;
}

std::optional<SessionState> SessionState::load(const fs::path& folder) {
  auto text = read_file(folder / "session.json");
  if (!text) return std::nullopt;
  return parse(*text);
}

// ---- rebuilding -------------------------------------------------------------------------

// "YYYY-MM-DD_HHMM" read as local time; the earlier instant when the clock was set back.
static std::optional<LocalDateTime> time_from_name(const std::string& name) {
  if (name.size() < 15) return std::nullopt;
  // The 16th byte must not continue a character that the first 15 bytes started.
  if (name.size() > 15 && (static_cast<unsigned char>(name[15]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view s(name.data(), 15);
  int Y, M, D, h, m;
  if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
      s[10] != '_' || !digits(s, 11, 2, h) || !digits(s, 13, 2, m))
    return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59) return std::nullopt;
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = dst;
    std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    // A time that the local clock never showed comes back normalised to another one.
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != Y - 1900 || back.tm_mon != M - 1 || back.tm_mday != D || back.tm_hour != h || back.tm_min != m)
      continue;
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return local_time(system_clock::from_time_t(*best));
}

SessionState SessionState::reconstruct(const fs::path& folder) {
  std::optional<LocalDateTime> when = time_from_name(folder.filename().string());
  if (!when && folder.filename().empty()) when = time_from_name(folder.parent_path().filename().string());
  if (!when) {
    std::error_code ec;
    std::optional<fs::file_time_type> earliest;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      auto t = it->last_write_time(e2);
      if (e2) continue;
      if (!earliest || t < *earliest) earliest = t;
    }
    if (earliest) when = local_time(time_point_cast<system_clock::duration>(file_clock::to_sys(*earliest)));
  }
  if (!when) when = local_now();
  SessionState s;
  s.version = 1;
  s.status = "recording";
  s.started_at = *when;
  s.heartbeat_at = *when;
  s.mic_device = "unknown";
  return s;
}

}  // namespace bf::scribe
