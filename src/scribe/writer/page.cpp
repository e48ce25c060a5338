// The transcript page's layout, and its reader. The page is the one place its layout is
// fixed: other code finds a meeting page by its "kind: meeting-transcript" line and reads
// frontmatter values through frontmatter_value, which undoes the writer's escapes.
#include "scribe/writer/page.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "scribe/writer/labels.hpp"
#include "scribe/writer/notes.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = bf::text::uni;

bool YamlValue::operator==(const YamlValue& o) const { return v == o.v; }

namespace {

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    switch (c) {
      case ':': case '#': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
      case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case ',':
      case '\n': case '\r':
        return true;
      default: break;
    }
  }
  if (uni::is_white_space(uni::decode_at(s, 0).cp)) return true;
  if (uni::is_white_space(uni::decode_before(s, s.size()).cp)) return true;
  std::string lower = uni::to_lower(s);
  return lower == "no" || lower == "yes" || lower == "true" || lower == "null" || lower == "false";
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  if (std::isfinite(d) && d - std::trunc(d) == 0.0) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

// The shortest decimal form: 44 for 44.0, 44.5 for 44.5.
std::string shortest(double d) { return fmt::format("{}", d); }

double round_half_away(double x) { return std::round(x); }

// Line breaks in a one-line part of the body become spaces, so that a title or a name can
// never start a new paragraph or heading.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(uni::trim(s)); }

std::string date_line_time(const LocalDateTime& t) {
  std::string s = rfc3339_local(t);
  if (s.size() > 16) s.resize(16);
  for (char& c : s)
    if (c == 'T') c = ' ';
  return s;
}

std::string minutes_text(double seconds) { return shortest(round_half_away(seconds / 60.0 * 10.0) / 10.0); }

}  // namespace

std::string write_yaml_value(const YamlValue& value) {
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return float_text(d); }
    std::string operator()(const std::string& s) const { return needs_quotes(s) ? quote(s) : s; }
    std::string operator()(const YamlList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += write_yaml_value(l[i]);
      }
      return out + "]";
    }
    std::string operator()(const YamlMap& m) const {
      std::string out = "{";
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += m[i].first + ": " + write_yaml_value(m[i].second);
      }
      return out + "}";
    }
  };
  return std::visit(V{}, value.v);
}

std::string write_frontmatter(const Frontmatter& entries) {
  std::string out = "---\n";
  for (const auto& [k, v] : entries) out += k + ": " + write_yaml_value(v) + "\n";
  return out + "---\n";
}

