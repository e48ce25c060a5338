// An EventSink that keeps every event, for tests. Apart from base/events.hpp because it holds
// the payloads by value and so needs the whole JSON library, which the sink interface does not.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"

namespace bf {

class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard g(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace bf
