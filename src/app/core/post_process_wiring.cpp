#include "app/core/post_process_wiring.hpp"

#include <fmt/format.h>

#include "app/core/core_state.hpp"
#include "app/engine_port/engine_port.hpp"

namespace bf::app {

dictation::PostProcessContext post_process_context(PostProcessParts parts) {
  dictation::PostProcessContext c;
  c.settings = parts.settings;
  if (parts.transcription || parts.models)
    c.speech_models = dictation_speech_models(std::move(parts.transcription), std::move(parts.models));
  c.events = parts.events;
  c.learned_fixes = parts.learned_fixes;
  c.pending = parts.pending;
  c.translator = parts.translator;
  c.on_device = dictation_on_device();
  c.clock = parts.clock ? parts.clock : Clock::system();
  return c;
}

std::vector<std::string> unset_post_process_parts(const dictation::PostProcessContext& c) {
  // Every part is a shared pointer: one added without a line here fails here.
  const std::pair<bool, std::string_view> parts[] = {
      {c.settings != nullptr, "settings"},           {c.speech_models != nullptr, "speech_models"},
      {c.events != nullptr, "events"},               {c.learned_fixes != nullptr, "learned_fixes"},
      {c.pending != nullptr, "pending"},             {c.translator != nullptr, "translator"},
      {c.on_device != nullptr, "on_device"},         {c.clock != nullptr, "clock"},
  };
  static_assert(sizeof(dictation::PostProcessContext) == std::size(parts) * sizeof(std::shared_ptr<void>),
                "each post-processing part needs its line in this check");
  std::vector<std::string> missing;
  for (const auto& [set, name] : parts)
    if (!set) missing.push_back(fmt::format("post_process.{}", name));
  return missing;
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