std::string page_time_stamp(double seconds) {
  double r = std::isnan(seconds) || seconds < 0 ? 0.0 : round_half_away(seconds);
  auto s = static_cast<std::uint64_t>(r);
  return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string transcript_file_stem(const LocalDateTime& started, std::string_view title) {
  return fmt::format("{} {} {}", format_local(started, "%Y-%m-%d"), format_local(started, "%H%M"), title);
}

namespace {

YamlValue opt_str(const std::optional<std::string>& s) { return s ? YamlValue(*s) : YamlValue(); }

Frontmatter page_frontmatter(const Meta& m) {
  Frontmatter f;
  f.emplace_back("type", "source");
  f.emplace_back("kind", "meeting-transcript");
  f.emplace_back("title", m.title);
  f.emplace_back("started", rfc3339_local(m.started));
  f.emplace_back("ended", m.ended ? YamlValue(rfc3339_local(*m.ended)) : YamlValue());
  f.emplace_back("duration_min", m.duration_min);
  f.emplace_back("machine", m.machine);
  f.emplace_back("engine", m.engine);
  f.emplace_back("language", m.language);
  YamlList streams;
  for (const auto& s : m.streams) streams.emplace_back(s);
  f.emplace_back("streams", std::move(streams));
  YamlMap labels;
  for (const auto& [k, v] : m.labels) labels.emplace_back(k, v);
  f.emplace_back("labels", std::move(labels));
  f.emplace_back("announced", m.announced ? YamlValue(*m.announced) : YamlValue());
  f.emplace_back("audio", opt_str(m.audio));
  f.emplace_back("audio_expires", opt_str(m.audio_expires));
  f.emplace_back("status", m.status);
  f.emplace_back("marks", static_cast<std::int64_t>(m.marks));
  f.emplace_back("tool", m.tool);
  if (m.speakers_status) {
    YamlList list;
    for (const auto& s : m.speakers)
      list.emplace_back(YamlMap{{"label", s.label}, {"stream", s.stream}, {"seconds", s.seconds}, {"source", s.source}});
    f.emplace_back("speakers", std::move(list));
    f.emplace_back("speakers_status", *m.speakers_status);
  }
  if (!m.attendees.empty()) {
    YamlList list;
    for (const auto& a : m.attendees) list.emplace_back(a);
    f.emplace_back("attendees", std::move(list));
  }
  if (m.interrupted) {
    f.emplace_back("interrupted", rfc3339_local(m.interrupted->stopped_at));
    f.emplace_back("interrupted_reason", m.interrupted->reason);
  }
  return f;
}

std::string own_label(const Meta& m) {
  for (const auto& [k, v] : m.labels)
    if (k == "mic") return v;
  return "Me";
}

bool writes_announcement(const std::optional<std::string>& a) {
  if (!a) return false;
  std::string_view t = uni::trim(*a);
  return !t.empty() && !t.starts_with("No announcement was found") && !t.starts_with("לא נמצאה הודעה");
}

}  // namespace

std::string write_transcript_page(const Meta& meta, const std::vector<TranscriptLine>& raw_lines,
                                  const std::vector<Mark>& marks) {
  std::vector<TranscriptLine> lines = raw_lines;
  for (auto& l : lines) {
    l.label = one_line(l.label);
    l.text = one_line(l.text);
  }
  std::string out = write_frontmatter(page_frontmatter(meta));
  out += fmt::format("\n# {}\n", one_line(meta.title));
  if (writes_announcement(meta.announcement)) out += fmt::format("\n{}\n", trimmed(*meta.announcement));
  if (meta.interrupted) out += fmt::format("\n{}\n", interruption_note(*meta.interrupted));
  out += fmt::format("\n_{} · {} min_\n", date_line_time(meta.started), shortest(meta.duration_min));

  out += "\n## Participants\n\n";
  std::string own = one_line(own_label(meta));
  if (!meta.speakers.empty()) {
    for (const auto& l : lines)
      if (l.label == own) {
        out += fmt::format("- {}\n", own);
        break;
      }
    for (const auto& s : meta.speakers)
      out += fmt::format("- {} — {} min\n", one_line(s.label), minutes_text(s.seconds));
  } else if (lines.empty()) {
    out += fmt::format("- {}\n", own);
  } else {
    std::set<std::string> seen;
    for (const auto& l : lines)
      if (seen.insert(l.label).second) out += fmt::format("- {}\n", l.label);
  }

  MeetingNotes notes = summarize(lines);
  out += "\n## Summary\n\n" + notes.summary + "\n";
  if (!notes.key_points.empty()) {
    out += "\n## Key points\n\n";
    for (const auto& k : notes.key_points) out += fmt::format("- {}\n", k);
  }
  out += "\n## Action items\n\n";
  if (notes.action_items.empty()) out += "None noted.\n";
  for (const auto& a : notes.action_items) out += fmt::format("- {}\n", a);

  if (!marks.empty()) {
    out += "\n## Marks\n\n";
    for (const auto& m : marks) {
      std::string note = trimmed(one_line(m.note));
      out += fmt::format("- **{}** — {}\n", page_time_stamp(m.t), note.empty() ? "mark" : note);
    }
  }
  out += "\n## Transcript\n\n";
  for (const auto& l : lines) out += fmt::format("**[{}] {}:** {}\n\n", page_time_stamp(l.t), l.label, trimmed(l.text));
  return out;
}

}  // namespace bf::scribe
