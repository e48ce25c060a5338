// Reading a transcript page back: the frontmatter's inline values (the exact inverse of
// write_yaml_value, escapes included) and the body's marks and transcript lines.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "scribe/writer/page.hpp"

namespace bf::scribe {

namespace {

struct Parser {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[i]; }

  Result<std::string> quoted() {
    std::string out;
    ++i;  // opening quote
    while (!at_end()) {
      char c = s[i++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) break;
      char e = s[i++];
      switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: out += '\\'; out += e; break;
      }
    }
    return fail("unterminated quoted string");
  }

  // A bare scalar runs to the end, or inside a list or map to the next ", " or closing bracket.
  std::string_view bare(bool nested) {
    std::size_t start = i;
    while (!at_end()) {
      char c = s[i];
      if (nested && (c == ']' || c == '}' || (c == ',' && i + 1 < s.size() && s[i + 1] == ' '))) break;
      ++i;
    }
    return s.substr(start, i - start);
  }

  static YamlValue scalar(std::string_view t) {
    if (t == "null") return YamlValue();
    if (t == "true") return YamlValue(true);
    if (t == "false") return YamlValue(false);
    if (!t.empty()) {
      std::int64_t iv;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), iv);
      if (ec == std::errc() && p == t.data() + t.size() && fmt::format("{}", iv) == t) return YamlValue(iv);
      double dv;
      auto [p2, ec2] = std::from_chars(t.data(), t.data() + t.size(), dv);
      if (ec2 == std::errc() && p2 == t.data() + t.size() && write_yaml_value(YamlValue(dv)) == t) return YamlValue(dv);
    }
    return YamlValue(std::string(t));
  }

  Result<YamlValue> value(bool nested) {
    char c = peek();
    if (c == '"') {
      auto q = quoted();
      if (!q) return std::unexpected(q.error());
      return YamlValue(std::move(*q));
    }
    if (c == '[') {
      ++i;
      YamlList list;
      if (peek() == ']') {
        ++i;
        return YamlValue(std::move(list));
      }
      while (true) {
        auto item = value(true);
        if (!item) return item;
        list.push_back(std::move(*item));
        if (peek() == ']') {
          ++i;
          return YamlValue(std::move(list));
        }
        if (s.substr(i, 2) != ", ") return fail(fmt::format("expected \", \" or \"]\" at {}", i));
        i += 2;
      }
    }
    if (c == '{') {
      ++i;
      YamlMap map;
      if (peek() == '}') {
        ++i;
        return YamlValue(std::move(map));
      }
      while (true) {
        std::size_t colon = s.find(": ", i);
        if (colon == std::string_view::npos) return fail(fmt::format("expected a key at {}", i));
        std::string key(s.substr(i, colon - i));
        i = colon + 2;
        auto item = value(true);
        if (!item) return item;
        map.emplace_back(std::move(key), std::move(*item));
        if (peek() == '}') {
          ++i;
          return YamlValue(std::move(map));
        }
        if (s.substr(i, 2) != ", ") return fail(fmt::format("expected \", \" or \"}}\" at {}", i));
        i += 2;
      }
    }
    return scalar(bare(nested));
  }
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// The text of a scalar as it was written (a bare string, number or word; unescaped quotes).
std::string text_of(const YamlValue& v) {
  if (const auto* s = v.str()) return *s;
  if (v.is_null()) return "";
  return write_yaml_value(v);
}

std::optional<std::string> opt_text(const YamlValue& v) {
  if (v.is_null()) return std::nullopt;
  return text_of(v);
}

std::optional<double> seconds_of_stamp(std::string_view t) {
  auto c1 = t.find(':');
  auto c2 = t.rfind(':');
  if (c1 == std::string_view::npos || c1 == c2) return std::nullopt;
  std::uint64_t h, m, s;
  auto num = [](std::string_view x, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), out);
    return ec == std::errc() && p == x.data() + x.size();
  };
  if (!num(t.substr(0, c1), h) || !num(t.substr(c1 + 1, c2 - c1 - 1), m) || !num(t.substr(c2 + 1), s))
    return std::nullopt;
  return static_cast<double>(h * 3600 + m * 60 + s);
}

