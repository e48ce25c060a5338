#include "base/log.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace bf::log {

std::atomic<std::uint8_t> LOG_LEVEL_FILTER{3};
std::atomic<bool> DEBUG_MODE_ON{false};

namespace {

struct State {
  std::mutex mu;
  Filter console;
  bool console_stderr = false;
  std::FILE* file = nullptr;
  std::filesystem::path file_path;
  std::uint64_t file_max = 500'000;
  std::uint64_t file_size = 0;
  std::function<void(Level, std::string_view, std::string_view)> page_sink;
  // Copied out under `mu` and called with no lock held, so a mask or capture may log too.
  std::shared_ptr<const std::function<std::string(std::string)>> mask;
  std::vector<std::shared_ptr<const std::function<void(const Record&)>>> captures;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::atomic<int> g_capture_count{0};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}


std::uint8_t clamp_level(std::uint8_t v) { return v > 5 ? 5 : v; }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w == "off") return Level::off;
  if (w == "error") return Level::error;
  if (w == "warn") return Level::warn;
  if (w == "info") return Level::info;
  if (w == "debug") return Level::debug;
  if (w == "trace") return Level::trace;
  return std::nullopt;
}

Filter::Filter() : directives_{{"", Level::info}} {}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

Filter Filter::from_env(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return Filter();
  std::string text = trim(value);
  if (text.empty()) return Filter();
  // An optional "/pattern" follows the directives; a second "/" is an error. The pattern
  // itself is not applied to records.
  auto slash = text.find('/');
  if (slash != std::string::npos) {
    if (text.find('/', slash + 1) != std::string::npos) return Filter();
    text = text.substr(0, slash);
  }
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string part = trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq != std::string::npos) {
      if (part.find('=', eq + 1) != std::string::npos) return Filter();
      std::string target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (!level) return Filter();
      out.push_back({target, *level});
    } else if (auto level = parse_level(part)) {
      out.push_back({"", *level});
    } else {
      out.push_back({part, Level::trace});
    }
  }
  if (out.empty()) return Filter(std::vector<Directive>{{"", Level::error}});
  return Filter(std::move(out));
}

bool Filter::admits(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) {
      return level != Level::off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
    }
  }
  return false;
}

void set_console_filter(Filter filter) {
  std::lock_guard g(state().mu);
  state().console = std::move(filter);
}

void set_console_stderr(bool to_stderr) {
  std::lock_guard g(state().mu);
  state().console_stderr = to_stderr;
}

void open_file(const std::filesystem::path& dir, std::uint64_t max_bytes) {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  s.file_path = dir / "brook-fen.log";
  s.file_max = max_bytes;
  s.file = std::fopen(s.file_path.c_str(), "ab");
  s.file_size = s.file ? static_cast<std::uint64_t>(std::filesystem::file_size(s.file_path, ec)) : 0;
  if (ec) s.file_size = 0;
}

void close_file() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

std::optional<std::filesystem::path> file_path() {
  std::lock_guard g(state().mu);
  if (!state().file) return std::nullopt;
  return state().file_path;
}

void set_page_sink(std::function<void(Level, std::string_view, std::string_view)> sink) {
  std::lock_guard g(state().mu);
  state().page_sink = std::move(sink);
}

void set_message_mask(std::function<std::string(std::string)> mask) {
  auto shared = mask ? std::make_shared<const std::function<std::string(std::string)>>(std::move(mask)) : nullptr;
  std::lock_guard g(state().mu);
  state().mask = std::move(shared);
}

std::string one_line(std::string_view text, std::size_t max_bytes) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(std::min(valid.size(), max_bytes) + 16);
  std::size_t i = 0;
  for (; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::string piece;
    if (c == '\n') piece = "\\n";
    else if (c == '\r') piece = "\\r";
    else if (c == '\t') piece = "\\t";
    else if (c < 0x20 || c == 0x7F) piece = fmt::format("\\x{:02x}", c);
    else piece.assign(1, static_cast<char>(c));
    // Cut only before a character's lead byte.
    if (out.size() + piece.size() > max_bytes && (c & 0xC0) != 0x80) break;
    out += piece;
  }
  if (i < valid.size()) out += fmt::format("... ({} more bytes)", valid.size() - i);
  return out;
}

std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

bool enabled(std::string_view target, Level level) {
  if (level == Level::off) return false;
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  auto lv = static_cast<std::uint8_t>(level);
  if (lv <= clamp_level(LOG_LEVEL_FILTER.load(std::memory_order_relaxed))) return true;
  std::lock_guard g(state().mu);
  return state().console.admits(target, level);
}

void write(Level level, std::string_view target, std::string message) {
  auto& s = state();
  std::unique_lock g(s.mu);
  auto mask = s.mask;
  auto captures = s.captures;
  g.unlock();
  if (mask) message = (*mask)(std::move(message));
  if (!captures.empty()) {
    Record rec{level, std::string(target), message};
    for (const auto& cap : captures) (*cap)(rec);
  }
  g.lock();
  auto lv = static_cast<std::uint8_t>(level);
  bool file_ok = lv <= clamp_level(LOG_LEVEL_FILTER.load(std::memory_order_relaxed));
  bool console_ok = s.console.admits(target, level);
  if (!file_ok && !console_ok) return;
  std::string line = format_line(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count(),
      target, level, one_line(message, kMaxMessageBytes));
  line += '\n';
  if (console_ok) {
    std::FILE* out = s.console_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  if (file_ok && s.file) {
    if (s.file_size + line.size() > s.file_max) {
      // One file is kept: the old one goes, a new one starts.
      std::fclose(s.file);
      std::error_code ec;
      std::filesystem::remove(s.file_path, ec);
      s.file = std::fopen(s.file_path.c_str(), "wb");
      s.file_size = 0;
    }
    if (s.file) {
      std::fwrite(line.data(), 1, line.size(), s.file);
      std::fflush(s.file);
      s.file_size += line.size();
    }
  }
  if (file_ok && DEBUG_MODE_ON.load() && s.page_sink) {
    auto sink = s.page_sink;
    g.unlock();
    sink(level, target, one_line(message, kMaxMessageBytes));
  }
}

struct ScopedCapture::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
  std::shared_ptr<const std::function<void(const Record&)>> fn;
};

ScopedCapture::ScopedCapture() : impl_(std::make_shared<Impl>()) {
  // The function holds the records, not this object: a write that copied it just before the
  // capture ended may still call it.
  impl_->fn = std::make_shared<const std::function<void(const Record&)>>(
      [impl = std::weak_ptr<Impl>(impl_)](const Record& r) {
        if (auto i = impl.lock()) {
          std::lock_guard g(i->mu);
          i->records.push_back(r);
        }
      });
  std::lock_guard g(state().mu);
  state().captures.push_back(impl_->fn);
  g_capture_count.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard g(state().mu);
  auto& c = state().captures;
  c.erase(std::remove(c.begin(), c.end(), impl_->fn), c.end());
  g_capture_count.fetch_sub(1);
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard g(impl_->mu);
  return impl_->records;
}

bool ScopedCapture::contains(std::string_view needle) const {
  std::lock_guard g(impl_->mu);
  for (const auto& r : impl_->records)
    if (r.message.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace bf::log
