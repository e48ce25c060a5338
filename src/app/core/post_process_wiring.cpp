#include "app/core/post_process_wiring.hpp"

#include "app/core/core_state.hpp"
#include "app/engine_port/engine_port.hpp"
#include "llm/on_device/on_device.hpp"

namespace bf::app {

dictation::PostProcessContext post_process_context(PostProcessParts parts) {
  dictation::PostProcessContext c;
  c.settings = parts.settings;
  if (parts.transcription) {
    auto tm = *parts.transcription;
    c.current_model = [tm] { return tm.current_model(); };
  }
  if (parts.models) {
    auto mm = *parts.models;
    c.model_languages = [mm](std::string_view id) -> std::optional<dictation::ModelLanguages> {
      auto info = mm.get_model_info(id);
      if (!info) return std::nullopt;
      return dictation::ModelLanguages{info->supported_languages, info->supports_language_detection};
    };
  }
  c.events = parts.events;
  c.learned_fixes = parts.learned_fixes;
  c.pending = parts.pending;
  c.translator = parts.translator;
  c.on_device.available = [] { return on_device::bridge_available(); };
  c.on_device.process_text = [](const std::string& instructions, const std::string& text, std::int32_t limit) {
    return on_device::bridge_process_text(instructions, text, limit);
  };
  c.clock = parts.clock ? parts.clock : Clock::system();
  return c;
}

dictation::PostProcessContext post_process_context(const CoreState& st) {
  PostProcessParts p;
  p.settings = st.store;
  p.models = st.models;
  p.transcription = st.transcription;
  p.events = st.events;
  p.learned_fixes = st.learned_fixes;
  p.pending = st.pending_fixes;
  p.translator = dictation_translator(st.translator);
  p.clock = st.clock;
  return post_process_context(std::move(p));
}

}  // namespace bf::app
