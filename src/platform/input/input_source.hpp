// The event-source port of the native key listener: a system-wide stream of key and
// mouse-button changes, in Linux input codes (linux/input-event-codes.h), with the sender's
// monotonic time stamp. Implementations: the scripted source that tests drive, X11 (XInput 2
// raw events, with key grabs to withhold registered combinations), and evdev (the input
// devices themselves, where the user may read them).
//
// A source calls its sink on a thread of its own (the scripted one on the caller's thread),
// one event after another. The sink answers whether the event should be withheld from other
// applications; a source that cannot withhold an event as it passes is told in advance, by
// set_withheld, which combinations to keep from others where it can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf::platform::input {

struct InputEvent {
  enum class Kind : std::uint8_t {
    key,     // a key went down (also an auto-repeat) or up
    button,  // a mouse button went down or up (code BTN_LEFT ...)
    resync,  // the set of keys held now (`held`), after a start or a lost stretch of events
  };
  Kind kind = Kind::key;
  std::uint16_t code = 0;
  bool pressed = false;
  bool repeat = false;  // an auto-repeated key-down
  Clock::time_point time{};
  std::vector<std::uint16_t> held;  // resync only
};

enum class Verdict : std::uint8_t { deliver, withhold };

// A key combination to withhold: modifiers of either side (flags below) and a key code.
struct Chord {
  static constexpr std::uint32_t CTRL = 0x1, ALT = 0x2, SHIFT = 0x4, SUPER = 0x8;
  std::uint32_t mods = 0;
  std::uint16_t code = 0;
  bool operator==(const Chord&) const = default;
};

using InputSink = std::function<Verdict(const InputEvent&)>;

class InputSource {
 public:
  virtual ~InputSource() = default;
  virtual std::string_view name() const = 0;
  // Starts delivering to `sink`; returns once the source runs, or why it cannot.
  virtual Result<void> start(InputSink sink) = 0;
  // Stops delivering; the sink is not called after stop returns.
  virtual void stop() = 0;
  // The combinations to keep from other applications from now on (replaces the last list).
  virtual void set_withheld(std::vector<Chord> chords) { (void)chords; }
};

using InputSourceFactory = std::function<Result<std::unique_ptr<InputSource>>()>;

// ---- Scripted: every source made by one hub sees every event the test sends ----

class ScriptedInputHub : public std::enable_shared_from_this<ScriptedInputHub> {
 public:
  // A factory of sources that listen to this hub.
  InputSourceFactory factory();
  // Refuse new sources with this message (empty: accept).
  void refuse_start(std::string message);

  // Sends one event to every started source, on this thread; the verdicts in start order.
  std::vector<Verdict> send(InputEvent event);
  std::vector<Verdict> key(std::uint16_t code, bool pressed, bool repeat = false);
  std::vector<Verdict> button(std::uint16_t code, bool pressed);
  // The time stamp of the next events.
  void set_time(Clock::time_point t);

  std::size_t started() const;
  // The last withheld list any source was given (the main listener's).
  std::vector<Chord> withheld() const;

 private:
  friend class ScriptedSource;
  struct Entry {
    std::uint64_t id;
    InputSink sink;
  };
  mutable std::mutex mu_;
  std::mutex send_mu_;  // one event at a time, as a real source delivers them
  std::vector<Entry> sinks_;
  std::uint64_t next_id_ = 1;
  std::string refuse_;
  std::vector<Chord> withheld_;
  Clock::time_point time_{};
};

// Linux input codes the tests and sources use by name.
namespace code {
inline constexpr std::uint16_t ESC = 1, ENTER = 28, LEFTCTRL = 29, A = 30, S = 31, F = 33, V = 47,
                               LEFTSHIFT = 42, RIGHTSHIFT = 54, LEFTALT = 56, SPACE = 57, CAPSLOCK = 58,
                               F5 = 63, KPENTER = 96, RIGHTCTRL = 97, RIGHTALT = 100, LEFTMETA = 125,
                               RIGHTMETA = 126, K = 37, B = 48, FN = 0x1d0, MOUSE_LEFT = 0x110, MOUSE_RIGHT = 0x111,
                               MOUSE_MIDDLE = 0x112, MOUSE_SIDE = 0x113, MOUSE_EXTRA = 0x114;
}

}  // namespace bf::platform::input
