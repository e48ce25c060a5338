// Key presses through XTest, kept apart from the X headers' macros.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

namespace bf::test {

class XTestKeys {
 public:
  explicit XTestKeys(const std::string& display);
  ~XTestKeys();
  bool ok() const;
  // `keysym` is the X key name: "Alt_R", "Control_L", "v", "space", "F5".
  void key(const char* keysym, bool down);
  void tap(std::initializer_list<const char*> chord);
  // X pointer button `n` (1 left, 2 middle, 3 right, 8 back, 9 forward).
  void button(unsigned n, bool down);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Another X client that takes the whole keyboard, as a password prompt or a screen locker does.
class XKeyboardGrab {
 public:
  explicit XKeyboardGrab(const std::string& display);
  ~XKeyboardGrab();
  // True when the server granted the grab.
  bool grab();
  void ungrab();
  // A passive grab of one combination (Control and Mod1 held) on the root window, as a window
  // manager holds its own keys.
  bool grab_ctrl_alt(const char* keysym);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::test
