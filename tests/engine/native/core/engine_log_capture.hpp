// Collects the engine's log lines while it lives (and silences them).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace bf::test {

class EngineLogCapture {
 public:
  EngineLogCapture() { transcribe_log_set(&EngineLogCapture::sink, this); }
  ~EngineLogCapture() { transcribe_log_set(nullptr, nullptr); }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(const std::string& needle) const {
    for (const auto& [level, text] : lines())
      if (text.find(needle) != std::string::npos) return true;
    return false;
  }
  bool contains(int level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.first == level && l.second == text) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static void sink(int level, const char* text, void* user) {
    auto* self = static_cast<EngineLogCapture*>(user);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(level, text);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace bf::test
