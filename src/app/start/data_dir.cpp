#include "app/start/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace bf::app {
namespace {

constexpr std::string_view kPhrase = "Brook Fen Portable Mode";

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Invalid UTF-8 bytes become U+FFFD so the report line stays readable text.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<fs::path> home_dir(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return fail("the home folder is unknown (HOME is not set)", "no_home_dir");
}

// An XDG base folder: the variable when it holds an absolute path, else HOME/<fallback>.
Result<fs::path> xdg_base(const EnvLookup& env, const char* var, const char* fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir(env);
  if (!home) return fail(home.error());
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> detect_portable_data_dir(const std::optional<fs::path>& exe, std::ostream& err) {
  if (!exe) return std::nullopt;
  fs::path folder = exe->parent_path();
  if (folder.empty()) return std::nullopt;
  fs::path marker = folder / "portable";
  fs::path data = folder / "Data";

  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return std::nullopt;
  auto text = read_file(marker);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (!trim(*text).starts_with(kPhrase)) return std::nullopt;

  if (!fs::exists(fs::symlink_status(data, ec))) {
    fs::create_directories(data, ec);
    if (ec) return std::nullopt;
  }
  err << "[portable] data dir: " << lossy_utf8(data.string()) << "\n";
  err.flush();
  return data;
}

std::optional<fs::path> detect_portable_data_dir() { return detect_portable_data_dir(current_executable(), std::cerr); }

const std::optional<fs::path>& PortableDataDir::get() {
  std::call_once(once_, [this] {
    value_ = detect_();
    done_.store(true, std::memory_order_release);
  });
  return value_;
}

const std::optional<fs::path>* PortableDataDir::settled() const {
  return done_.load(std::memory_order_acquire) ? &value_ : nullptr;
}

namespace {
PortableDataDir& process_portable() {
  static PortableDataDir dir([] { return detect_portable_data_dir(); });
  return dir;
}
}  // namespace

const std::optional<fs::path>& portable_data_dir() { return process_portable().get(); }
bool is_portable() { return portable_data_dir().has_value(); }

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<fs::path> user_data_dir(const EnvLookup& env) {
  auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<fs::path> user_log_dir(const EnvLookup& env) {
  auto base = xdg_base(env, "XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppIdentifier / "logs";
}

Result<fs::path> data_dir_for(const std::optional<fs::path>& portable, const EnvLookup& env) {
  if (portable) return *portable;
  return user_data_dir(env);
}

Result<fs::path> log_dir_for(const std::optional<fs::path>& portable, const EnvLookup& env) {
  if (portable) return *portable / "logs";
  return user_log_dir(env);
}

Result<fs::path> app_data_dir(const EnvLookup& env) {
  const auto* settled = process_portable().settled();
  return data_dir_for(settled ? *settled : std::nullopt, env);
}

Result<fs::path> app_log_dir(const EnvLookup& env) { return log_dir_for(portable_data_dir(), env); }

}  // namespace bf::app
