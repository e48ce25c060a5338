// X11: one connection and one thread per source or backend. XInput 2 raw events report every
// key and button of every device whoever has the focus; they cannot be withheld, so the
// combinations the listener wants kept from other applications are also grabbed passively on
// the root window, which makes the server send them to us instead of the focused window.
#include <fcntl.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/input/linux_input.hpp"

namespace bf::platform::input {

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::platform::input";

// Lock variants a grab must cover so Caps Lock and Num Lock do not hide the shortcut.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_mask(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & Chord::CTRL) m |= ControlMask;
  if (mods & Chord::ALT) m |= Mod1Mask;
  if (mods & Chord::SHIFT) m |= ShiftMask;
  if (mods & Chord::SUPER) m |= Mod4Mask;
  return m;
}

std::uint32_t chord_mods(unsigned state) {
  std::uint32_t m = 0;
  if (state & ControlMask) m |= Chord::CTRL;
  if (state & Mod1Mask) m |= Chord::ALT;
  if (state & ShiftMask) m |= Chord::SHIFT;
  if (state & Mod4Mask) m |= Chord::SUPER;
  return m;
}

std::atomic<int> g_last_error{0};
int record_error(Display*, XErrorEvent* e) {
  g_last_error.store(e->error_code);
  return 0;
}
std::mutex g_error_mu;  // one trapped section at a time: the handler is process-wide

// Runs `f` with X errors trapped; gives the first error code (0: none).
template <class F>
int trapped(Display* d, F&& f) {
  std::lock_guard g(g_error_mu);
  XSync(d, False);
  g_last_error.store(0);
  auto old = XSetErrorHandler(record_error);
  f();
  XSync(d, False);
  XSetErrorHandler(old);
  return g_last_error.load();
}

// A connection served by its own thread: X events go to `on_event`, work posted with `run`
// executes between them.
class XLoop {
 public:
  ~XLoop() { stop(); }

  Result<void> open(const std::string& name, std::string thread_name) {
    const char* n = name.empty() ? nullptr : name.c_str();
    display_ = XOpenDisplay(n);
    if (!display_) {
      const char* env = std::getenv("DISPLAY");
      return fail(fmt::format("cannot open the X display '{}'", n ? n : env ? env : ""));
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return fail("cannot create a wake-up pipe");
    }
    thread_name_ = std::move(thread_name);
    return {};
  }
  Display* display() const { return display_; }

  void start(std::function<void(XEvent&)> on_event) {
    on_event_ = std::move(on_event);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
  }

  // Runs `f` on the loop's thread (at once when not started) and waits for it.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    {
      std::lock_guard g(mu_);
      work_.emplace_back([&task] { task(); });
    }
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    return fut.get();
  }

  void stop() {
    if (thread_.joinable()) {
      running_ = false;
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      thread_.join();
    }
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    for (int& fd : wake_)
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
  }

 private:
  void loop() {
    set_thread_name(thread_name_);
    int xfd = ConnectionNumber(display_);
    while (running_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        on_event_(e);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard g(mu_);
        work.swap(work_);
      }
      for (auto& w : work) w();
      if (!work.empty()) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    std::deque<std::function<void()>> work;
    {
      std::lock_guard g(mu_);
      work.swap(work_);
    }
    for (auto& w : work) w();
  }

  Display* display_ = nullptr;
  int wake_[2] = {-1, -1};
  std::string thread_name_;
  std::function<void(XEvent&)> on_event_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  std::thread thread_;
};

