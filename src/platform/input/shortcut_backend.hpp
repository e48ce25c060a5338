// The system-wide shortcut facility's port: the desktop grabs a key combination for this
// process and reports its presses and releases. X11 grabs keys on the root window; on
// Wayland the GlobalShortcuts portal binds them; the virtual backend is driven by tests.
// grab and ungrab block until the desktop has answered; events arrive on the backend's own
// thread (the virtual one's on the caller's thread).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/input/input_source.hpp"

namespace bf::platform::input {

class ShortcutBackend {
 public:
  using Handler = std::function<void(const Chord& chord, bool pressed, Clock::time_point time)>;
  virtual ~ShortcutBackend() = default;
  virtual std::string_view name() const = 0;
  virtual void set_handler(Handler handler) = 0;
  // `label` names the combination for desktops that show it to the user ("ctrl+option+v").
  virtual Result<void> grab(const Chord& chord, std::string_view label) = 0;
  virtual Result<void> ungrab(const Chord& chord) = 0;
  // Combinations the desktop let go of by itself, after a grab had succeeded (the portal
  // ended the session and would not bind them again), with the reason in words. Called on
  // the backend's own thread; backends whose grabs cannot be lost never call it.
  using LostHandler = std::function<void(const std::vector<Chord>& lost, const std::string& reason)>;
  virtual void set_lost_handler(LostHandler) {}
};

// Shortcuts grabbed in memory; a test presses them.
class VirtualShortcutBackend final : public ShortcutBackend {
 public:
  std::string_view name() const override { return "virtual"; }
  void set_handler(Handler handler) override;
  Result<void> grab(const Chord& chord, std::string_view label) override;
  Result<void> ungrab(const Chord& chord) override;

  // Another application holds this combination: grabbing it fails with `message`.
  void refuse(const Chord& chord, std::string message);
  // Presses or releases a grabbed combination (nothing for one not grabbed); true when grabbed.
  bool press(const Chord& chord, bool pressed, Clock::time_point time = {});
  std::set<std::pair<std::uint32_t, std::uint16_t>> grabbed() const;
  bool is_grabbed(const Chord& chord) const;
  // How many grabs of this combination succeeded so far.
  int grab_count(const Chord& chord) const;

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> grabbed_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> refused_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> grabs_;
};

}  // namespace bf::platform::input
