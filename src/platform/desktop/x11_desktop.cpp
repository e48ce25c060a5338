// Two display connections: `req_` for requests that answer at once (properties, XTest,
// keyboard mapping), and `own_` for the hidden window that owns the selections, whose events
// (requests for the clipboard, loss of ownership, owner changes, conversions we asked for)
// are handled by one thread. Each connection is used under its own mutex only.
#include "platform/desktop/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::platform::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kConvertDeadline = 1s;

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    else if ((c >> 4) == 14 && i + 2 < s.size()) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    else if ((c >> 3) == 30 && i + 3 < s.size())
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
    out.push_back(cp);
    i += n;
  }
  return out;
}

KeySym keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

KeySym keysym_for(Key k) {
  switch (k) {
    case Key::shift: return XK_Shift_L;
    case Key::control: return XK_Control_L;
    case Key::alt: return XK_Alt_L;
    case Key::meta: return XK_Super_L;
    case Key::return_: return XK_Return;
    case Key::insert: return XK_Insert;
    case Key::v: return XK_v;
  }
  return NoSymbol;
}

// The clipboard's content as this process holds it.
struct Held {
  std::variant<std::monostate, std::string, ClipboardImage, ServedText> content;
  bool primary = false;  // also offered as PRIMARY
};

class X11Desktop;

class X11Keyboard final : public SyntheticKeyboard {
 public:
  explicit X11Keyboard(std::shared_ptr<X11Desktop> d) : d_(std::move(d)) {}
  ~X11Keyboard() override;
  Result<void> press(Key key) override;
  Result<void> release(Key key) override;
  Result<void> enter_text(std::string_view utf8) override;
  void let_go_of_held_keys() override;

 private:
  std::shared_ptr<X11Desktop> d_;
};

