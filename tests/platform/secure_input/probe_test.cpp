// The X11 probe on a private X server: another client that grabs the keyboard is seen, its
// release is seen, and the holder is the process of the window with the input focus.
#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "fixtures/xvfb.hpp"
#include "platform/secure_input/probe.hpp"

namespace bf::platform::secure_input {
namespace {

// A second X client: it can grab the keyboard and own a focused window that names our pid.
class Client {
 public:
  explicit Client(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }

  std::uint8_t grab_keyboard() {
    auto cookie = xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto* r = xcb_grab_keyboard_reply(c_, cookie, nullptr);
    std::uint8_t status = r ? r->status : 0xff;
    std::free(r);
    return status;
  }
  void ungrab_keyboard() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    sync();
  }

  // A mapped window carrying _NET_WM_PID, with the input focus on a child of it. Both windows
  // take focus-change events.
  bool focus_window_of_pid(std::uint32_t pid) {
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t top = xcb_generate_id(c_), child = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, top, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, top, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr);
    if (!atom) return false;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, top, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(atom);
    xcb_map_window(c_, child);
    xcb_map_window(c_, top);
    sync();
    auto cookie = xcb_request_check(c_, xcb_set_input_focus_checked(c_, XCB_INPUT_FOCUS_PARENT, child, XCB_CURRENT_TIME));
    bool focused = cookie == nullptr;
    std::free(cookie);
    return focused;
  }

  // Focus-in and focus-out events received since the last call.
  int focus_events() {
    sync();
    int n = 0;
    while (auto* e = xcb_poll_for_event(c_)) {
      const auto type = e->response_type & 0x7f;
      n += type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT;
      std::free(e);
    }
    return n;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

TEST(X11SecureInputProbe, SeesAnotherClientHoldingTheKeyboardAndItsHolder) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto probe = make_x11_probe(x.display());
  ASSERT_TRUE(probe);
  Client other(x.display());
  ASSERT_TRUE(other.ok());

  EXPECT_EQ(probe->enabled(), false);
  // The probe's own attempt let go at once: another client can still take the keyboard.
  ASSERT_EQ(other.grab_keyboard(), XCB_GRAB_STATUS_SUCCESS);
  EXPECT_EQ(probe->enabled(), true);
  EXPECT_EQ(probe->enabled(), true);
  other.ungrab_keyboard();
  EXPECT_EQ(probe->enabled(), false);

  EXPECT_FALSE(probe->holder());  // the focus is on the root: no client to name
  ASSERT_TRUE(other.focus_window_of_pid(static_cast<std::uint32_t>(::getpid())));
  auto h = probe->holder();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, ::getpid());
  EXPECT_EQ(h->name, process_name(::getpid()));
  EXPECT_NE(h->name, kGoneProcessName);
}

// Probing once a second must not disturb the focused application: a granted grab would move
// the focus to the grab window and back (a focus-out and focus-in each time).
TEST(X11SecureInputProbe, ProbingNeverTakesTheKeyboardFromTheFocusedWindow) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto probe = make_x11_probe(x.display());
  ASSERT_TRUE(probe);
  Client app(x.display());
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.focus_window_of_pid(1));
  (void)app.focus_events();  // the focus arriving
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe->enabled(), false);
  EXPECT_EQ(app.focus_events(), 0);
}

TEST(X11SecureInputProbe, NoDisplayGivesNoProbe) {
  EXPECT_FALSE(make_x11_probe(":9999"));
  EXPECT_EQ(process_name(-1), kGoneProcessName);
}

}  // namespace
}  // namespace bf::platform::secure_input
