// The dictation's collaborators over the app's real parts: the shell's main loop, the overlay
// window, the tray, the delivery, the media players, the recording-only keys, the
// post-processing pipeline, the local translator and the other parts' shortcut actions.
#pragma once

#include <memory>
#include <mutex>

#include "dictation/ports.hpp"
#include "text/fixbox.hpp"

namespace bf::app {

struct CoreState;

// The fix box is made with the command layer, after the dictation is wired: its shortcut
// reaches it through here once it exists, and does nothing before.
class FixBoxSlot final : public dictation::FixBoxOpener {
 public:
  void attach(std::weak_ptr<text::fixbox::FixBox> box);
  void open_fix_box() override;

 private:
  std::mutex mu_;
  std::weak_ptr<text::fixbox::FixBox> box_;
};

// The collaborators of the core's dictation, from the parts the core initialisation made.
// What the core lacks is left null: `dictation::DictationPorts::create` names it.
dictation::DictationWiring dictation_wiring(CoreState& state);

}  // namespace bf::app