Result<int> grab_chord(Display* d, const Chord& c) {
  Window root = DefaultRootWindow(d);
  int keycode = c.code + 8;
  unsigned mask = x_mask(c.mods);
  int err = trapped(d, [&] {
    for (unsigned lock : kLockVariants) XGrabKey(d, keycode, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
  });
  if (err) {
    trapped(d, [&] {
      for (unsigned lock : kLockVariants) XUngrabKey(d, keycode, mask | lock, root);
    });
    return fail(err == BadAccess ? "another application holds this combination" : fmt::format("X error {}", err));
  }
  return keycode;
}

void ungrab_chord(Display* d, const Chord& c) {
  Window root = DefaultRootWindow(d);
  trapped(d, [&] {
    for (unsigned lock : kLockVariants) XUngrabKey(d, c.code + 8, x_mask(c.mods) | lock, root);
  });
}

// ---- The XInput 2 source ----

class X11Source final : public InputSource {
 public:
  explicit X11Source(std::string display) : display_name_(std::move(display)) {}
  ~X11Source() override { stop(); }
  std::string_view name() const override { return "x11"; }

  Result<void> start(InputSink sink) override {
    if (auto r = loop_.open(display_name_, "bf-x11-keys"); !r) return r;
    Display* d = loop_.display();
    int event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error)) {
      loop_.stop();
      return fail("the X server has no XInput extension", "unsupported");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success) {
      loop_.stop();
      return fail("the X server offers no XInput 2.2", "unsupported");
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d, DefaultRootWindow(d), &em, 1);
    XSync(d, False);
    sink_ = std::move(sink);
    // The keys already held when listening begins.
    InputEvent sync;
    sync.kind = InputEvent::Kind::resync;
    char keys[32];
    XQueryKeymap(d, keys);
    for (int k = 8; k < 256; ++k)
      if (keys[k / 8] & (1 << (k % 8))) sync.held.push_back(static_cast<std::uint16_t>(k - 8));
    sink_(sync);
    loop_.start([this](XEvent& e) { on_event(e); });
    return {};
  }

  void stop() override { loop_.stop(); }

  void set_withheld(std::vector<Chord> chords) override {
    if (!loop_.display()) return;
    loop_.run([&] {
      Display* d = loop_.display();
      for (const auto& c : grabbed_)
        if (std::find(chords.begin(), chords.end(), c) == chords.end()) ungrab_chord(d, c);
      std::vector<Chord> now;
      for (const auto& c : chords) {
        if (std::find(grabbed_.begin(), grabbed_.end(), c) != grabbed_.end()) {
          now.push_back(c);
          continue;
        }
        if (auto r = grab_chord(d, c); r) now.push_back(c);
        else log::warn(kTarget, "a registered combination stays visible to other applications: {}", r.error().full());
      }
      grabbed_ = std::move(now);
    });
  }

 private:
  void on_event(XEvent& e) {
    if (e.type != GenericEvent || e.xcookie.extension != opcode_) return;  // grabbed key events: nothing to do
    Display* d = loop_.display();
    if (!XGetEventData(d, &e.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
    InputEvent ev;
    ev.time = Clock::time_point(std::chrono::milliseconds(raw->time));
    bool known = true;
    switch (raw->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        ev.kind = InputEvent::Kind::key;
        ev.code = static_cast<std::uint16_t>(raw->detail - 8);
        ev.pressed = raw->evtype == XI_RawKeyPress;
        ev.repeat = ev.pressed && (raw->flags & XIKeyRepeat);
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        ev.kind = InputEvent::Kind::button;
        ev.pressed = raw->evtype == XI_RawButtonPress;
        switch (raw->detail) {
          case 1: ev.code = code::MOUSE_LEFT; break;
          case 2: ev.code = code::MOUSE_MIDDLE; break;
          case 3: ev.code = code::MOUSE_RIGHT; break;
          case 8: ev.code = code::MOUSE_SIDE; break;
          case 9: ev.code = code::MOUSE_EXTRA; break;
          default: known = false;  // the wheel
        }
        break;
      }
      default: known = false;
    }
    XFreeEventData(d, &e.xcookie);
    if (known) sink_(ev);
  }

  std::string display_name_;
  XLoop loop_;
  int opcode_ = 0;
  InputSink sink_;
  std::vector<Chord> grabbed_;  // the loop thread's
};

// ---- The key-grab backend ----

class X11Backend final : public ShortcutBackend {
 public:
  ~X11Backend() override { loop_.stop(); }
  std::string_view name() const override { return "x11"; }

  Result<void> open(const std::string& display) {
    if (auto r = loop_.open(display, "bf-x11-shortcuts"); !r) return r;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(loop_.display(), True, &supported);  // repeats without fake releases
    XSelectInput(loop_.display(), DefaultRootWindow(loop_.display()), KeyPressMask | KeyReleaseMask);
    loop_.start([this](XEvent& e) { on_event(e); });
    return {};
  }

  void set_handler(Handler handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

  Result<void> grab(const Chord& chord, std::string_view label) override {
    return loop_.run([&]() -> Result<void> {
      if (auto r = grab_chord(loop_.display(), chord); !r)
        return fail(fmt::format("cannot grab {}: {}", label, r.error().full()));
      return {};
    });
  }

  Result<void> ungrab(const Chord& chord) override {
    loop_.run([&] { ungrab_chord(loop_.display(), chord); });
    return {};
  }

 private:
  void on_event(XEvent& e) {
    if (e.type != KeyPress && e.type != KeyRelease) return;
    auto code = static_cast<std::uint16_t>(e.xkey.keycode - 8);
    Chord c{chord_mods(e.xkey.state), code};
    bool pressed = e.type == KeyPress;
    // A release belongs to the press of its key, whatever modifiers went up before it.
    if (pressed) {
      pressed_[code] = c;
    } else {
      auto it = pressed_.find(code);
      if (it == pressed_.end()) return;
      c = it->second;
      pressed_.erase(it);
    }
    Handler h;
    {
      std::lock_guard g(mu_);
      h = handler_;
    }
    if (h) h(c, pressed, Clock::time_point(std::chrono::milliseconds(e.xkey.time)));
  }

  XLoop loop_;
  std::mutex mu_;
  Handler handler_;
  std::map<std::uint16_t, Chord> pressed_;  // the loop thread's
};

}  // namespace

InputSourceFactory x11_input_factory(std::string display) {
  return [display]() -> Result<std::unique_ptr<InputSource>> { return std::make_unique<X11Source>(display); };
}

Result<std::shared_ptr<ShortcutBackend>> x11_shortcut_backend(std::string display) {
  auto b = std::make_shared<X11Backend>();
  if (auto r = b->open(display); !r) return fail(r.error());
  return b;
}

}  // namespace bf::platform::input
