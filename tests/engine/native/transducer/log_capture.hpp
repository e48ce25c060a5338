// Collects the engine's log lines for assertions on exact messages.
#pragma once

#include <string>
#include <vector>

#include "engine/native/support/engine_log.hpp"
#include "transcribe.h"

namespace bf::testing {

class PlogCapture {
 public:
  PlogCapture() { transcribe_log_set(&PlogCapture::sink, this); }
  ~PlogCapture() { transcribe_log_set(nullptr, nullptr); }
  PlogCapture(const PlogCapture&) = delete;
  PlogCapture& operator=(const PlogCapture&) = delete;

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_)
      if (level == transcribe::log_error) out.push_back(text);
    return out;
  }
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_)
      if (l == level) out.push_back(text);
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  static void sink(int level, const char* text, void* user) {
    static_cast<PlogCapture*>(user)->lines_.emplace_back(level, text);
  }
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace bf::testing