class X11Desktop final : public Desktop, public std::enable_shared_from_this<X11Desktop> {
 public:
  X11Desktop(Display* req, Display* own, std::shared_ptr<FocusSource> focus) : req_(req), own_(own), focus_(std::move(focus)) {}
  ~X11Desktop() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    XCloseDisplay(own_);
    XCloseDisplay(req_);
  }

  Result<void> start() {
    int ev = 0, err = 0, maj = 0, min = 0;
    if (!XTestQueryExtension(req_, &ev, &err, &maj, &min)) return fail("the X server has no XTEST extension");
    has_xfixes_ = XFixesQueryExtension(own_, &xfixes_event_, &err);
    Window root = DefaultRootWindow(own_);
    win_ = XCreateSimpleWindow(own_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(own_, win_, PropertyChangeMask);
    XStoreName(own_, win_, "Brook Fen clipboard");
    for (auto* name : {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain",
                       "INCR", "TIMESTAMP", "MULTIPLE", "ATOM_PAIR", "image/png", "image/jpeg", "image/bmp", "image/tiff",
                       "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "WM_CLASS", "CLIPBOARD_MANAGER", "SAVE_TARGETS"})
      atom(name);
    for (const auto& m : transient_marker_types()) atom(m);
    if (has_xfixes_) XFixesSelectSelectionInput(own_, win_, atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
    XFlush(own_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a wake-up pipe");
    thread_ = std::thread([this] {
      set_thread_name("bf-x11-clip");
      loop();
    });
    return {};
  }

  std::string_view kind() const override { return "x11"; }

  Result<std::unique_ptr<SyntheticKeyboard>> create_keyboard() override {
    return std::unique_ptr<SyntheticKeyboard>(new X11Keyboard(shared_from_this()));
  }

  // ---- keyboard (req_) ----

  Result<KeyCode> keycode_for(Key k) {
    KeySym ks = keysym_for(k);
    KeyCode kc = XKeysymToKeycode(req_, ks);
    if (kc == 0 && k == Key::v) {
      kc = 55;  // where V sits on a standard keyboard
      log::warn(kLogTarget, "Could not resolve Ctrl+V for the active keyboard layout (no key types \"v\"); using keycode {}",
                int(kc));
    }
    if (kc == 0) return fail(fmt::format("no key of this keyboard types {}", key_name(k)));
    return kc;
  }

  Result<void> fake_key(Key k, bool down) {
    std::lock_guard g(req_mu_);
    auto kc = keycode_for(k);
    if (!kc) return std::unexpected(kc.error());
    if (!XTestFakeKeyEvent(req_, *kc, down ? True : False, CurrentTime))
      return fail("the X server refused the synthetic key event");
    XSync(req_, False);
    return {};
  }

  // The server merges synthetic keys with the keys already down: Alt still held from the
  // paste-again shortcut turns Ctrl+V into Ctrl+Alt+V, and the passive grab that delivered
  // the shortcut takes every key until the shortcut's own key comes up. Keys held through
  // XTest (a script, another synthetic press) are let go here; keys a person holds are
  // waited for a little, as they come up a moment after the press.
  void let_go_of_held_keys() {
    std::lock_guard g(req_mu_);
    auto held = [&] {
      char keys[32] = {};
      XQueryKeymap(req_, keys);
      std::vector<KeyCode> out;
      for (int kc = 8; kc < 256; ++kc)
        if ((keys[kc / 8] >> (kc % 8)) & 1) out.push_back(static_cast<KeyCode>(kc));
      return out;
    };
    auto down = held();
    if (down.empty()) return;
    for (auto kc : down) XTestFakeKeyEvent(req_, kc, False, CurrentTime);
    XSync(req_, False);
    for (int i = 0; i < 50 && !held().empty(); ++i) std::this_thread::sleep_for(10ms);
    if (auto still = held(); !still.empty())
      log::info(kLogTarget, "{} keys are still held as synthetic keys go out", still.size());
  }

  Result<void> type_text(std::string_view utf8) {
    if (utf8.empty()) return fail("the text to type is empty");
    std::lock_guard g(req_mu_);
    auto cps = decode_utf8(utf8);
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(req_, &min_kc, &max_kc);
    XkbStateRec state{};
    XkbGetState(req_, XkbUseCoreKbd, &state);
    const int group = state.group;
    // Caps Lock would change the case of what is typed: it is let go for the text and put
    // back after it (the server takes both in order with the keys).
    const bool caps = (state.locked_mods & LockMask) != 0;

    // Plan: a key that the layout already has (maybe with Shift), or a spare keycode that is
    // given the character for the duration.
    struct Stroke {
      KeyCode kc;
      bool shift;
    };
    std::map<KeySym, KeyCode> borrowed;
    std::vector<std::vector<Stroke>> batches(1);
    auto spare = spare_keycodes(min_kc, max_kc);
    std::size_t next_spare = 0;
    std::vector<std::vector<std::pair<KeyCode, KeySym>>> remaps(1);
    KeyCode shift_kc = XKeysymToKeycode(req_, XK_Shift_L);
    for (char32_t cp : cps) {
      KeySym ks = keysym_for(cp);
      KeyCode kc = XKeysymToKeycode(req_, ks);
      if (kc) {
        if (XkbKeycodeToKeysym(req_, kc, group, 0) == ks) {
          batches.back().push_back({kc, false});
          continue;
        }
        if (shift_kc && XkbKeycodeToKeysym(req_, kc, group, 1) == ks) {
          batches.back().push_back({kc, true});
          continue;
        }
      }
      if (auto it = borrowed.find(ks); it != borrowed.end()) {
        batches.back().push_back({it->second, false});
        continue;
      }
      if (spare.empty()) return fail("this keyboard has no free key to type characters it lacks");
      if (next_spare == spare.size()) {  // every spare key is in use: type what we have first
        batches.emplace_back();
        remaps.emplace_back();
        borrowed.clear();
        next_spare = 0;
      }
      KeyCode skc = spare[next_spare++];
      borrowed[ks] = skc;
      remaps.back().push_back({skc, ks});
      batches.back().push_back({skc, false});
    }
    if (caps) XkbLockModifiers(req_, XkbUseCoreKbd, LockMask, 0);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      for (auto [kc, ks] : remaps[b]) {
        KeySym syms[2] = {ks, ks};
        XChangeKeyboardMapping(req_, kc, 2, syms, 1);
        borrowed_keys_.insert(kc);
      }
      XSync(req_, False);
      if (b > 0) std::this_thread::sleep_for(50ms);  // let clients take the new mapping
      for (auto s : batches[b]) {
        if (s.shift) XTestFakeKeyEvent(req_, shift_kc, True, CurrentTime);
        XTestFakeKeyEvent(req_, s.kc, True, CurrentTime);
        XTestFakeKeyEvent(req_, s.kc, False, CurrentTime);
        if (s.shift) XTestFakeKeyEvent(req_, shift_kc, False, CurrentTime);
      }
      XSync(req_, False);
      if (b + 1 < batches.size()) std::this_thread::sleep_for(50ms);  // the target reads before the next remap
    }
    if (caps) {
      XkbLockModifiers(req_, XkbUseCoreKbd, LockMask, LockMask);
      XSync(req_, False);
    }
    return {};
  }

  // Keycodes that no layout level uses (besides those we borrowed earlier).
  std::vector<KeyCode> spare_keycodes(int min_kc, int max_kc) {
    std::vector<KeyCode> out;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(req_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return out;
    for (int kc = max_kc; kc >= min_kc && out.size() < 16; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(kc - min_kc) * per + i] != NoSymbol) empty = false;
      if (empty || borrowed_keys_.contains(static_cast<KeyCode>(kc))) out.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
    return out;
  }

  void give_back_borrowed_keys() {
    std::lock_guard g(req_mu_);
    for (KeyCode kc : borrowed_keys_) {
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(req_, kc, 1, none, 1);
    }
    borrowed_keys_.clear();
    XSync(req_, False);
  }

  // ---- clipboard (own_, the event thread) ----

  Result<std::optional<std::string>> read_clipboard_text() override {
    {
      std::lock_guard g(own_mu_);
      if (owned_) {
        if (auto* t = std::get_if<std::string>(&held_.content)) return *t;
        if (auto* s = std::get_if<ServedText>(&held_.content)) return s->text;
        return std::optional<std::string>{};
      }
    }
    auto got = convert(atom("UTF8_STRING"));
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<std::string>{};
    return std::optional<std::string>(std::string((*got)->begin(), (*got)->end()));
  }

  Result<std::optional<std::string>> read_primary_text() override {
    Atom utf8 = 0;
    {
      std::lock_guard g(own_mu_);
      // What this process offers as primary is its own text, not the user's selection.
      if (held_.primary || XGetSelectionOwner(own_, XA_PRIMARY) == None) return std::optional<std::string>{};
      utf8 = atom("UTF8_STRING");
    }
    auto got = convert(utf8, XA_PRIMARY);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<std::string>{};
    return std::optional<std::string>(std::string((*got)->begin(), (*got)->end()));
  }

  Result<std::optional<ClipboardImage>> read_clipboard_image() override {
    {
      std::lock_guard g(own_mu_);
      if (owned_) {
        if (auto* i = std::get_if<ClipboardImage>(&held_.content)) return *i;
        return std::optional<ClipboardImage>{};
      }
    }
    auto targets = convert(atom("TARGETS"));
    if (!targets || !*targets) return std::optional<ClipboardImage>{};
    const auto& bytes = **targets;
    std::vector<Atom> list(bytes.size() / sizeof(Atom));
    std::memcpy(list.data(), bytes.data(), list.size() * sizeof(Atom));
    // PNG first: every toolkit offers it for an image.
    for (const char* mime : {"image/png", "image/jpeg", "image/bmp", "image/tiff"}) {
      Atom a = 0;
      {
        std::lock_guard g(own_mu_);
        a = atom(mime);
      }
      for (Atom t : list) {
        if (t != a) continue;
        auto data = convert(a);
        if (data && *data) return std::optional<ClipboardImage>(ClipboardImage{mime, std::move(**data)});
      }
    }
    return std::optional<ClipboardImage>{};
  }

  Result<void> write_clipboard_text(std::string_view text) override { return take(Held{std::string(text), false}); }
  Result<void> write_clipboard_image(const ClipboardImage& image) override { return take(Held{image, false}); }
  Result<void> clear_clipboard() override { return take(Held{}); }
  std::int64_t clipboard_change_count() override {
    std::lock_guard g(own_mu_);
    return change_count_;
  }
  Result<std::int64_t> serve_clipboard_text(ServedText served) override {
    bool primary = served.also_primary;
    if (auto r = take(Held{std::move(served), primary}); !r) return std::unexpected(r.error());
    std::lock_guard g(own_mu_);
    return change_count_;
  }

  Result<void> take(Held next) {
    std::lock_guard g(own_mu_);
    bool empty = std::holds_alternative<std::monostate>(next.content);
    Atom clip = atom("CLIPBOARD");
    bool had_primary = held_.primary;
    held_ = std::move(next);
    ++change_count_;
    if (empty) {
      // An empty clipboard: nobody owns it.
      if (owned_) XSetSelectionOwner(own_, clip, None, CurrentTime);
      owned_ = false;
    } else {
      XSetSelectionOwner(own_, clip, win_, CurrentTime);
      if (XGetSelectionOwner(own_, clip) != win_) {
        owned_ = false;
        return fail("the X server did not give this process the clipboard");
      }
      owned_ = true;
    }
    if (held_.primary) XSetSelectionOwner(own_, XA_PRIMARY, win_, CurrentTime);
    else if (had_primary && XGetSelectionOwner(own_, XA_PRIMARY) == win_)
      XSetSelectionOwner(own_, XA_PRIMARY, None, CurrentTime);
    XFlush(own_);
    return {};
  }

  // Asks the clipboard's owner for `target` and waits for the answer (the event thread
  // delivers it). None when the owner has nothing of that type.
  Result<std::optional<std::vector<std::uint8_t>>> convert(Atom target, Atom selection = None) {
    std::unique_lock g(own_mu_);
    const std::uint64_t id = ++convert_seq_;
    Atom prop = atom(fmt::format("BF_SELECTION_{}", id % 8));
    pending_[prop] = Conversion{};
    XConvertSelection(own_, selection != None ? selection : atom("CLIPBOARD"), target, prop, win_, CurrentTime);
    XFlush(own_);
    (void)!::write(wake_[1], "x", 1);
    bool done = cv_.wait_for(g, kConvertDeadline, [&] { return pending_[prop].done; });
    Conversion c = std::move(pending_[prop]);
    pending_.erase(prop);
    if (!done) return fail("the clipboard's owner did not answer within a second");
    if (!c.ok) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>(std::move(c.data));
  }

  void hand_over_clipboard() override {
    std::unique_lock g(own_mu_);
    Atom manager = atom("CLIPBOARD_MANAGER");
    if (!owned_ || XGetSelectionOwner(own_, manager) == None) return;
    handed_over_ = false;
    XConvertSelection(own_, manager, atom("SAVE_TARGETS"), None, win_, CurrentTime);
    XFlush(own_);
    (void)!::write(wake_[1], "x", 1);
    // The manager now asks for every type; the event thread answers while this waits.
    if (cv_.wait_for(g, std::chrono::seconds(2), [&] { return handed_over_; }))
      log::info(kLogTarget, "the clipboard was handed to the clipboard manager");
    else
      log::warn(kLogTarget, "the clipboard manager did not take the clipboard in time");
  }

  // ---- focus (req_) ----

  std::optional<FrontmostApp> frontmost_app() override {
    std::lock_guard g(req_mu_);
    return frontmost_locked();
  }

  std::optional<FrontmostApp> frontmost_locked() {
    Window root = DefaultRootWindow(req_);
    Window w = 0;
    if (auto v = window_property(root, atom_req("_NET_ACTIVE_WINDOW"), XA_WINDOW); v && !v->empty())
      std::memcpy(&w, v->data(), sizeof(Window));
    if (!w) {
      int revert = 0;
      XGetInputFocus(req_, &w, &revert);
      if (w == PointerRoot || w == None) return std::nullopt;
    }
    // The focus may sit on a child: walk up to the window that names its application.
    for (int depth = 0; w && w != root && depth < 64; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(req_, w, &hint)) {
        FrontmostApp app;
        if (hint.res_class && *hint.res_class) app.app_id = std::string(hint.res_class);
        else if (hint.res_name && *hint.res_name) app.app_id = std::string(hint.res_name);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        app.name = app.app_id.value_or("");
        if (auto pid = window_property(w, atom_req("_NET_WM_PID"), XA_CARDINAL); pid && pid->size() >= sizeof(long)) {
          long v = 0;
          std::memcpy(&v, pid->data(), sizeof(long));
          app.pid = static_cast<std::int32_t>(v);
        }
        return app;
      }
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(req_, w, &r, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      w = parent;
    }
    return std::nullopt;
  }

  // The window manager's active-window request for the newest managed window of `pid`; the
  // source is given as a pager (2), which window managers honour over focus-stealing rules.
  bool activate_app(std::int32_t pid) override {
    if (pid <= 0) return false;
    std::lock_guard g(req_mu_);
    Window root = DefaultRootWindow(req_);
    auto list = window_property(root, atom_req("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!list) return false;
    const std::size_t n = list->size() / sizeof(Window);
    Window target = 0;
    for (std::size_t i = n; i-- > 0 && !target;) {
      Window w = 0;
      std::memcpy(&w, list->data() + i * sizeof(Window), sizeof(Window));
      auto p = window_property(w, atom_req("_NET_WM_PID"), XA_CARDINAL);
      long v = 0;
      if (p && p->size() >= sizeof(long)) std::memcpy(&v, p->data(), sizeof(long));
      if (v == pid) target = w;
    }
    if (!target) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom_req("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(req_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e) != 0;
    XFlush(req_);
    return sent;
  }

  std::unique_ptr<FocusedElement> focused_element() override {
    if (!focus_) return nullptr;
    std::optional<std::int32_t> pid;
    if (auto app = frontmost_app(); app && app->pid > 0) pid = app->pid;
    return focus_->focused_element(pid);
  }

  friend class X11Keyboard;

 private:
  struct Conversion {
    bool done = false;
    bool ok = false;
    bool incr = false;
    std::vector<std::uint8_t> data;
  };

  Atom atom(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Atom a = XInternAtom(own_, name.c_str(), False);
    atoms_[name] = a;
    return a;
  }
  Atom atom_req(const char* name) { return XInternAtom(req_, name, False); }

  std::optional<std::vector<std::uint8_t>> window_property(Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(req_, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) != Success ||
        !data)
      return std::nullopt;
    std::size_t unit = format == 32 ? sizeof(long) : format / 8;
    std::vector<std::uint8_t> out(data, data + n * unit);
    XFree(data);
    return out;
  }

  // Reads a whole property of our window (own_mu_ held); format-32 items come as longs.
  std::vector<std::uint8_t> take_property(Atom prop, Atom* type_out) {
    std::vector<std::uint8_t> out;
    long offset = 0;
    for (;;) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(own_, win_, prop, offset, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                             &data) != Success)
        break;
      if (type_out) *type_out = type;
      std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
      if (data) {
        if (format == 32 && type == XA_ATOM) {
          // Atom lists stay in Atom size.
          auto* longs = reinterpret_cast<long*>(data);
          for (unsigned long i = 0; i < n; ++i) {
            Atom a = static_cast<Atom>(longs[i]);
            auto* p = reinterpret_cast<std::uint8_t*>(&a);
            out.insert(out.end(), p, p + sizeof(Atom));
          }
        } else {
          out.insert(out.end(), data, data + n * unit);
        }
        XFree(data);
      }
      if (after == 0) break;
      offset += static_cast<long>(n * unit / 4);
    }
    XDeleteProperty(own_, win_, prop);
    return out;
  }

  void loop() {
    const int fd = ConnectionNumber(own_);
    while (!stop_) {
      {
        std::lock_guard g(own_mu_);
        while (XPending(own_)) {
          XEvent ev;
          XNextEvent(own_, &ev);
          handle(ev);
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 250);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  // own_mu_ held.
  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: answer(ev.xselectionrequest); return;
      case SelectionClear: {
        if (ev.xselectionclear.selection == XA_PRIMARY) {
          held_.primary = false;
          return;
        }
        if (ev.xselectionclear.selection != atom("CLIPBOARD")) return;
        owned_ = false;
        ++change_count_;
        std::function<void()> lost;
        if (auto* s = std::get_if<ServedText>(&held_.content)) lost = s->on_ownership_lost;
        held_ = Held{};
        if (lost) lost();
        return;
      }
      case SelectionNotify: {
        auto& sn = ev.xselection;
        if (sn.selection == atom("CLIPBOARD_MANAGER")) {
          handed_over_ = true;
          cv_.notify_all();
          return;
        }
        auto it = pending_.find(sn.property == None ? 0 : sn.property);
        if (sn.property == None) {
          // The owner refused: find the conversion by its requested target (the oldest).
          for (auto& [prop, c] : pending_)
            if (!c.done) {
              c.done = true;
              c.ok = false;
              break;
            }
          cv_.notify_all();
          return;
        }
        if (it == pending_.end()) return;
        Atom type = 0;
        auto data = take_property(sn.property, &type);
        if (type == atom("INCR")) {
          it->second.incr = true;  // the chunks follow as property changes
          return;
        }
        it->second.data = std::move(data);
        it->second.ok = type != None;
        it->second.done = true;
        cv_.notify_all();
        return;
      }
      case PropertyNotify: {
        auto& pn = ev.xproperty;
        if (pn.window != win_ || pn.state != PropertyNewValue) return;
        auto it = pending_.find(pn.atom);
        if (it == pending_.end() || !it->second.incr) return;
        Atom type = 0;
        auto chunk = take_property(pn.atom, &type);
        if (chunk.empty()) {
          it->second.ok = true;
          it->second.done = true;
          cv_.notify_all();
        } else {
          it->second.data.insert(it->second.data.end(), chunk.begin(), chunk.end());
        }
        return;
      }
      default:
        if (has_xfixes_ && ev.type == xfixes_event_ + XFixesSelectionNotify) {
          auto* fe = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
          // Another client copied. While this process owns the clipboard, a notice is an old
          // one (the loss itself arrives as SelectionClear).
          if (fe->owner != win_ && !owned_) ++change_count_;
        }
        return;
    }
  }

  void answer(const XSelectionRequestEvent& rq) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = rq.display;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    Atom prop = rq.property == None ? rq.target : rq.property;
    const bool mine = (rq.selection == atom("CLIPBOARD") && owned_) || (rq.selection == XA_PRIMARY && held_.primary);
    const std::string* text = nullptr;
    const ClipboardImage* image = nullptr;
    ServedText* served = nullptr;
    if (auto* t = std::get_if<std::string>(&held_.content)) text = t;
    if (auto* s = std::get_if<ServedText>(&held_.content)) served = s, text = &s->text;
    if (auto* i = std::get_if<ClipboardImage>(&held_.content)) image = i;
    const Atom text_types[] = {atom("UTF8_STRING"), atom("text/plain;charset=utf-8"), XA_STRING, atom("TEXT"),
                               atom("text/plain")};
    auto is_text = [&](Atom a) {
      for (Atom t : text_types)
        if (a == t) return true;
      return false;
    };
    if (mine) {
      if (rq.target == atom("TARGETS")) {
        std::vector<Atom> list = {atom("TARGETS"), atom("TIMESTAMP")};
        if (text) list.insert(list.end(), std::begin(text_types), std::end(text_types));
        if (served)
          for (const auto& m : transient_marker_types()) list.push_back(atom(m));
        if (image) list.push_back(atom(image->mime));
        XChangeProperty(own_, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = prop;
      } else if (rq.target == atom("TIMESTAMP")) {
        long t = static_cast<long>(CurrentTime);
        XChangeProperty(own_, rq.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (text && is_text(rq.target)) {
        Atom type = rq.target == XA_STRING ? XA_STRING : atom("UTF8_STRING");
        XChangeProperty(own_, rq.requestor, prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
        reply.property = prop;
        if (served && served->on_read) served->on_read(true);
      } else if (served && is_marker(rq.target)) {
        std::string value = rq.target == atom("x-kde-passwordManagerHint") ? "secret" : "";
        XChangeProperty(own_, rq.requestor, prop, rq.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
        reply.property = prop;
        if (served->on_read) served->on_read(false);
      } else if (image && rq.target == atom(image->mime)) {
        XChangeProperty(own_, rq.requestor, prop, rq.target, 8, PropModeReplace, image->bytes.data(),
                        static_cast<int>(image->bytes.size()));
        reply.property = prop;
      }
    }
    XSendEvent(own_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(own_);
  }

  bool is_marker(Atom a) {
    for (const auto& m : transient_marker_types())
      if (a == atom(m)) return true;
    return false;
  }

  Display* req_;
  Display* own_;
  std::shared_ptr<FocusSource> focus_;
  std::mutex req_mu_;
  std::set<KeyCode> borrowed_keys_;

  std::mutex own_mu_;
  std::condition_variable cv_;
  std::map<std::string, Atom> atoms_;
  Window win_ = 0;
  bool has_xfixes_ = false;
  int xfixes_event_ = 0;
  Held held_;
  bool owned_ = false;
  std::int64_t change_count_ = 0;
  bool handed_over_ = false;
  std::uint64_t convert_seq_ = 0;
  std::map<Atom, Conversion> pending_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

X11Keyboard::~X11Keyboard() { d_->give_back_borrowed_keys(); }
Result<void> X11Keyboard::press(Key key) { return d_->fake_key(key, true); }
Result<void> X11Keyboard::release(Key key) { return d_->fake_key(key, false); }
Result<void> X11Keyboard::enter_text(std::string_view utf8) { return d_->type_text(utf8); }
void X11Keyboard::let_go_of_held_keys() { d_->let_go_of_held_keys(); }

}  // namespace

Result<std::shared_ptr<Desktop>> open_x11_desktop(std::optional<std::string> display, std::shared_ptr<FocusSource> focus) {
  const char* name = display ? display->c_str() : nullptr;
  std::string shown = display ? *display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  Display* req = XOpenDisplay(name);
  if (!req) return fail(fmt::format("cannot open the X display \"{}\"", shown));
  Display* own = XOpenDisplay(name);
  if (!own) {
    XCloseDisplay(req);
    return fail(fmt::format("cannot open the X display \"{}\"", shown));
  }
  auto d = std::make_shared<X11Desktop>(req, own, std::move(focus));
  if (auto r = d->start(); !r) return std::unexpected(r.error().context(fmt::format("X display \"{}\"", shown)));
  return std::shared_ptr<Desktop>(d);
}

}  // namespace bf::platform::desktop
