#include "x11_window_ops.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace bf::test {

namespace {

struct Conn {
  explicit Conn(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
  ~Conn() {
    if (d) XCloseDisplay(d);
  }
  Display* d;
};

Window id_of(const std::string& window) { return Window(std::strtoul(window.c_str(), nullptr, 16)); }

bool send_to_root(Display* d, Window w, const char* type, long l0, long l1, long l2, long l3) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  Status s = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  return s != 0;
}

}  // namespace

bool x11_resize(const std::string& display, const std::string& window, int width, int height) {
  Conn c(display);
  if (!c.d) return false;
  // A configure request on a managed window goes to the window manager, as the user's drag does.
  XResizeWindow(c.d, id_of(window), unsigned(width), unsigned(height));
  XSync(c.d, False);
  return true;
}

bool x11_set_maximized(const std::string& display, const std::string& window, bool maximized) {
  Conn c(display);
  if (!c.d) return false;
  // _NET_WM_STATE: 1 add, 0 remove; the source 2 is a pager, which a user's action is.
  return send_to_root(c.d, id_of(window), "_NET_WM_STATE", maximized ? 1 : 0,
                      long(XInternAtom(c.d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                      long(XInternAtom(c.d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2);
}

bool x11_is_maximized(const std::string& display, const std::string& window) {
  Conn c(display);
  if (!c.d) return false;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.d, id_of(window), XInternAtom(c.d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &n, &after, &data) != Success)
    return false;
  const Atom vert = XInternAtom(c.d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horz = XInternAtom(c.d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  bool v = false, h = false;
  if (data && format == 32)
    for (unsigned long i = 0; i < n; ++i) {
      const Atom a = reinterpret_cast<Atom*>(data)[i];
      v = v || a == vert;
      h = h || a == horz;
    }
  if (data) XFree(data);
  return v && h;
}

bool x11_close(const std::string& display, const std::string& window) {
  Conn c(display);
  if (!c.d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id_of(window);
  e.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  Status s = XSendEvent(c.d, id_of(window), False, NoEventMask, &e);
  XSync(c.d, False);
  return s != 0;
}

}  // namespace bf::test
