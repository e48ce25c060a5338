// Named events from the core to the pages. Subsystems emit through an EventSink handed to
// them; the app's sink forwards to the web views, tests use RecordingEventSink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bf {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `name` is the kebab-case event name ("settings-changed", "mic-level", ...).
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event (headless runs that have no pages).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Keeps every event, for tests.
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
