// Delivery on a real X server (Xvfb) into a GTK text view: the served paste and the typing
// land in the widget exactly, the user's earlier clipboard is there afterwards, typing needs
// the text view to be seen through AT-SPI, and the frontmost application is named by its
// window's class.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <fstream>
#include <sstream>

#include "fixtures/delivery_ports.hpp"
#include "base/log.hpp"
#include "dictation/delivery/paste.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/desktop/atspi_focus.hpp"
#include "platform/desktop/x11_desktop.hpp"
#include "settings/app_settings.hpp"

// Last: its macros (None, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/Xatom.h>
#include "fixtures/clipboard_manager.hpp"

extern char** environ;

namespace bf::dictation {
namespace {

namespace pd = platform::desktop;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test::TextWindow;

class X11Delivery : public ::testing::Test {
 protected:
  virtual std::string earlier_clipboard() const { return "the user's earlier clipboard"; }
  void SetUp() override {
    if (display_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    char tmpl[] = "/tmp/bf-x11-delivery-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    out_ = dir_ / "view.txt";
    window_ = std::make_unique<TextWindow>(display_.display(), bus_.address(), out_, earlier_clipboard());
    ASSERT_TRUE(test::wait_until([&] { return window_->ready(); })) << "the text window never took the focus";
    auto d = pd::open_x11_desktop(display_.display(), pd::make_atspi_focus_source());
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
    ASSERT_TRUE(pd::initialize_enigo(*keys_, desktop_.get()));
    settings_.append_trailing_space = false;
    DeliveryDeps deps;
    deps.desktop = desktop_;
    deps.settings = std::make_shared<bf::dictation::testing::FakeSettings>([this] { return settings_; });
    deps.main_loop = std::make_shared<bf::dictation::testing::FakeMainLoop>([this](std::function<void()> f) -> Result<void> {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(f));
      return {};
    });
    delivery_ = std::make_unique<TextDelivery>(keys_, deps);
  }
  void TearDown() override {
    delivery_.reset();
    desktop_.reset();
    window_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void settle() {
    ASSERT_TRUE(test::wait_until([&] {
      std::deque<std::function<void()>> q;
      {
        std::lock_guard g(mu_);
        q.swap(queue_);
      }
      for (auto& f : q) f();
      return !delivery_->paste_settling();
    }, 400, std::chrono::milliseconds(25)));
  }
  std::optional<pd::ClipboardImage> image_seen_from_outside() {
    auto other = pd::open_x11_desktop(display_.display(), nullptr);
    if (!other) return std::nullopt;
    auto i = (*other)->read_clipboard_image();
    return i ? *i : std::nullopt;
  }
  // The clipboard as another client sees it.
  std::optional<std::string> clipboard_seen_from_outside() {
    auto other = pd::open_x11_desktop(display_.display(), nullptr);
    if (!other) return std::nullopt;
    auto t = (*other)->read_clipboard_text();
    return t ? *t : std::nullopt;
  }

  test::Xvfb display_;
  test::DbusSession bus_;
  fs::path dir_, out_;
  std::unique_ptr<TextWindow> window_;
  std::shared_ptr<pd::Desktop> desktop_;
  std::shared_ptr<pd::KeySynthesizerState> keys_ = std::make_shared<pd::KeySynthesizerState>();
  settings::AppSettings settings_ = settings::get_default_settings();
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<TextDelivery> delivery_;
};

TEST_F(X11Delivery, PasteAndTypingLandExactlyAndTheClipboardComesBack) {
  auto id = frontmost_app_identity(*desktop_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key, "bundle:Bf-text-window");
  EXPECT_EQ(id->pid, window_->pid());

  // The paste needs no accessibility: it is checked on every machine.
  const std::string pasted = "Pasted: café crème, \xF0\x9F\x91\x8D done.\nSecond line";
  settings_.paste_method = settings::PasteMethod::ctrl_v;
  log::ScopedCapture logs;
  delivery_->arm_focus();
  ASSERT_TRUE(delivery_->paste_text(pasted, true));
  settle();
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_TRUE(logs.contains("[reliable-paste] restored previous clipboard"));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == pasted; }, 100)) << slurp(out_);
  EXPECT_EQ(clipboard_seen_from_outside(), "the user's earlier clipboard");
  EXPECT_TRUE(logs.contains("focus: pasted into the window the dictation started in"));

