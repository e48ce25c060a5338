// "segments.json": the finished transcript's record.
#include "scribe/capture/segments.hpp"

#include <cstring>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "scribe/capture/record_reader.hpp"
#include "scribe/capture/records.hpp"

namespace bf::scribe {

using jl::Field;
using jl::Value;
using pretty::W;

namespace {

std::optional<std::string> read_pairs(const Value& v, std::vector<std::pair<std::string, std::string>>& out) {
  if (v.type != Value::Type::Array) return jl::invalid_type(v, "a sequence");
  out.clear();
  for (const auto& p : v.items) {
    if (p.type != Value::Type::Array) return jl::invalid_type(p, "a tuple of size 2");
    if (p.items.size() != 2)
      return fmt::format("invalid length {}, expected a tuple of size 2{}", p.items.size(), jl::where(p));
    std::string a, b;
    if (auto e = jl::read_string(p.items[0], a)) return e;
    if (auto e = jl::read_string(p.items[1], b)) return e;
    out.emplace_back(std::move(a), std::move(b));
  }
  return std::nullopt;
}

std::optional<std::string> read_strings(const Value& v, std::vector<std::string>& out) {
  if (v.type != Value::Type::Array) return jl::invalid_type(v, "a sequence");
  out.clear();
  for (const auto& s : v.items) {
    std::string t;
    if (auto e = jl::read_string(s, t)) return e;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

std::optional<std::string> read_segment(const Value& v, Segment& s) {
  return jl::read_record(v, "struct Segment",
                         {{"t0", true, false, [&](const Value& x) { return jl::read_f64(x, s.t0); }},
                          {"t1", true, false, [&](const Value& x) { return jl::read_f64(x, s.t1); }},
                          {"text", true, false, [&](const Value& x) { return jl::read_string(x, s.text); }}});
}

std::optional<std::string> read_segments(const Value& v, std::vector<Segment>& out) {
  if (v.type != Value::Type::Array) return jl::invalid_type(v, "a sequence");
  out.clear();
  for (const auto& item : v.items) {
    Segment s;
    if (auto e = read_segment(item, s)) return e;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

std::optional<std::string> read_speaker(const Value& v, SpeakerEntry& s) {
  return jl::read_record(v, "struct SpeakerEntry",
                         {{"label", true, false, [&](const Value& x) { return jl::read_string(x, s.label); }},
                          {"stream", true, false, [&](const Value& x) { return jl::read_string(x, s.stream); }},
                          {"seconds", true, false, [&](const Value& x) { return jl::read_f64(x, s.seconds); }},
                          {"source", true, false, [&](const Value& x) { return jl::read_string(x, s.source); }}});
}

std::optional<std::string> read_interruption(const Value& v, std::optional<Interruption>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  Interruption i;
  if (auto e = jl::read_record(
          v, "struct Interruption",
          {{"stopped_at", true, false, [&](const Value& x) { return read_datetime(x, i.stopped_at); }},
           {"reason", true, false, [&](const Value& x) { return jl::read_string(x, i.reason); }},
           {"saved_secs", true, false, [&](const Value& x) { return jl::read_f64(x, i.saved_secs); }}}))
    return e;
  out = std::move(i);
  return std::nullopt;
}

std::optional<std::string> read_meta(const Value& v, Meta& m) {
  auto speakers = [&](const Value& x) -> std::optional<std::string> {
    if (x.type != Value::Type::Array) return jl::invalid_type(x, "a sequence");
    m.speakers.clear();
    for (const auto& item : x.items) {
      SpeakerEntry s;
      if (auto e = read_speaker(item, s)) return e;
      m.speakers.push_back(std::move(s));
    }
    return std::nullopt;
  };
  std::vector<Field> f = {
      {"title", true, false, [&](const Value& x) { return jl::read_string(x, m.title); }},
      {"started", true, false, [&](const Value& x) { return read_datetime(x, m.started); }},
      {"ended", false, false, [&](const Value& x) { return read_opt_datetime(x, m.ended); }},
      {"duration_min", true, false, [&](const Value& x) { return jl::read_f64(x, m.duration_min); }},
      {"machine", true, false, [&](const Value& x) { return jl::read_string(x, m.machine); }},
      {"engine", true, false, [&](const Value& x) { return jl::read_string(x, m.engine); }},
      {"language", true, false, [&](const Value& x) { return jl::read_string(x, m.language); }},
      {"streams", true, false, [&](const Value& x) { return read_strings(x, m.streams); }},
      {"labels", true, false, [&](const Value& x) { return read_pairs(x, m.labels); }},
      {"announced", false, false, [&](const Value& x) { return jl::read_opt_bool(x, m.announced); }},
      {"audio", false, false, [&](const Value& x) { return jl::read_opt_string(x, m.audio); }},
      {"audio_expires", false, false, [&](const Value& x) { return jl::read_opt_string(x, m.audio_expires); }},
      {"notes_link", true, false, [&](const Value& x) { return jl::read_string(x, m.notes_link); }},
      {"status", true, false, [&](const Value& x) { return jl::read_string(x, m.status); }},
      {"marks", true, false, [&](const Value& x) { return jl::read_u64(x, m.marks); }},
      {"tool", true, false, [&](const Value& x) { return jl::read_string(x, m.tool); }},
      {"speakers", true, false, speakers},
      {"speakers_status", false, false, [&](const Value& x) { return jl::read_opt_string(x, m.speakers_status); }},
      {"attendees", true, false, [&](const Value& x) { return read_strings(x, m.attendees); }},
      {"announcement", false, true, [&](const Value& x) { return jl::read_opt_string(x, m.announcement); }},
      {"interrupted", false, true, [&](const Value& x) { return read_interruption(x, m.interrupted); }},
  };
  return jl::read_record(v, "struct Meta", f);
}

W segments_w(const std::vector<Segment>& list) {
  W a = W::array();
  for (const auto& s : list)
    a.push(W::object().add("t0", pretty::num(s.t0)).add("t1", pretty::num(s.t1)).add("text", pretty::str(s.text)));
  return a;
}

W pairs_w(const std::vector<std::pair<std::string, std::string>>& list) {
  W a = W::array();
  for (const auto& [x, y] : list) a.push(W::array().push(pretty::str(x)).push(pretty::str(y)));
  return a;
}

W strings_w(const std::vector<std::string>& list) {
  W a = W::array();
  for (const auto& s : list) a.push(pretty::str(s));
  return a;
}

std::optional<W> path_w(const fs::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return std::nullopt;
  return pretty::str(s);
}

}  // namespace

Result<SegmentsFile> SegmentsFile::parse(std::string_view text) {
  jl::ParseError perr;
  auto v = jl::parse(text, perr);
  if (!v) return fail(perr.message);
  SegmentsFile out;
  std::string transcript, notes;
  std::vector<Field> f = {
      {"version", true, false, [&](const Value& x) { return jl::read_u32(x, out.version); }},
      {"meta", true, false, [&](const Value& x) { return read_meta(x, out.meta); }},
      {"marks", true, false, [&](const Value& x) { return read_marks(x, out.marks); }},
      {"transcript", true, false, [&](const Value& x) { return jl::read_string(x, transcript); }},
      {"notes", true, false, [&](const Value& x) { return jl::read_string(x, notes); }},
      {"transcript_link", true, false, [&](const Value& x) { return jl::read_string(x, out.transcript_link); }},
      {"substitutions", false, true, [&](const Value& x) { return read_pairs(x, out.substitutions); }},
      {"mic", true, false, [&](const Value& x) { return read_segments(x, out.mic); }},
      {"loopback", false, true, [&](const Value& x) { return read_segments(x, out.loopback); }},
  };
  if (auto e = jl::read_record(*v, "struct SegmentsFile", f)) return fail(*e);
  out.transcript = transcript;
  out.notes = notes;
  return out;
}

Result<std::string> SegmentsFile::to_text() const {
  auto tr = path_w(transcript);
  auto no = path_w(notes);
  if (!tr || !no) return fail("path contains invalid UTF-8 characters");
  const Meta& m = meta;
  W mw = W::object();
  mw.add("title", pretty::str(m.title));
  mw.add("started", time_w(m.started));
  mw.add("ended", m.ended ? time_w(*m.ended) : pretty::null());
  mw.add("duration_min", pretty::num(m.duration_min));
  mw.add("machine", pretty::str(m.machine));
  mw.add("engine", pretty::str(m.engine));
  mw.add("language", pretty::str(m.language));
  mw.add("streams", strings_w(m.streams));
  mw.add("labels", pairs_w(m.labels));
  mw.add("announced", pretty::opt_bool(m.announced));
  mw.add("audio", pretty::opt_str(m.audio));
  mw.add("audio_expires", pretty::opt_str(m.audio_expires));
  mw.add("notes_link", pretty::str(m.notes_link));
  mw.add("status", pretty::str(m.status));
  mw.add("marks", pretty::uinteger(m.marks));
  mw.add("tool", pretty::str(m.tool));
  W sp = W::array();
  for (const auto& s : m.speakers)
    sp.push(W::object()
                .add("label", pretty::str(s.label))
                .add("stream", pretty::str(s.stream))
                .add("seconds", pretty::num(s.seconds))
                .add("source", pretty::str(s.source)));
  mw.add("speakers", std::move(sp));
  mw.add("speakers_status", pretty::opt_str(m.speakers_status));
  mw.add("attendees", strings_w(m.attendees));
  mw.add("announcement", pretty::opt_str(m.announcement));
  if (m.interrupted)
    mw.add("interrupted", W::object()
                              .add("stopped_at", time_w(m.interrupted->stopped_at))
                              .add("reason", pretty::str(m.interrupted->reason))
                              .add("saved_secs", pretty::num(m.interrupted->saved_secs)));
  else
    mw.add("interrupted", pretty::null());
  W o = W::object();
  o.add("version", pretty::uinteger(version));
  o.add("meta", std::move(mw));
  o.add("marks", marks_w(marks));
  o.add("transcript", std::move(*tr));
  o.add("notes", std::move(*no));
  o.add("transcript_link", pretty::str(transcript_link));
  o.add("substitutions", pairs_w(substitutions));
  o.add("mic", segments_w(mic));
  o.add("loopback", segments_w(loopback));
  return pretty::render(o);
}

Result<SegmentsFile> SegmentsFile::load(const fs::path& folder) {
  const fs::path path = folder / "segments.json";
  auto text = read_file(path);
  if (!text) {
    // The system's own text for the failure.
    std::error_code ec;
    std::string why = fs::exists(path, ec) ? text.error().message() : std::strerror(ENOENT);
    return fail(fmt::format("{}: {}", path.string(), why));
  }
  auto parsed = parse(*text);
  if (!parsed) return fail(fmt::format("{}: {}", path.string(), parsed.error().message()));
  return parsed;
}

Result<void> SegmentsFile::save(const SegmentsFile& file, const fs::path& folder) {
  auto text = file.to_text();
  if (!text) return fail(text.error());
  const fs::path path = folder / "segments.json";
  auto r = write_atomic(path, *text);
  if (!r) return fail(fmt::format("{}: {}", path.string(), r.error().message()));
  return {};
}

bool has_saved_transcript(const fs::path& folder) {
  std::error_code ec;
  if (auto st = SessionState::load(folder); st && st->transcript) {
    if (fs::is_regular_file(fs::path(*st->transcript), ec)) return true;
  }
  if (auto seg = SegmentsFile::load(folder)) {
    if (fs::is_regular_file(seg->transcript, ec)) return true;
  }
  return false;
}

static std::string replace_all(std::string text, const std::string& pattern, const std::string& with) {
  if (pattern.empty()) return text;
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t f = text.find(pattern, at);
    if (f == std::string::npos) break;
    out.append(text, at, f - at);
    out += with;
    at = f + pattern.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string meeting_folder_name(const LocalDateTime& time, const std::string& slug) {
  using namespace std::chrono;
  auto local = time.instant + seconds(time.offset_secs);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  std::string name = "{date}_{time}_{slug}";
  name = replace_all(name, "{date}", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  name = replace_all(name, "{time}", fmt::format("{:02}{:02}", h.count(), m.count()));
  return replace_all(name, "{slug}", slug.empty() ? "meeting" : slug);
}

}  // namespace bf::scribe
