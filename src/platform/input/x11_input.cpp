// X11: one thread per connection. XInput 2 raw events report every key and button of every
// device whoever has the focus; they cannot be withheld, so the combinations the listener
// wants kept from other applications are also grabbed passively on the root window (from a
// second connection), which makes the server send them to us instead of the focused window.
#include <fcntl.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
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

  // Runs `f` on the loop's thread later, without waiting for it.
  void post(std::function<void()> f) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard g(mu_);
      work_.emplace_back(std::move(f));
    }
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }

  // Events already read from the connection but not yet handed to `on_event`.
  void drain_queued() {
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (on_event_) on_event_(e);  // before start: nothing listens yet
    }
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

// ---- The app's own keyboard grabs ----

// A passive key grab turns active when its key goes down and ends when that key comes up;
// meanwhile the server keeps the keyboard from every other client. Whoever looks for other
// programs holding the keyboard has to leave these out. Used on the grabbing connection's
// thread only.
class GrabWatch {
 public:
  // Gives true when the event ended the active grab.
  bool on_key(const XEvent& e) {
    if (e.type == KeyPress) {
      if (!key_) key_ = e.xkey.keycode;
      active_.store(true);
    } else if (e.type == KeyRelease && e.xkey.keycode == key_) {
      key_ = 0;
      active_.store(false);
      return true;
    }
    return false;
  }
  bool active() const { return active_.load(); }

 private:
  unsigned key_ = 0;
  std::atomic<bool> active_{false};
};

std::mutex g_grabbers_mu;
std::vector<std::pair<const void*, std::function<bool()>>> g_grabbers;

void add_grabber(const void* owner, std::function<bool()> holds) {
  std::lock_guard g(g_grabbers_mu);
  g_grabbers.emplace_back(owner, std::move(holds));
}

void remove_grabber(const void* owner) {
  std::lock_guard g(g_grabbers_mu);
  std::erase_if(g_grabbers, [owner](const auto& e) { return e.first == owner; });
}

// Whether `loop`'s connection holds an active grab now. The round trip first brings in every
// key event the server sent before this moment, so a grab that began just before a probe's
// question is known by the time it is answered.
bool holds_now(XLoop& loop, const GrabWatch& watch) {
  if (!loop.display()) return false;
  return loop.run([&] {
    XSync(loop.display(), False);
    loop.drain_queued();
    return watch.active();
  });
}

// ---- The XInput 2 source ----

// Two connections: raw events are read on one, and the combinations to withhold are grabbed
// on the other. The server gives a client no raw events while a grab of its own is active,
// so a single connection would lose every release made while a grabbed combination is held
// and keep its modifiers as held afterwards.
class X11Source final : public InputSource {
 public:
  X11Source(std::string display, std::shared_ptr<Clock> clock)
      : display_name_(std::move(display)), clock_(clock ? std::move(clock) : Clock::system()) {}
  ~X11Source() override { stop(); }
  std::string_view name() const override { return "x11"; }

