// What the meeting arms share: the controller of the command parts.
#pragma once

#include "commands/dispatcher.hpp"
#include "scribe/meeting/controller.hpp"

namespace bf::commands {

inline std::expected<scribe::ControllerPtr, std::string> meeting_controller(const Call& c) {
  if (auto ctl = c.parts().meetings) return ctl;
  return std::unexpected(std::string(scribe::kNotInitialised));
}

}  // namespace bf::commands
