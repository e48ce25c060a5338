#include "shortcut/xtest_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace bf::test {

struct XTestKeys::Impl {
  Display* d = nullptr;
};

XTestKeys::XTestKeys(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}
XTestKeys::~XTestKeys() {
  if (impl_->d) XCloseDisplay(impl_->d);
}
bool XTestKeys::ok() const { return impl_->d != nullptr; }

void XTestKeys::key(const char* keysym, bool down) {
  XTestFakeKeyEvent(impl_->d, XKeysymToKeycode(impl_->d, XStringToKeysym(keysym)), down ? True : False, CurrentTime);
  XSync(impl_->d, False);
}

void XTestKeys::button(unsigned n, bool down) {
  XTestFakeButtonEvent(impl_->d, n, down ? True : False, CurrentTime);
  XSync(impl_->d, False);
}

void XTestKeys::tap(std::initializer_list<const char*> chord) {
  for (auto s : chord) key(s, true);
  std::vector<const char*> back(chord);
  for (auto it = back.rbegin(); it != back.rend(); ++it) key(*it, false);
}

struct XKeyboardGrab::Impl {
  Display* d = nullptr;
};

XKeyboardGrab::XKeyboardGrab(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}
XKeyboardGrab::~XKeyboardGrab() {
  if (impl_->d) XCloseDisplay(impl_->d);
}
bool XKeyboardGrab::grab() {
  if (!impl_->d) return false;
  int r = XGrabKeyboard(impl_->d, DefaultRootWindow(impl_->d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XSync(impl_->d, False);
  return r == GrabSuccess;
}
bool XKeyboardGrab::grab_ctrl_alt(const char* keysym) {
  if (!impl_->d) return false;
  int code = XKeysymToKeycode(impl_->d, XStringToKeysym(keysym));
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(impl_->d, code, ControlMask | Mod1Mask | lock, DefaultRootWindow(impl_->d), False, GrabModeAsync,
             GrabModeAsync);
  XSync(impl_->d, False);
  return true;
}

void XKeyboardGrab::ungrab() {
  if (!impl_->d) return;
  XUngrabKeyboard(impl_->d, CurrentTime);
  XSync(impl_->d, False);
}

}  // namespace bf::test