  // Typing needs the text view to be seen through AT-SPI (else the delivery pastes).
  if (!test::wait_until([&] { return text_focus::focused_element_is_text(*desktop_); }, 300))
    GTEST_SKIP() << "the text view is not seen through AT-SPI on this machine";
  const std::string typed = " Typed: naïve Ünïcödé ✓ €5 ok";
  settings_.paste_method = settings::PasteMethod::direct;
  ASSERT_TRUE(delivery_->paste_text(typed, true));
  EXPECT_TRUE(logs.contains("Using paste method: Direct"));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == pasted + typed; }, 100)) << slurp(out_);
  EXPECT_EQ(clipboard_seen_from_outside(), "the user's earlier clipboard");

  // More characters the layout lacks than there are free keys: typed in turns.
  const std::string many = " 春夏秋冬東西南北上下左右前後内外天地人山川";
  ASSERT_TRUE(delivery_->paste_text(many, true));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == pasted + typed + many; }, 100)) << slurp(out_);
  // With Caps Lock on, letters still come out in the case they were dictated in.
  Display* x = XOpenDisplay(display_.display().c_str());
  ASSERT_TRUE(x);
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask, LockMask);
  XSync(x, False);
  const std::string mixed = " Mixed Case, éÉ!";
  ASSERT_TRUE(delivery_->paste_text(mixed, true));
  bool landed = test::wait_until([&] { return slurp(out_) == pasted + typed + many + mixed; }, 100);
  XkbStateRec after{};
  XkbGetState(x, XkbUseCoreKbd, &after);
  EXPECT_TRUE(after.locked_mods & LockMask) << "Caps Lock is put back";
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask, 0);
  XCloseDisplay(x);
  ASSERT_TRUE(landed) << slurp(out_);

  // For a person to look at: BF_SCREENSHOT_DIR=<folder> keeps a picture of the window.
  if (const char* shots = std::getenv("BF_SCREENSHOT_DIR")) {
    if (auto id = display_.window_id("Delivery target")) {
      EXPECT_TRUE(display_.screenshot(*id, fs::path(shots) / "x11_delivery.png"));
    }
  }
}

TEST_F(X11Delivery, ACopyMadeWhileThePasteSettlesIsKept) {
  settings_.paste_method = settings::PasteMethod::ctrl_v;
  log::ScopedCapture logs;
  ASSERT_TRUE(delivery_->paste_text("dictated", true));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == "dictated"; }, 100)) << slurp(out_);
  // Another application copies before the settling paste has finished.
  auto other = pd::open_x11_desktop(display_.display(), nullptr);
  ASSERT_TRUE(other) << other.error().full();
  ASSERT_TRUE((*other)->write_clipboard_text("copied meanwhile"));
  settle();
  EXPECT_TRUE(logs.contains("[reliable-paste] clipboard changed externally; leaving it untouched"));
  EXPECT_EQ(clipboard_seen_from_outside(), "copied meanwhile");
}

// Paste-again runs on the press of its shortcut, so the shortcut's keys are still down and
// the passive grab that delivers it to the app is active: the paste chord must still reach
// the text view as the paste chord alone, and no key may stay down afterwards.
TEST_F(X11Delivery, PasteAgainWhileItsShortcutIsStillHeldLands) {
  Display* x = XOpenDisplay(display_.display().c_str());
  ASSERT_TRUE(x);
  const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L), alt = XKeysymToKeycode(x, XK_Alt_L),
                v = XKeysymToKeycode(x, XK_v);
  const unsigned alt_mask = Mod1Mask;
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(x, v, ControlMask | alt_mask | extra, DefaultRootWindow(x), True, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  auto down = [&](KeyCode k) {
    char keys[32];
    XQueryKeymap(x, keys);
    return (keys[k / 8] >> (k % 8)) & 1;
  };
  std::string expected;
  for (auto method : {settings::PasteMethod::ctrl_v, settings::PasteMethod::shift_insert}) {
    SCOPED_TRACE(static_cast<int>(method));
    for (auto k : {ctrl, alt, v}) XTestFakeKeyEvent(x, k, True, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(down(ctrl) && down(alt) && down(v));
    settings_.paste_method = method;
    log::ScopedCapture logs;
    const std::string again = expected.empty() ? "pasted again" : " and again";
    delivery_->set_last_transcript(again);
    delivery_->repaste_last_transcript();
    settle();
    expected += again;
    const bool landed = test::wait_until([&] { return slurp(out_) == expected; }, 100);
    const bool clear = !down(ctrl) && !down(alt) && !down(v);
    for (auto k : {v, alt, ctrl}) XTestFakeKeyEvent(x, k, False, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(landed) << "the view holds: " << slurp(out_);
    EXPECT_FALSE(logs.contains("nothing read the transcript"));
    EXPECT_TRUE(clear) << "a key of the shortcut is still down after the paste";
    if (!landed) break;
  }
  XUngrabKey(x, AnyKey, AnyModifier, DefaultRootWindow(x));
  XCloseDisplay(x);
}

TEST_F(X11Delivery, AtExitTheClipboardGoesToTheClipboardManager) {
  test::ClipboardManager manager(display_.display());
  ASSERT_TRUE(manager.ready());
  settings_.paste_method = settings::PasteMethod::ctrl_v;
  ASSERT_TRUE(delivery_->paste_text("pasted", true));
  settle();
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == "pasted"; }, 100)) << slurp(out_);
  // The user's earlier clipboard is now served by this process; at exit it is handed on.
  log::ScopedCapture logs;
  desktop_->hand_over_clipboard();
  EXPECT_TRUE(logs.contains("the clipboard was handed to the clipboard manager"));
  const auto saves = manager.saves();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].data.count("UTF8_STRING") ? saves[0].data.at("UTF8_STRING") : "", "the user's earlier clipboard");
}