// The saved length back from the interruption note ("the 12 minutes of audio", "the 30 seconds").
double saved_secs_of_note(std::string_view body) {
  auto at = body.find("This transcript covers the ");
  if (at == std::string_view::npos) return 0.0;
  std::string_view rest = body.substr(at + 27);
  double n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc()) return 0.0;
  std::string_view unit = rest.substr(p - rest.data());
  return unit.starts_with(" minute") ? n * 60.0 : n;
}

}  // namespace

Result<YamlValue> read_yaml_value(std::string_view text) {
  Parser p{text};
  auto v = p.value(false);
  if (!v) return v;
  if (!p.at_end()) return fail(fmt::format("unexpected text after the value at {}", p.i));
  return v;
}

Result<Frontmatter> read_frontmatter(std::string_view page) {
  auto lines = split_lines(page);
  if (lines.empty() || lines[0] != "---") return fail("the page has no frontmatter");
  Frontmatter out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "---") return out;
    auto colon = lines[i].find(": ");
    if (colon == std::string_view::npos) return fail(fmt::format("frontmatter line {} is not \"key: value\"", i + 1));
    auto v = read_yaml_value(lines[i].substr(colon + 2));
    if (!v) return std::unexpected(std::move(v.error()).context(fmt::format("frontmatter line {}", i + 1)));
    out.emplace_back(std::string(lines[i].substr(0, colon)), std::move(*v));
  }
  return fail("the frontmatter is not closed");
}

std::optional<std::string> frontmatter_value(std::string_view page, std::string_view key) {
  auto lines = split_lines(page);
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    auto colon = lines[i].find(": ");
    if (colon == std::string_view::npos || lines[i].substr(0, colon) != key) continue;
    std::string_view raw = lines[i].substr(colon + 2);
    auto v = read_yaml_value(raw);
    if (v && v->str()) return *v->str();
    return std::string(raw);
  }
  return std::nullopt;
}

