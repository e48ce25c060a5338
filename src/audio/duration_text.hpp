// Durations in log lines: a decimal number followed by its unit (s, ms, µs or ns).
#pragma once

#include <chrono>
#include <string>

namespace bf::audio {
std::string duration_text(std::chrono::nanoseconds d);
}
