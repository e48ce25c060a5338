// The logging front end. Every record has a target (the module path, such as
// "brook_fen_lib::cli"), a level and a plain-English message. Three outputs:
//  - the console (stdout, or stderr for headless runs), filtered by the BF_LOG directives;
//  - the file "brook-fen.log" in the log folder, filtered by LOG_LEVEL_FILTER, replaced by a
//    new file when it would outgrow 500,000 bytes;
//  - the web pages (a sink set by the app), only while DEBUG_MODE_ON, same level test as
//    the file.
// Tests can capture every record with ScopedCapture.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bf::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);                 // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view word);   // any letter case

// One directive: a target prefix (empty for every target) and the most verbose level it
// admits.
struct Directive {
  std::string target;
  Level level;
};

// The console filter: the directive with the longest target prefix matching a record's
// target decides; a record that no directive matches does not pass.
class Filter {
 public:
  // Info for every target.
  Filter();
  explicit Filter(std::vector<Directive> directives);
  // Builds the filter from the value of BF_LOG (nullptr when unset). Unset, empty or any
  // parse error: info for every target. A valid value with no directive: error for all.
  static Filter from_env(const char* value);
  bool admits(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

// Process-wide switches of the file and page outputs.
extern std::atomic<std::uint8_t> LOG_LEVEL_FILTER;  // 0 off … 5 trace; readers clamp to 5
extern std::atomic<bool> DEBUG_MODE_ON;

void set_console_filter(Filter filter);
void set_console_stderr(bool to_stderr);
// Opens "<dir>/brook-fen.log" for appending (creating dir). Without a call no file is kept.
void open_file(const std::filesystem::path& dir, std::uint64_t max_bytes = 500'000);
void close_file();
std::optional<std::filesystem::path> file_path();
// Sink for the web pages (the app sets it once its windows exist).
void set_page_sink(std::function<void(Level, std::string_view target, std::string_view msg)> sink);
// A rewrite applied to every message before any output sees it (the catalog's name mask).
void set_message_mask(std::function<std::string(std::string)> mask);

// A message as it may stand in one log line: invalid UTF-8 replaced, control characters
// written as \n, \r, \t or \xNN (so no text can start a line of its own), and anything past
// `max_bytes` cut with a note of how much was left out.
std::string one_line(std::string_view text, std::size_t max_bytes);
// Every message is cut at this length in the file and on the console.
inline constexpr std::size_t kMaxMessageBytes = 8192;
// For a value from outside (an argument word, a file name): shorter still.
inline constexpr std::size_t kMaxValueBytes = 256;
inline std::string value(std::string_view text) { return one_line(text, kMaxValueBytes); }

// The formatted line "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" for a time in UTC.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string message);

template <typename... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(target, level)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::error, t, f, std::forward<A>(a)...); }
template <typename... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::warn, t, f, std::forward<A>(a)...); }
template <typename... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::info, t, f, std::forward<A>(a)...); }
template <typename... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::debug, t, f, std::forward<A>(a)...); }
template <typename... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::trace, t, f, std::forward<A>(a)...); }

// Records every log record (all levels, all targets, after the mask) while it lives.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Record> records() const;
  // True when some record's message contains `needle`.
  bool contains(std::string_view needle) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bf::log
