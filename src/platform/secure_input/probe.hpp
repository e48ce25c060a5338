// Whether some other program has taken the keyboard for itself, so that the key listener no
// longer sees key presses. macOS has a switch for this (Secure Event Input); on X11 the
// closest signal is another client holding the active keyboard grab (a password prompt, a
// screen locker, a remote-desktop viewer). Elsewhere the answer is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bf::platform::secure_input {

struct Holder {
  std::int32_t pid = 0;
  std::string name;
  bool operator==(const Holder&) const = default;
};

// The name shown when the holder's process has ended before its name was read.
inline constexpr std::string_view kGoneProcessName = "(process no longer running)";

class SecureInputProbe {
 public:
  virtual ~SecureInputProbe() = default;
  // True while another program holds the keyboard; nothing when this desktop cannot tell.
  virtual std::optional<bool> enabled() = 0;
  // The program holding it, when it can be found. May block briefly.
  virtual std::optional<Holder> holder() = 0;
  // Whether the native key listener stops seeing keys while another program holds the
  // keyboard (so that keyed bindings need another way in).
  virtual bool blocks_key_listener() const { return true; }
};

// A desktop that cannot tell (Wayland, no display).
class UnknownProbe final : public SecureInputProbe {
 public:
  std::optional<bool> enabled() override { return std::nullopt; }
  std::optional<Holder> holder() override { return std::nullopt; }
};

// A probe whose answers a test sets.
class ScriptedProbe final : public SecureInputProbe {
 public:
  void set_enabled(std::optional<bool> on);
  void set_holder(std::optional<Holder> h);
  void set_blocks_key_listener(bool on);
  std::optional<bool> enabled() override;
  std::optional<Holder> holder() override;
  bool blocks_key_listener() const override;
  int holder_lookups() const;

 private:
  mutable std::mutex mu_;
  bool blocks_ = true;
  std::optional<bool> on_ = false;
  std::optional<Holder> holder_;
  int lookups_ = 0;
};

// Whether this process itself holds the keyboard now (a grab of its own, which the server
// reports to the probe like anyone else's).
using OwnGrab = std::function<bool()>;

// X11: each call to enabled() asks for a keyboard grab on a window of its own that is never
// mapped, so the grab is never granted; AlreadyGrabbed (or a frozen keyboard) means some
// client holds it, another one unless `own_grab` says it is this process. The holder is the
// process of the window with the input focus (its _NET_WM_PID), named by /proc/<pid>/comm.
// XInput 2 raw events reach the key listener through other clients' grabs, so this probe
// does not block the listener. Null when the display cannot be opened.
std::shared_ptr<SecureInputProbe> make_x11_probe(const std::string& display_name = "", OwnGrab own_grab = {});

// The probe of this desktop: X11 when a display opens, else unknown.
std::shared_ptr<SecureInputProbe> make_system_probe(OwnGrab own_grab = {});

// The name of a process from /proc/<pid>/comm, or kGoneProcessName.
std::string process_name(std::int32_t pid);

}  // namespace bf::platform::secure_input
