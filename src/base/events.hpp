// Named events from the core to the pages. Subsystems emit through an EventSink handed to
// them; the app's sink forwards to the web views, tests use RecordingEventSink
// (base/recording_event_sink.hpp).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace bf
