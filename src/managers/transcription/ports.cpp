#include "managers/transcription/ports.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace bf::transcription {

namespace {
std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string first_line(const fs::path& p) {
  auto s = slurp(p).value_or("");
  auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}
}  // namespace

std::optional<std::uint64_t> meminfo_field_bytes(std::string_view text, std::string_view field) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':') continue;
    auto rest = line.substr(field.size() + 1);
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest = rest.substr(b);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    std::string_view unit(p, rest.data() + rest.size() - p);
    auto ub = unit.find_first_not_of(' ');
    unit = ub == std::string_view::npos ? std::string_view() : unit.substr(ub);
    if (unit.starts_with("kB")) {
      if (v > (UINT64_MAX >> 10)) return std::nullopt;
      return v << 10;
    }
    if (unit.empty()) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> LinuxSystemProbe::free_memory_bytes() {
  auto t = slurp(meminfo_);
  if (!t) return std::nullopt;
  auto v = meminfo_field_bytes(*t, "MemAvailable");
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> LinuxSystemProbe::total_memory_bytes() {
  auto t = slurp(meminfo_);
  if (!t) return std::nullopt;
  return meminfo_field_bytes(*t, "MemTotal");
}

std::optional<bool> LinuxSystemProbe::on_battery() {
  std::error_code ec;
  if (!fs::is_directory(power_, ec)) return std::nullopt;
  bool any_battery = false, mains_online = false, discharging = false;
  for (const auto& e : fs::directory_iterator(power_, ec)) {
    auto type = first_line(e.path() / "type");
    if (type == "Mains" && first_line(e.path() / "online") == "1") mains_online = true;
    if (type == "Battery") {
      any_battery = true;
      if (first_line(e.path() / "status") == "Discharging") discharging = true;
    }
  }
  if (!any_battery) return false;
  return discharging && !mains_online;
}

}  // namespace bf::transcription
