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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::test
