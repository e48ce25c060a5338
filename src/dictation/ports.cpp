#include "dictation/ports.hpp"

#include <fmt/format.h>

namespace bf::dictation {

Result<std::shared_ptr<const DictationPorts>> DictationPorts::create(DictationWiring w) {
  const std::pair<bool, std::string_view> required[] = {
      {w.main_thread != nullptr, "main-thread runner"},
      {w.tray != nullptr, "tray indicator"},
      {w.delivery != nullptr, "text delivery"},
      {w.recording_keys != nullptr, "recording keys"},
      {w.post_processor != nullptr, "post-processor"},
      {w.fix_box != nullptr, "fix box"},
      {w.read_aloud != nullptr, "read aloud"},
      {w.meetings != nullptr, "meeting binding"},
  };
  for (const auto& [set, part] : required)
    if (!set) return fail(fmt::format("the dictation has no {}", part));
  return std::shared_ptr<const DictationPorts>(new DictationPorts(std::move(w)));
}

}  // namespace bf::dictation
