// Small helpers the manager's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace bf::transcription {

// Time since `t` on `c`, never negative.
inline std::uint64_t ms_since(const Clock& c, Clock::time_point t) {
  auto d = c.now() - t;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
inline double secs_since(const Clock& c, Clock::time_point t) {
  auto d = c.now() - t;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

// `s` without leading and trailing ASCII white space.
inline std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace bf::transcription
