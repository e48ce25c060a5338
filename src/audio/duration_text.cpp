#include "audio/duration_text.hpp"

#include <fmt/format.h>

namespace bf::audio {

std::string duration_text(std::chrono::nanoseconds d) {
  const long long ns = d.count() < 0 ? 0 : d.count();
  auto trim = [](double v, const char* unit) {
    std::string s = fmt::format("{:.6f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1'000'000'000) return trim(ns / 1e9, "s");
  if (ns >= 1'000'000) return trim(ns / 1e6, "ms");
  if (ns >= 1'000) return trim(ns / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace bf::audio
