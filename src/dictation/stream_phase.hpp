// The live preview's "working" phase, told to every window.
#pragma once

#include <string_view>

#include "base/events.hpp"

namespace bf::dictation {

// "stream-phase-event" {phase: "working", kind}; kind is "transcribing", "polishing",
// "translating" or "warming".
void emit_stream_phase(EventSink& events, std::string_view kind);

}  // namespace bf::dictation