class X11DeliveryOverAnImage : public X11Delivery {
 protected:
  std::string earlier_clipboard() const override { return "image:"; }
};

TEST_F(X11DeliveryOverAnImage, ThePictureOnTheClipboardComesBack) {
  auto before = image_seen_from_outside();
  ASSERT_TRUE(before) << "the window's picture is not on the clipboard";
  EXPECT_EQ(before->mime, "image/png");
  settings_.paste_method = settings::PasteMethod::ctrl_v;
  ASSERT_TRUE(delivery_->paste_text("over a picture", true));
  settle();
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == "over a picture"; }, 100)) << slurp(out_);
  auto after = image_seen_from_outside();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mime, "image/png");
  EXPECT_EQ(after->bytes, before->bytes);
  EXPECT_EQ(clipboard_seen_from_outside(), std::nullopt) << "a picture, not a text";
}

// Giving the focus back to another program: the desktop finds the managed window of that
// process in the window manager's client list and sends the active-window request for it.
// The test plays the window manager: it holds the root's redirect and reads the request.
TEST_F(X11Delivery, ActivatingAProcessAsksTheWindowManagerForItsWindow) {
  Display* wm = XOpenDisplay(display_.display().c_str());
  ASSERT_TRUE(wm);
  const Window root = DefaultRootWindow(wm);
  const Atom client_list = XInternAtom(wm, "_NET_CLIENT_LIST", False);
  const Atom wm_pid = XInternAtom(wm, "_NET_WM_PID", False);
  const Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  Window target = 0;
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(wm, root, &r, &parent, &kids, &n));
  for (unsigned i = 0; i < n && !target; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(wm, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == window_->pid()) target = kids[i];
      XFree(data);
    }
  }
  if (kids) XFree(kids);
  ASSERT_NE(target, 0u) << "the text window names no process";
  // A window of another process first: the request must pick the one of the asked process.
  Window decoy = XCreateSimpleWindow(wm, root, 0, 0, 10, 10, 0, 0, 0);
  std::vector<Window> clients = {target, decoy};
  XChangeProperty(wm, root, client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(clients.data()), static_cast<int>(clients.size()));
  XSelectInput(wm, root, SubstructureRedirectMask);
  XSync(wm, False);

  EXPECT_FALSE(desktop_->activate_app(::getpid() + 100000));
  ASSERT_TRUE(desktop_->activate_app(window_->pid()));
  std::optional<XClientMessageEvent> request;
  ASSERT_TRUE(test::wait_until([&] {
    while (XPending(wm) > 0) {
      XEvent e;
      XNextEvent(wm, &e);
      if (e.type == ClientMessage && e.xclient.message_type == active) request = e.xclient;
    }
    return request.has_value();
  }, 50, std::chrono::milliseconds(20))) << "no active-window request reached the window manager";
  EXPECT_EQ(request->window, target);
  EXPECT_EQ(request->format, 32);
  EXPECT_EQ(request->data.l[0], 2);  // from a pager: honoured over focus-stealing rules
  XDestroyWindow(wm, decoy);
  XCloseDisplay(wm);
}

}  // namespace
}  // namespace bf::dictation