Result<PageRecord> read_transcript_page(std::string_view page) {
  auto fm = read_frontmatter(page);
  if (!fm) return std::unexpected(fm.error());
  PageRecord rec;
  Meta& m = rec.meta;
  std::optional<LocalDateTime> interrupted_at;
  std::string interrupted_reason;
  for (const auto& [k, v] : *fm) {
    if (k == "title") m.title = text_of(v);
    else if (k == "started" || k == "ended") {
      auto t = read_rfc3339(text_of(v));
      if (k == "started") {
        if (!t) return fail("the page's started time does not read");
        m.started = *t;
      } else {
        m.ended = v.is_null() ? std::nullopt : t;
      }
    } else if (k == "duration_min") {
      if (auto* d = std::get_if<double>(&v.v)) m.duration_min = *d;
      else if (auto* n = std::get_if<std::int64_t>(&v.v)) m.duration_min = static_cast<double>(*n);
    } else if (k == "machine") m.machine = text_of(v);
    else if (k == "engine") m.engine = text_of(v);
    else if (k == "language") m.language = text_of(v);
    else if (k == "streams" || k == "attendees") {
      auto& dst = k == "streams" ? m.streams : m.attendees;
      if (auto* l = std::get_if<YamlList>(&v.v))
        for (const auto& item : *l) dst.push_back(text_of(item));
    } else if (k == "labels") {
      if (auto* mp = std::get_if<YamlMap>(&v.v))
        for (const auto& [lk, lv] : *mp) m.labels.emplace_back(lk, text_of(lv));
    } else if (k == "announced") {
      if (auto* b = std::get_if<bool>(&v.v)) m.announced = *b;
    } else if (k == "audio") m.audio = opt_text(v);
    else if (k == "audio_expires") m.audio_expires = opt_text(v);
    else if (k == "status") m.status = text_of(v);
    else if (k == "marks") {
      if (auto* n = std::get_if<std::int64_t>(&v.v)) m.marks = static_cast<std::uint64_t>(*n);
    } else if (k == "tool") m.tool = text_of(v);
    else if (k == "speakers") {
      if (auto* l = std::get_if<YamlList>(&v.v))
        for (const auto& item : *l) {
          auto* mp = std::get_if<YamlMap>(&item.v);
          if (!mp) continue;
          SpeakerEntry e;
          for (const auto& [sk, sv] : *mp) {
            if (sk == "label") e.label = text_of(sv);
            else if (sk == "stream") e.stream = text_of(sv);
            else if (sk == "source") e.source = text_of(sv);
            else if (sk == "seconds") {
              if (auto* d = std::get_if<double>(&sv.v)) e.seconds = *d;
              else if (auto* n = std::get_if<std::int64_t>(&sv.v)) e.seconds = static_cast<double>(*n);
            }
          }
          m.speakers.push_back(std::move(e));
        }
    } else if (k == "speakers_status") m.speakers_status = text_of(v);
    else if (k == "interrupted") interrupted_at = read_rfc3339(text_of(v));
    else if (k == "interrupted_reason") interrupted_reason = text_of(v);
  }

  // The body: after the frontmatter's closing line.
  auto lines = split_lines(page);
  std::size_t i = 1;
  while (i < lines.size() && lines[i] != "---") ++i;
  ++i;
  std::size_t heading = i;
  while (heading < lines.size() && !lines[heading].starts_with("# ")) ++heading;
  std::size_t date = heading;
  while (date < lines.size() && !(lines[date].starts_with("_") && lines[date].ends_with(" min_"))) ++date;
  // Paragraphs between the heading and the date line: the announcement, then the note.
  std::vector<std::string> paras;
  for (std::size_t j = heading + 1; j < date && j < lines.size(); ++j)
    if (!lines[j].empty()) paras.emplace_back(lines[j]);
  if (interrupted_at) {
    Interruption in;
    in.stopped_at = *interrupted_at;
    in.reason = interrupted_reason;
    if (!paras.empty()) {
      in.saved_secs = saved_secs_of_note(paras.back());
      paras.pop_back();
    }
    m.interrupted = in;
  }
  if (!paras.empty()) {
    std::string a;
    for (const auto& p : paras) a += (a.empty() ? "" : "\n") + p;
    m.announcement = a;
  }

  enum { None, Marks, Transcript } section = None;
  for (std::size_t j = date; j < lines.size(); ++j) {
    std::string_view l = lines[j];
    if (l.starts_with("## ")) {
      section = l == "## Marks" ? Marks : l == "## Transcript" ? Transcript : None;
      continue;
    }
    if (section == Marks && l.starts_with("- **")) {
      auto end = l.find("** — ", 4);
      if (end == std::string_view::npos) continue;
      auto t = seconds_of_stamp(l.substr(4, end - 4));
      if (!t) continue;
      rec.marks.push_back(Mark{*t, std::string(l.substr(end + std::string_view("** — ").size()))});
    } else if (section == Transcript && l.starts_with("**[")) {
      auto close = l.find("] ", 3);
      if (close == std::string_view::npos) continue;
      auto t = seconds_of_stamp(l.substr(3, close - 3));
      auto colon = l.find(":** ", close + 2);
      std::size_t text_at = colon + 4;
      if (colon == std::string_view::npos && l.ends_with(":**")) {
        colon = l.size() - 3;
        text_at = l.size();
      }
      if (!t || colon == std::string_view::npos) continue;
      rec.lines.push_back(TranscriptLine{std::string(l.substr(close + 2, colon - close - 2)),
                                         std::string(l.substr(text_at)), *t});
    }
  }
  return rec;
}

}  // namespace bf::scribe
