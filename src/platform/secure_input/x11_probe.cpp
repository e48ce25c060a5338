// The X11 probe, over XCB so that an X error (a window gone between two requests) comes back
// as a value instead of reaching a process-wide error handler. The grab is asked for on a
// window that is never mapped: the server answers AlreadyGrabbed while another client holds
// the keyboard and NotViewable otherwise, so the keyboard is never taken from anyone. A grab
// that succeeded would send the focused window a focus-out and focus-in each second and take
// any key pressed in between.
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "platform/secure_input/probe.hpp"

namespace bf::platform::secure_input {

namespace {

template <class T>
struct Reply {
  T* p = nullptr;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class X11GrabProbe final : public SecureInputProbe {
 public:
  X11GrabProbe(xcb_connection_t* c, xcb_window_t root, OwnGrab own_grab)
      : c_(c), root_(root), own_grab_(std::move(own_grab)) {
    auto cookie = xcb_intern_atom(c_, 0, 11, "_NET_WM_PID");
    Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c_, cookie, nullptr)};
    if (r) net_wm_pid_ = r->atom;
    probe_window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe_window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(c_);
  }
  ~X11GrabProbe() override { xcb_disconnect(c_); }

  std::optional<bool> enabled() override {
    std::lock_guard g(mu_);
    if (xcb_connection_has_error(c_)) return std::nullopt;
    auto grab = xcb_grab_keyboard(c_, 0, probe_window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    Reply<xcb_grab_keyboard_reply_t> r{xcb_grab_keyboard_reply(c_, grab, nullptr)};
    if (!r) return std::nullopt;
    switch (r->status) {
      case XCB_GRAB_STATUS_NOT_VIEWABLE: return false;  // nobody holds it
      case XCB_GRAB_STATUS_ALREADY_GRABBED:
      case XCB_GRAB_STATUS_FROZEN:
        // Asked after the answer came: a grab of ours that the answer saw is known by now.
        return !(own_grab_ && own_grab_());
      case XCB_GRAB_STATUS_SUCCESS:  // a server that grants grabs on unmapped windows
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        return false;
      default: return std::nullopt;  // invalid time: nothing to say
    }
  }

  bool blocks_key_listener() const override { return false; }

  std::optional<Holder> holder() override {
    std::lock_guard g(mu_);
    if (xcb_connection_has_error(c_)) return std::nullopt;
    Reply<xcb_get_input_focus_reply_t> f{xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
    if (!f) return std::nullopt;
    xcb_window_t w = f->focus;
    // The focus may sit on a child of the client's top-level window: walk up to the window
    // that carries the process id.
    for (int depth = 0; w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != root_ && depth < 16; ++depth) {
      if (auto pid = pid_of(w)) return Holder{*pid, process_name(*pid)};
      Reply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)};
      if (!t) break;
      w = t->parent;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::int32_t> pid_of(xcb_window_t w) {
    if (net_wm_pid_ == XCB_NONE) return std::nullopt;
    auto cookie = xcb_get_property(c_, 0, w, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1);
    Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
    if (!r || r->type != XCB_ATOM_CARDINAL || r->format != 32 || xcb_get_property_value_length(r.p) != 4)
      return std::nullopt;
    return static_cast<std::int32_t>(*static_cast<std::uint32_t*>(xcb_get_property_value(r.p)));
  }

  std::mutex mu_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  OwnGrab own_grab_;
  xcb_window_t probe_window_ = XCB_NONE;
  xcb_atom_t net_wm_pid_ = XCB_NONE;
};

}  // namespace

std::shared_ptr<SecureInputProbe> make_x11_probe(const std::string& display_name, OwnGrab own_grab) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_shared<X11GrabProbe>(c, it.data->root, std::move(own_grab));
}

}  // namespace bf::platform::secure_input
