// The meeting transcript page: Markdown with a YAML frontmatter describing the meeting, the
// title, the notes extracted from the transcript, the marks and one paragraph per line. The
// writer is pure (the pipeline writes the file); the readers take a page back apart by its
// frontmatter lines and its body, undoing exactly what the writer escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

// The value of one frontmatter entry.
struct YamlValue;
using YamlList = std::vector<YamlValue>;
using YamlMap = std::vector<std::pair<std::string, YamlValue>>;
struct YamlValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, YamlList, YamlMap> v;
  YamlValue() = default;
  YamlValue(std::nullptr_t) {}
  YamlValue(bool b) : v(b) {}
  YamlValue(std::int64_t i) : v(i) {}
  YamlValue(double d) : v(d) {}
  YamlValue(std::string s) : v(std::move(s)) {}
  YamlValue(const char* s) : v(std::string(s)) {}
  YamlValue(YamlList l) : v(std::move(l)) {}
  YamlValue(YamlMap m) : v(std::move(m)) {}
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  bool operator==(const YamlValue&) const;
};
using Frontmatter = std::vector<std::pair<std::string, YamlValue>>;

// Inline YAML of one value. Strings are quoted where YAML would misread them; a line break
// inside a quoted string is written as \n (\r as \r) so that no value spans two lines.
std::string write_yaml_value(const YamlValue& value);
// "---\n", one "key: value\n" per entry in order, "---\n".
std::string write_frontmatter(const Frontmatter& entries);

// The whole page text.
std::string write_transcript_page(const Meta& meta, const std::vector<TranscriptLine>& lines,
                                  const std::vector<Mark>& marks);
// "{%Y-%m-%d} {%H%M} {title}" in the start's own offset.
std::string transcript_file_stem(const LocalDateTime& started, std::string_view title);
// "hh:mm:ss" of a time in seconds (negative and NaN as 0, halves away from zero).
std::string page_time_stamp(double seconds);

// Readers.
// The frontmatter entries of a page ("---" first line, up to the next "---" line); an error
// when the page has none or an entry is not "key: value".
Result<Frontmatter> read_frontmatter(std::string_view page);
// One inline value as write_yaml_value writes it.
Result<YamlValue> read_yaml_value(std::string_view text);
// The text of one frontmatter key (a quoted string unescaped, other values as written); none
// when the page has no frontmatter or no such key.
std::optional<std::string> frontmatter_value(std::string_view page, std::string_view key);

// A page read back: its record (the fields the frontmatter and body carry), its transcript
// lines (times in whole seconds) and its marks.
struct PageRecord {
  Meta meta;
  std::vector<TranscriptLine> lines;
  std::vector<Mark> marks;
};
Result<PageRecord> read_transcript_page(std::string_view page);

}  // namespace bf::scribe