  Result<void> start(InputSink sink) override {
    if (auto r = raw_.open(display_name_, "bf-x11-keys"); !r) return r;
    Display* d = raw_.display();
    int event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error)) {
      raw_.stop();
      return fail("the X server has no XInput extension", "unsupported");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success) {
      raw_.stop();
      return fail("the X server offers no XInput 2.2", "unsupported");
    }
    if (auto r = grab_.open(display_name_, "bf-x11-grabs"); !r) {
      raw_.stop();
      return r;
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(grab_.display(), True, &supported);  // a held key ends its grab once
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d, DefaultRootWindow(d), &em, 1);
    // Focus changes: the window manager's active window, and the focus coming to or leaving
    // the root itself.
    net_active_window_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask | FocusChangeMask);
    XSync(d, False);
    sink_ = std::move(sink);
    initial_sync();
    raw_.start([this](XEvent& e) { on_raw(e); });
    grab_.start([this](XEvent& e) { on_grab(e); });
    add_grabber(this, [this] { return holds_now(grab_, watch_); });
    return {};
  }

  void stop() override {
    remove_grabber(this);
    grab_.stop();
    raw_.stop();
  }

  void set_withheld(std::vector<Chord> chords) override {
    if (!grab_.display()) return;
    grab_.run([&] {
      Display* d = grab_.display();
      for (const auto& c : grabbed_)
        if (std::find(chords.begin(), chords.end(), c) == chords.end()) ungrab_chord(d, c);
      std::vector<Chord> now;
      for (const auto& c : chords) {
        if (std::find(grabbed_.begin(), grabbed_.end(), c) != grabbed_.end()) {
          now.push_back(c);
          continue;
        }
        if (auto r = grab_chord(d, c); r) {
          now.push_back(c);
          std::erase(refused_, c);
        } else if (std::find(refused_.begin(), refused_.end(), c) == refused_.end()) {
          // Tried again with every later change of the list, but said once.
          refused_.push_back(c);
          log::warn(kTarget, "a registered combination stays visible to other applications: {}", r.error().full());
        }
      }
      std::erase_if(refused_, [&](const Chord& c) { return std::find(chords.begin(), chords.end(), c) == chords.end(); });
      grabbed_ = std::move(now);
    });
  }

 private:
  static bool is_down(const char (&keys)[32], int k) { return keys[k / 8] & (1 << (k % 8)); }

  // The keys held when listening begins, from the server.
  void initial_sync() {
    char keys[32];
    XQueryKeymap(raw_.display(), keys);
    InputEvent sync;
    sync.kind = InputEvent::Kind::resync;
    sync.time = clock_->now();
    for (int k = 8; k < 256; ++k)
      if (is_down(keys, k)) {
        sync.held.push_back(static_cast<std::uint16_t>(k - 8));
        down_.insert(static_cast<std::uint16_t>(k - 8));
      }
    sink_(sync);
  }

  // After a grab or a focus change: keys the raw events left down that the server says are
  // up (a release that never came) are let go. The server's key map can lag the raw events
  // it has already sent, so it is read twice, a round trip apart, and a key counts as up only
  // when both readings say so and no event of that key came meanwhile; keys are never added
  // this way, only the raw events press them.
  void resync() {
    Display* d = raw_.display();
    const std::uint64_t before = seq_;
    char first[32], second[32];
    XQueryKeymap(d, first);
    raw_.drain_queued();
    XSync(d, False);
    raw_.drain_queued();
    XQueryKeymap(d, second);
    raw_.drain_queued();
    std::vector<std::uint16_t> stale;
    for (auto c : down_) {
      auto seen = last_seen_.find(c);
      if (seen != last_seen_.end() && seen->second > before) continue;
      if (!is_down(first, c + 8) && !is_down(second, c + 8)) stale.push_back(c);
    }
    if (stale.empty()) return;
    log::debug(kTarget, "x11 keys: {} key(s) held without a release; letting go", stale.size());
    for (auto c : stale) down_.erase(c);
    InputEvent sync;
    sync.kind = InputEvent::Kind::resync;
    sync.time = clock_->now();
    sync.held.assign(down_.begin(), down_.end());
    sink_(sync);
  }

  void on_grab(XEvent& e) {
    // The grabbed combinations' own key events carry nothing the raw events do not; the end
    // of a grab is a moment to look at the keyboard again.
    if (watch_.on_key(e)) raw_.post([this] { resync(); });
  }

  void on_raw(XEvent& e) {
    if (e.type == FocusIn || e.type == FocusOut ||
        (e.type == PropertyNotify && e.xproperty.atom == net_active_window_)) {
      raw_.post([this] { resync(); });
      return;
    }
    if (e.type != GenericEvent || e.xcookie.extension != opcode_) return;
    Display* d = raw_.display();
    if (!XGetEventData(d, &e.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
    InputEvent ev;
    // The server's times are 32-bit milliseconds that wrap after 49.7 days: stamp each event
    // as it comes in instead.
    ev.time = clock_->now();
    bool known = true;
    switch (raw->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        ev.kind = InputEvent::Kind::key;
        ev.code = static_cast<std::uint16_t>(raw->detail - 8);
        ev.pressed = raw->evtype == XI_RawKeyPress;
        ev.repeat = ev.pressed && (raw->flags & XIKeyRepeat);
        if (ev.pressed) down_.insert(ev.code);
        else down_.erase(ev.code);
        last_seen_[ev.code] = ++seq_;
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
  std::shared_ptr<Clock> clock_;
  XLoop raw_;
  XLoop grab_;
  GrabWatch watch_;  // grab_'s thread
  int opcode_ = 0;
  Atom net_active_window_ = None;
  InputSink sink_;
  std::vector<Chord> grabbed_;  // grab_'s thread
  std::vector<Chord> refused_;  // grab_'s thread: held by another client when last tried
  // raw_'s thread: the keys down as the raw events tell, and the number of the last event of
  // each key.
  std::set<std::uint16_t> down_;
  std::map<std::uint16_t, std::uint64_t> last_seen_;
  std::uint64_t seq_ = 0;
};

// ---- The key-grab backend ----

class X11Backend final : public ShortcutBackend {
 public:
  explicit X11Backend(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}
  ~X11Backend() override {
    remove_grabber(this);
    loop_.stop();
  }
  std::string_view name() const override { return "x11"; }

  Result<void> open(const std::string& display) {
    if (auto r = loop_.open(display, "bf-x11-shortcuts"); !r) return r;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(loop_.display(), True, &supported);  // repeats without fake releases
    XSelectInput(loop_.display(), DefaultRootWindow(loop_.display()), KeyPressMask | KeyReleaseMask);
    loop_.start([this](XEvent& e) { on_event(e); });
    add_grabber(this, [this] { return holds_now(loop_, watch_); });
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
      if (std::find(grabbed_.begin(), grabbed_.end(), chord) == grabbed_.end()) grabbed_.push_back(chord);
      return {};
    });
  }

  Result<void> ungrab(const Chord& chord) override {
    loop_.run([&] {
      ungrab_chord(loop_.display(), chord);
      std::erase(grabbed_, chord);
    });
    return {};
  }

 private:
  void on_event(XEvent& e) {
    if (e.type != KeyPress && e.type != KeyRelease) return;
    auto code = static_cast<std::uint16_t>(e.xkey.keycode - 8);
    Chord c{chord_mods(e.xkey.state), code};
    bool pressed = e.type == KeyPress;
    // Only a grabbed combination's press starts a grab; keys typed while the root window has
    // the focus arrive here too.
    if (!pressed || std::find(grabbed_.begin(), grabbed_.end(), c) != grabbed_.end()) watch_.on_key(e);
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
    // Stamped on arrival: the server's 32-bit millisecond times wrap after 49.7 days.
    if (h) h(c, pressed, clock_->now());
  }

  std::shared_ptr<Clock> clock_;
  XLoop loop_;
  std::mutex mu_;
  Handler handler_;
  GrabWatch watch_;                          // the loop thread's
  std::vector<Chord> grabbed_;               // the loop thread's
  std::map<std::uint16_t, Chord> pressed_;  // the loop thread's
};

}  // namespace

InputSourceFactory x11_input_factory(std::string display, std::shared_ptr<Clock> clock) {
  return [display, clock]() -> Result<std::unique_ptr<InputSource>> {
    return std::make_unique<X11Source>(display, clock);
  };
}

Result<std::shared_ptr<ShortcutBackend>> x11_shortcut_backend(std::string display, std::shared_ptr<Clock> clock) {
  auto b = std::make_shared<X11Backend>(std::move(clock));
  if (auto r = b->open(display); !r) return fail(r.error());
  return b;
}

bool x11_holds_keyboard_grab() {
  std::lock_guard g(g_grabbers_mu);
  for (const auto& [owner, holds] : g_grabbers)
    if (holds()) return true;
  return false;
}

}  // namespace bf::platform::input
