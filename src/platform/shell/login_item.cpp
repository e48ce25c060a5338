#include "platform/shell/login_item.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bf::platform::shell {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path folder, std::string id, std::string name, fs::path program)
    : folder_(std::move(folder)), id_(std::move(id)), name_(std::move(name)), program_(std::move(program)) {}

std::optional<fs::path> XdgAutostart::default_folder() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return fs::path(c) / "autostart";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config" / "autostart";
  return std::nullopt;
}

namespace {
// The Exec value with the path quoted as the desktop-entry rules want.
std::string exec_value(const fs::path& program) {
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\" --start-hidden";
}
}  // namespace

LoginItemStatus XdgAutostart::status() const {
  std::error_code ec;
  if (program_.empty() || !fs::exists(program_, ec)) return LoginItemStatus::not_found;
  std::ifstream in(entry_path());
  if (!in) return LoginItemStatus::not_registered;
  bool ours = false, off = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Exec=" + exec_value(program_)) ours = true;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") off = true;
  }
  if (!ours) return LoginItemStatus::not_registered;
  return off ? LoginItemStatus::requires_approval : LoginItemStatus::enabled;
}

Result<void> XdgAutostart::register_item() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return fail("cannot create " + folder_.string() + ": " + ec.message(), "io");
  std::ostringstream text;
  text << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nExec=" << exec_value(program_)
       << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  fs::path tmp = entry_path();
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return fail("cannot write " + tmp.string(), "io");
  }
  fs::rename(tmp, entry_path(), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("cannot place " + entry_path().string(), "io");
  }
  return {};
}

Result<void> XdgAutostart::unregister_item() {
  std::error_code ec;
  if (!fs::remove(entry_path(), ec) && ec) return fail("cannot remove " + entry_path().string() + ": " + ec.message(), "io");
  return {};
}

}  // namespace bf::platform::shell
