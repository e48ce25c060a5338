// One connection to the compositor, its events read by one thread; requests are made from
// any thread under `mu_` and flushed at once.
#include "platform/desktop/wayland_desktop.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <glib.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

extern char** environ;

#define BF_UINPUT_TRY(x)             \
  do {                               \
    if (auto _r = (x); !_r) return _r; \
  } while (0)

namespace bf::platform::desktop {

namespace {

using namespace std::chrono_literals;

std::vector<char32_t> utf8_chars(std::string_view s) {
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

// The chord keys: name in the keymap, keysym, evdev code, modifier.
struct Fixed {
  Key key;
  const char* sym;
  std::uint32_t code;
  const char* mod;  // null for none
  std::uint32_t mask;
};
constexpr Fixed kFixed[] = {
    {Key::shift, "Shift_L", KEY_LEFTSHIFT, "Shift", 1u << 0},
    {Key::control, "Control_L", KEY_LEFTCTRL, "Control", 1u << 2},
    {Key::alt, "Alt_L", KEY_LEFTALT, "Mod1", 1u << 3},
    {Key::meta, "Super_L", KEY_LEFTMETA, "Mod4", 1u << 6},
    {Key::return_, "Return", KEY_ENTER, nullptr, 0},
    {Key::insert, "Insert", KEY_INSERT, nullptr, 0},
    {Key::v, "v", KEY_V, nullptr, 0},
};
// Typed characters get codes from here on (well past the fixed ones).
constexpr std::uint32_t kFirstTextCode = 200;

std::string keysym_name(char32_t cp) {
  xkb_keysym_t ks;
  if (cp == '\n' || cp == '\r') ks = XKB_KEY_Return;
  else if (cp == '\t') ks = XKB_KEY_Tab;
  else ks = xkb_utf32_to_keysym(cp);
  char name[64];
  if (ks == XKB_KEY_NoSymbol || xkb_keysym_get_name(ks, name, sizeof name) <= 0)
    return fmt::format("U{:04X}", static_cast<unsigned>(cp));
  return name;
}

std::string build_keymap(const std::vector<std::pair<std::uint32_t, std::string>>& text_keys) {
  std::string codes, syms, mods;
  std::uint32_t max_code = kFirstTextCode;
  for (const auto& f : kFixed) {
    codes += fmt::format("    <K{}> = {};\n", f.code, f.code + 8);
    syms += fmt::format("    key <K{}> {{ [ {} ] }};\n", f.code, f.sym);
    if (f.mod) mods += fmt::format("    modifier_map {} {{ <K{}> }};\n", f.mod, f.code);
  }
  for (const auto& [code, sym] : text_keys) {
    codes += fmt::format("    <K{}> = {};\n", code, code + 8);
    syms += fmt::format("    key <K{}> {{ [ {} ] }};\n", code, sym);
    max_code = std::max(max_code, code);
  }
  return fmt::format(
      "xkb_keymap {{\n"
      "  xkb_keycodes \"bf\" {{\n    minimum = 8;\n    maximum = {};\n{}  }};\n"
      "  xkb_types \"bf\" {{ include \"complete\" }};\n"
      "  xkb_compatibility \"bf\" {{ include \"complete\" }};\n"
      "  xkb_symbols \"bf\" {{\n{}{}  }};\n"
      "}};\n",
      std::max<std::uint32_t>(max_code + 8, 255), codes, syms, mods);
}

}  // namespace

std::uint32_t fixed_evdev_code(Key key) {
  for (const auto& f : kFixed)
    if (f.key == key) return f.code;
  return 0;
}

std::string chord_keymap() { return build_keymap({}); }

std::vector<KeymapChunk> plan_typing(std::string_view utf8, std::size_t max_keys) {
  std::vector<KeymapChunk> out;
  std::map<char32_t, std::uint32_t> codes;
  std::vector<std::pair<std::uint32_t, std::string>> keys;
  KeymapChunk chunk;
  auto close = [&] {
    if (chunk.strokes.empty()) return;
    chunk.keymap = build_keymap(keys);
    out.push_back(std::move(chunk));
    chunk = {};
    codes.clear();
    keys.clear();
  };
  for (char32_t cp : utf8_chars(utf8)) {
    auto it = codes.find(cp);
    if (it == codes.end()) {
      if (codes.size() == max_keys) close();
      std::uint32_t code = kFirstTextCode + static_cast<std::uint32_t>(codes.size());
      it = codes.emplace(cp, code).first;
      keys.push_back({code, keysym_name(cp)});
    }
    chunk.strokes.push_back(it->second);
  }
  close();
  return out;
}

std::optional<UsKey> us_layout_key(char32_t c) {
  static const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'", "zxcvbnm,./"};
  static const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"", "ZXCVBNM<>?"};
  static const std::uint16_t first[] = {KEY_1, KEY_Q, KEY_A, KEY_Z};
  if (c == ' ') return UsKey{KEY_SPACE, false};
  if (c == '\n') return UsKey{KEY_ENTER, false};
  if (c == '\t') return UsKey{KEY_TAB, false};
  if (c == '`') return UsKey{KEY_GRAVE, false};
  if (c == '~') return UsKey{KEY_GRAVE, true};
  if (c == '\\') return UsKey{KEY_BACKSLASH, false};
  if (c == '|') return UsKey{KEY_BACKSLASH, true};
  if (c >= 0x80) return std::nullopt;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; rows[r][i]; ++i) {
      if (rows[r][i] == static_cast<char>(c)) return UsKey{static_cast<std::uint16_t>(first[r] + i), false};
      if (shifted[r][i] == static_cast<char>(c)) return UsKey{static_cast<std::uint16_t>(first[r] + i), true};
    }
  }
  return std::nullopt;
}

// ---- uinput ----

class UinputKeyboard final : public SyntheticKeyboard {
 public:
  explicit UinputKeyboard(int fd) : fd_(fd) {}
  ~UinputKeyboard() override {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  Result<void> press(Key key) override { return emit(fixed_evdev_code(key), 1); }
  Result<void> release(Key key) override { return emit(fixed_evdev_code(key), 0); }
  Result<void> enter_text(std::string_view utf8) override {
    if (utf8.empty()) return fail("the text to type is empty");
    auto cps = utf8_chars(utf8);
    for (char32_t c : cps)
      if (!us_layout_key(c))
        return fail("the uinput keyboard types only what a US keyboard has; this text needs the virtual-keyboard "
                    "protocol of the compositor");
    for (char32_t c : cps) {
      auto k = *us_layout_key(c);
      if (k.shift) BF_UINPUT_TRY(emit(KEY_LEFTSHIFT, 1));
      BF_UINPUT_TRY(emit(k.code, 1));
      BF_UINPUT_TRY(emit(k.code, 0));
      if (k.shift) BF_UINPUT_TRY(emit(KEY_LEFTSHIFT, 0));
    }
    return {};
  }

 private:
  Result<void> emit(std::uint32_t code, int value) {
    input_event ev[2]{};
    ev[0].type = EV_KEY;
    ev[0].code = static_cast<std::uint16_t>(code);
    ev[0].value = value;
    ev[1].type = EV_SYN;
    ev[1].code = SYN_REPORT;
    if (::write(fd_, ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
      return fail(fmt::format("the uinput keyboard refused a key: {}", std::strerror(errno)));
    return {};
  }
  int fd_;
};

Result<std::unique_ptr<SyntheticKeyboard>> open_uinput_keyboard(const std::filesystem::path& device) {
  int fd = ::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(fmt::format(
        "this Wayland compositor offers no virtual keyboard, and {} cannot be opened for writing ({}): let your user "
        "write it (for example a udev rule KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\" and your user in the "
        "\"input\" group, then log in again), or use a compositor with the virtual-keyboard protocol",
        device.string(), std::strerror(e)));
  }
  auto bad = [&](const char* what) -> Result<std::unique_ptr<SyntheticKeyboard>> {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("{} is not a uinput device ({}: {})", device.string(), what, std::strerror(e)));
  };
  if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return bad("UI_SET_EVBIT");
  for (int code = 1; code < 128; ++code) ::ioctl(fd, UI_SET_KEYBIT, code);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1209;
  setup.id.product = 0xbf01;
  std::snprintf(setup.name, sizeof setup.name, "Brook Fen virtual keyboard");
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return bad("UI_DEV_SETUP");
  if (::ioctl(fd, UI_DEV_CREATE) < 0) return bad("UI_DEV_CREATE");
  return std::unique_ptr<SyntheticKeyboard>(new UinputKeyboard(fd));
}

namespace {

// Runs a wl-clipboard tool with `input` on its standard input; gives its standard output.
// `display` is the compositor this desktop is connected to: the tool must reach the same one.
Result<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input, const std::string& display,
                             std::chrono::milliseconds deadline = 2000ms) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("cannot make a pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("WAYLAND_DISPLAY=")) env.emplace_back(*e);
  if (!display.empty()) env.push_back("WAYLAND_DISPLAY=" + display);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(fmt::format("{} cannot be started: {}", argv[0], std::strerror(rc)));
  }
  // wl-copy reads all of its input before it forks to serve it.
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(fmt::format("{} did not finish in time", argv[0]));
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(fmt::format("{} failed", argv[0]));
  return text;
}

class WaylandDesktop;

// Writes `payload` to the pipe `fd`, waiting at most 100 ms at a time for room, until it is
// all written, the reader goes or `stop` is asked for.
void write_until_stopped(int fd, const std::string& payload, const std::stop_token& stop) {
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  std::size_t off = 0;
  while (off < payload.size() && !stop.stop_requested()) {
    ssize_t n = ::write(fd, payload.data() + off, payload.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    break;
  }
}

class VirtualKeyboard final : public SyntheticKeyboard {
 public:
  VirtualKeyboard(std::shared_ptr<WaylandDesktop> d, zwp_virtual_keyboard_v1* kb) : d_(std::move(d)), kb_(kb) {}
  ~VirtualKeyboard() override;
  Result<void> press(Key key) override;
  Result<void> release(Key key) override;
  Result<void> enter_text(std::string_view utf8) override;

 private:
  // Makes the chord keys' keymap the current one.
  Result<void> use_chord_map();

  std::shared_ptr<WaylandDesktop> d_;
  zwp_virtual_keyboard_v1* kb_;
  std::uint32_t mods_ = 0;
  bool chord_map_ = false;
};

struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::vector<std::string> mimes;
};

// A toplevel window as the compositor lists it; what comes before "done" is pending.
struct Toplevel {
  std::recursive_mutex* mu = nullptr;  // the desktop's
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id, pending_app_id;
  bool activated = false, pending_activated = false;
};

class WaylandDesktop final : public Desktop, public std::enable_shared_from_this<WaylandDesktop> {
 public:
  WaylandDesktop(wl_display* dpy, std::string display, std::shared_ptr<FocusSource> focus)
      : dpy_(dpy), display_(std::move(display)), focus_(std::move(focus)) {}
  ~WaylandDesktop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    for (const auto& w : windows_)
      if (w->handle) zwlr_foreign_toplevel_handle_v1_destroy(w->handle);
    if (toplevels_) zwlr_foreign_toplevel_manager_v1_destroy(toplevels_);
    wl_display_disconnect(dpy_);
  }

  Result<void> start() {
    registry_ = wl_display_get_registry(dpy_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t version) {
          auto* self = static_cast<WaylandDesktop*>(data);
          std::string_view i(iface);
          if (i == wl_seat_interface.name && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
          else if (i == zwp_virtual_keyboard_manager_v1_interface.name)
            self->vk_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
          else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && !self->toplevels_)
            self->toplevels_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                reg, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
          else if (i == zwlr_data_control_manager_v1_interface.name)
            self->dc_manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, std::min<std::uint32_t>(version, 1)));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(dpy_) < 0) return fail("the compositor did not answer");
    if (!seat_) return fail("the compositor has no seat");
    if (dc_manager_) {
      device_ = zwlr_data_control_manager_v1_get_data_device(dc_manager_, seat_);
      static const zwlr_data_control_device_v1_listener dl = {
          [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* self = static_cast<WaylandDesktop*>(data);
            auto* o = new Offer{offer, {}};
            static const zwlr_data_control_offer_v1_listener ol = {
                [](void* d, zwlr_data_control_offer_v1*, const char* mime) { static_cast<Offer*>(d)->mimes.push_back(mime); }};
            zwlr_data_control_offer_v1_add_listener(offer, &ol, o);
            self->incoming_ = o;
          },
          [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandDesktop*>(data)->on_selection(offer);
          },
          [](void*, zwlr_data_control_device_v1*) {},
          [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            // The primary selection is not used; its offers are let go.
            auto* self = static_cast<WaylandDesktop*>(data);
            if (self->incoming_ && self->incoming_->offer == offer) {
              zwlr_data_control_offer_v1_destroy(offer);
              delete self->incoming_;
              self->incoming_ = nullptr;
            }
          }};
      zwlr_data_control_device_v1_add_listener(device_, &dl, this);
      wl_display_roundtrip(dpy_);
    }
    if (toplevels_) {
      static const zwlr_foreign_toplevel_manager_v1_listener ml = {
          [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
            static_cast<WaylandDesktop*>(data)->on_toplevel(handle);
          },
          [](void* data, zwlr_foreign_toplevel_manager_v1* m) {
            auto* self = static_cast<WaylandDesktop*>(data);
            std::lock_guard g(self->mu_);
            zwlr_foreign_toplevel_manager_v1_destroy(m);
            self->toplevels_ = nullptr;
          }};
      zwlr_foreign_toplevel_manager_v1_add_listener(toplevels_, &ml, this);
      wl_display_roundtrip(dpy_);
    }
    thread_ = std::thread([this] {
      set_thread_name("bf-wayland");
      loop();
    });
    log::info(kLogTarget, "wayland: virtual keyboard {}, data control {}, toplevel list {}",
              vk_manager_ ? "offered" : "not offered", dc_manager_ ? "offered" : "not offered (wl-clipboard is used)",
              toplevels_ ? "offered" : "not offered (the focused application is unknown)");
    return {};
  }

  std::string_view kind() const override { return "wayland"; }

  Result<std::unique_ptr<SyntheticKeyboard>> create_keyboard() override {
    if (vk_manager_) {
      std::lock_guard g(mu_);
      auto* kb = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(vk_manager_, seat_);
      wl_display_flush(dpy_);
      auto out = std::unique_ptr<SyntheticKeyboard>(new VirtualKeyboard(shared_from_this(), kb));
      return out;
    }
    return open_uinput_keyboard();
  }

  // ---- virtual keyboard requests (called by VirtualKeyboard) ----
  Result<void> upload_keymap(zwp_virtual_keyboard_v1* kb, const std::string& keymap) {
    int fd = ::memfd_create("bf-keymap", MFD_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot make the keymap: {}", std::strerror(errno)));
    std::size_t size = keymap.size() + 1;
    if (::write(fd, keymap.c_str(), size) != static_cast<ssize_t>(size)) {
      ::close(fd);
      return fail("cannot write the keymap");
    }
    std::lock_guard g(mu_);
    zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    return flush();
  }
  Result<void> key(zwp_virtual_keyboard_v1* kb, std::uint32_t code, bool down, std::optional<std::uint32_t> mods) {
    std::lock_guard g(mu_);
    zwp_virtual_keyboard_v1_key(kb, now_ms(), code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (mods) zwp_virtual_keyboard_v1_modifiers(kb, *mods, 0, 0, 0);
    return flush();
  }
  // Presses and releases each key in turn, the lot written at once: the compositor then
  // passes them on to the focused program in one write, not one per key.
  Result<void> strokes(zwp_virtual_keyboard_v1* kb, std::span<const std::uint32_t> codes) {
    std::lock_guard g(mu_);
    for (auto code : codes) {
      zwp_virtual_keyboard_v1_key(kb, now_ms(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(kb, now_ms(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    return flush();
  }
  void destroy_keyboard(zwp_virtual_keyboard_v1* kb) {
    std::lock_guard g(mu_);
    zwp_virtual_keyboard_v1_destroy(kb);
    wl_display_flush(dpy_);
  }

  // ---- clipboard ----

  Result<std::optional<std::string>> read_clipboard_text() override {
    if (!dc_manager_) {
      auto r = run_tool({"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"}, {}, display_);
      if (!r) return std::optional<std::string>{};  // an empty clipboard makes wl-paste fail
      return std::optional<std::string>(*r);
    }
    {
      std::lock_guard g(mu_);
      if (auto* t = std::get_if<std::string>(&held_)) return *t;
      if (auto* s = std::get_if<ServedText>(&held_)) return s->text;
    }
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
      auto r = receive(mime);
      if (r && *r) return std::optional<std::string>(std::string((*r)->begin(), (*r)->end()));
    }
    return std::optional<std::string>{};
  }

  Result<std::optional<ClipboardImage>> read_clipboard_image() override {
    if (!dc_manager_) {
      auto types = run_tool({"wl-paste", "--list-types"}, {}, display_);
      if (!types || types->find("image/png") == std::string::npos) return std::optional<ClipboardImage>{};
      auto r = run_tool({"wl-paste", "--type", "image/png"}, {}, display_);
      if (!r) return std::optional<ClipboardImage>{};
      return std::optional<ClipboardImage>(ClipboardImage{"image/png", {r->begin(), r->end()}});
    }
    {
      std::lock_guard g(mu_);
      if (auto* i = std::get_if<ClipboardImage>(&held_)) return *i;
      if (!std::holds_alternative<std::monostate>(held_)) return std::optional<ClipboardImage>{};
    }
    for (const char* mime : {"image/png", "image/jpeg"}) {
      auto r = receive(mime);
      if (r && *r) return std::optional<ClipboardImage>(ClipboardImage{mime, std::move(**r)});
    }
    return std::optional<ClipboardImage>{};
  }

  Result<void> write_clipboard_text(std::string_view text) override {
    if (!dc_manager_) {
      auto r = run_tool({"wl-copy", "--type", "text/plain;charset=utf-8"}, std::string(text), display_);
      if (!r) return std::unexpected(r.error());
      std::lock_guard g(mu_);
      ++change_count_;
      return {};
    }
    return set_selection(std::string(text));
  }
  Result<void> write_clipboard_image(const ClipboardImage& image) override {
    if (!dc_manager_) {
      auto r = run_tool({"wl-copy", "--type", image.mime}, std::string(image.bytes.begin(), image.bytes.end()), display_);
      if (!r) return std::unexpected(r.error());
      std::lock_guard g(mu_);
      ++change_count_;
      return {};
    }
    return set_selection(image);
  }
  Result<void> clear_clipboard() override {
    if (!dc_manager_) {
      auto r = run_tool({"wl-copy", "--clear"}, {}, display_);
      if (!r) return std::unexpected(r.error());
      std::lock_guard g(mu_);
      ++change_count_;
      return {};
    }
    return set_selection(std::monostate{});
  }
  std::int64_t clipboard_change_count() override {
    std::lock_guard g(mu_);
    return change_count_;
  }
  Result<std::int64_t> serve_clipboard_text(ServedText served) override {
    if (!dc_manager_) return fail("without the data-control protocol the reads of the clipboard cannot be seen");
    if (auto r = set_selection(std::move(served)); !r) return std::unexpected(r.error());
    std::lock_guard g(mu_);
    return change_count_;
  }

  // The activated window of the compositor's toplevel list, where it keeps one. Wayland
  // names no process: a window of this program is told by its app id, which GTK takes from
  // the program name.
  std::optional<FrontmostApp> frontmost_app() override {
    std::lock_guard g(mu_);
    for (const auto& t : windows_) {
      if (!t->activated) continue;
      FrontmostApp app;
      if (!t->app_id.empty()) app.app_id = t->app_id;
      app.name = t->app_id;
      const char* own = g_get_prgname();
      if (own && !t->app_id.empty() && t->app_id == own) app.pid = static_cast<std::int32_t>(::getpid());
      return app;
    }
    return std::nullopt;
  }
  std::unique_ptr<FocusedElement> focused_element() override {
    return focus_ ? focus_->focused_element(std::nullopt) : nullptr;
  }

 private:
  using Content = std::variant<std::monostate, std::string, ClipboardImage, ServedText>;

  static const std::string& own_marker() {
    static const std::string m = fmt::format("application/x-brookfen-source-{}", ::getpid());
    return m;
  }

  static std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  // Waits until every request is written. A long text outruns the compositor: a flush that
  // left requests behind would let the client library's own buffer overflow on the next
  // ones, and that breaks the connection (with keys left down).
  Result<void> flush() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (wl_display_get_error(dpy_) != 0) return fail("the compositor connection is broken");
      if (wl_display_flush(dpy_) >= 0) return {};
      if (errno != EAGAIN) return fail("the compositor connection is broken");
      if (std::chrono::steady_clock::now() >= until) return fail("the compositor takes no more requests");
      pollfd p{wl_display_get_fd(dpy_), POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    }
  }

  Result<void> set_selection(Content next) {
    std::lock_guard g(mu_);
    // The old source goes only after the new selection is set: destroyed while it is the
    // selection, the compositor would announce an empty clipboard in between, and that
    // would count as another program's change.
    zwlr_data_control_source_v1* old = std::exchange(source_, nullptr);
    auto let_go_of_old = [&] {
      if (old) zwlr_data_control_source_v1_destroy(old);
    };
    held_ = std::move(next);
    ++change_count_;
    if (std::holds_alternative<std::monostate>(held_)) {
      zwlr_data_control_device_v1_set_selection(device_, nullptr);
      let_go_of_old();
      return flush();
    }
    source_ = zwlr_data_control_manager_v1_create_data_source(dc_manager_);
    static const zwlr_data_control_source_v1_listener sl = {
        [](void* data, zwlr_data_control_source_v1* src, const char* mime, std::int32_t fd) {
          static_cast<WaylandDesktop*>(data)->send(src, mime, fd);
        },
        [](void* data, zwlr_data_control_source_v1* src) { static_cast<WaylandDesktop*>(data)->cancelled(src); }};
    zwlr_data_control_source_v1_add_listener(source_, &sl, this);
    if (std::holds_alternative<std::string>(held_) || std::holds_alternative<ServedText>(held_)) {
      for (const char* m : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
        zwlr_data_control_source_v1_offer(source_, m);
      if (std::holds_alternative<ServedText>(held_))
        for (const auto& m : transient_marker_types()) zwlr_data_control_source_v1_offer(source_, m.c_str());
    } else if (auto* i = std::get_if<ClipboardImage>(&held_)) {
      zwlr_data_control_source_v1_offer(source_, i->mime.c_str());
    }
    // Our own selection comes back as an offer too; this type tells it apart.
    zwlr_data_control_source_v1_offer(source_, own_marker().c_str());
    zwlr_data_control_device_v1_set_selection(device_, source_);
    let_go_of_old();
    return flush();
  }

  // Event thread.
  void send(zwlr_data_control_source_v1* src, const char* mime, int fd) {
    std::string payload;
    std::function<void(bool)> on_read;
    bool plain = true;
    {
      std::lock_guard g(mu_);
      if (src != source_) {
        ::close(fd);
        return;
      }
      std::string_view m(mime);
      if (m == own_marker()) {
        ::close(fd);
        return;
      }
      bool marker = false;
      for (const auto& t : transient_marker_types())
        if (m == t) marker = true;
      if (auto* s = std::get_if<ServedText>(&held_)) {
        if (marker) {
          payload = m == "x-kde-passwordManagerHint" ? "secret" : "";
          plain = false;
        } else {
          payload = s->text;
        }
        on_read = s->on_read;
      } else if (auto* t = std::get_if<std::string>(&held_)) {
        payload = *t;
      } else if (auto* i = std::get_if<ClipboardImage>(&held_)) {
        payload.assign(i->bytes.begin(), i->bytes.end());
      }
    }
    if (on_read) on_read(plain);
    // A slow reader must not hold up the event thread: the write goes on its own thread,
    // which a reader that never drains the pipe cannot keep past the desktop's end.
    if (!writers_.spawn("bf-clip-write", [fd, payload = std::move(payload)](std::stop_token stop) {
          write_until_stopped(fd, payload, stop);
          ::close(fd);
        }))
      ::close(fd);
  }

  void cancelled(zwlr_data_control_source_v1* src) {
    std::function<void()> lost;
    {
      std::lock_guard g(mu_);
      zwlr_data_control_source_v1_destroy(src);
      if (src != source_) return;
      source_ = nullptr;
      if (auto* s = std::get_if<ServedText>(&held_)) lost = s->on_ownership_lost;
      held_ = std::monostate{};
    }
    if (lost) lost();
  }

  void on_selection(zwlr_data_control_offer_v1* offer) {
    std::lock_guard g(mu_);
    if (current_) {
      zwlr_data_control_offer_v1_destroy(current_->offer);
      delete current_;
      current_ = nullptr;
    }
    if (incoming_ && incoming_->offer == offer) {
      current_ = incoming_;
      incoming_ = nullptr;
    }
    // The echo of our own selection is not a change by someone else.
    bool ours = false;
    if (current_)
      for (const auto& m : current_->mimes)
        if (m == own_marker()) ours = true;
    if (!ours) ++change_count_;
  }

  // Event thread.
  void on_toplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    auto t = std::make_unique<Toplevel>();
    t->mu = &mu_;
    t->handle = handle;
    static const zwlr_foreign_toplevel_handle_v1_listener hl = {
        [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title
        [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
          auto* t = static_cast<Toplevel*>(data);
          std::lock_guard g(*t->mu);
          t->pending_app_id = app_id ? app_id : "";
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
          auto* t = static_cast<Toplevel*>(data);
          std::lock_guard g(*t->mu);
          t->pending_activated = false;
          const auto* v = static_cast<const std::uint32_t*>(states->data);
          for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending_activated = true;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Toplevel*>(data);
          std::lock_guard g(*t->mu);
          t->app_id = t->pending_app_id;
          t->activated = t->pending_activated;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
          auto* t = static_cast<Toplevel*>(data);
          std::lock_guard g(*t->mu);
          t->activated = false;
          zwlr_foreign_toplevel_handle_v1_destroy(h);
          t->handle = nullptr;
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};  // parent
    std::lock_guard g(mu_);
    // Closed windows go when the next one comes: their handles are gone already.
    std::erase_if(windows_, [](const std::unique_ptr<Toplevel>& w) { return !w->handle; });
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &hl, t.get());
    windows_.push_back(std::move(t));
  }

  // Reads the current selection in `mime` (another client's).
  Result<std::optional<std::vector<std::uint8_t>>> receive(const char* mime) {
    int p[2];
    {
      std::lock_guard g(mu_);
      if (!current_) return std::optional<std::vector<std::uint8_t>>{};
      bool offered = false;
      for (const auto& m : current_->mimes)
        if (m == mime) offered = true;
      if (!offered) return std::optional<std::vector<std::uint8_t>>{};
      if (::pipe2(p, O_CLOEXEC) != 0) return fail("cannot make a pipe");
      zwlr_data_control_offer_v1_receive(current_->offer, mime, p[1]);
      ::close(p[1]);
      if (auto r = flush(); !r) {
        ::close(p[0]);
        return std::unexpected(r.error());
      }
    }
    std::vector<std::uint8_t> data;
    const auto until = std::chrono::steady_clock::now() + 1s;
    char buf[8192];
    for (;;) {
      pollfd pf{p[0], POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&pf, 1, left) <= 0) {
        ::close(p[0]);
        return fail("the clipboard's owner did not answer within a second");
      }
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      data.insert(data.end(), buf, buf + n);
    }
    ::close(p[0]);
    return std::optional<std::vector<std::uint8_t>>(std::move(data));
  }

  // Ends when the connection breaks: a broken display dispatches nothing, so its queued
  // events would keep the read from ever being prepared.
  void loop() {
    const int fd = wl_display_get_fd(dpy_);
    bool broken = false;
    while (!stop_ && !broken) {
      while (!broken && wl_display_prepare_read(dpy_) != 0) broken = wl_display_dispatch_pending(dpy_) < 0;
      if (broken) break;
      wl_display_flush(dpy_);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) broken = wl_display_read_events(dpy_) < 0;
      else wl_display_cancel_read(dpy_);
      if (!broken) wl_display_dispatch_pending(dpy_);
    }
    if (broken) log::warn(kLogTarget, "wayland: the compositor connection is broken (error {})", wl_display_get_error(dpy_));
  }

  wl_display* dpy_;
  std::string display_;  // as connected to; empty: $WAYLAND_DISPLAY
  std::shared_ptr<FocusSource> focus_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* vk_manager_ = nullptr;
  zwlr_data_control_manager_v1* dc_manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevels_ = nullptr;
  std::vector<std::unique_ptr<Toplevel>> windows_;  // under mu_
  // Event callbacks run on the event thread with `mu_` free; requests take it.
  std::recursive_mutex mu_;
  zwlr_data_control_source_v1* source_ = nullptr;
  Content held_;
  Offer* incoming_ = nullptr;
  Offer* current_ = nullptr;
  std::int64_t change_count_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  TaskGroup writers_;  // clipboard answers to readers; last, stopped and joined first
};

VirtualKeyboard::~VirtualKeyboard() { d_->destroy_keyboard(kb_); }

// A key sent with no keymap defined is a protocol error, for which the compositor closes the
// whole connection (the clipboard and the window list with it); a release can come first, as
// the copy chord lets go of the user's modifiers before it presses its own.
Result<void> VirtualKeyboard::use_chord_map() {
  if (chord_map_) return {};
  if (auto r = d_->upload_keymap(kb_, chord_keymap()); !r) return r;
  chord_map_ = true;
  return {};
}

Result<void> VirtualKeyboard::press(Key key) {
  if (auto r = use_chord_map(); !r) return r;
  for (const auto& f : kFixed)
    if (f.key == key && f.mask) mods_ |= f.mask;
  std::optional<std::uint32_t> mods;
  for (const auto& f : kFixed)
    if (f.key == key && f.mask) mods = mods_;
  return d_->key(kb_, fixed_evdev_code(key), true, mods);
}

Result<void> VirtualKeyboard::release(Key key) {
  if (auto r = use_chord_map(); !r) return r;
  std::optional<std::uint32_t> mods;
  for (const auto& f : kFixed)
    if (f.key == key && f.mask) {
      mods_ &= ~f.mask;
      mods = mods_;
    }
  return d_->key(kb_, fixed_evdev_code(key), false, mods);
}

Result<void> VirtualKeyboard::enter_text(std::string_view utf8) {
  if (utf8.empty()) return fail("the text to type is empty");
  // The compositor passes keys on to the focused program as they come and disconnects a
  // program that falls too far behind (what it holds for it is small and fixed): a long
  // text goes out in bursts of one write each, and after a new keymap the programs get time
  // to compile it before its keys come.
  constexpr std::size_t kBurst = 32;
  constexpr auto kBetweenBursts = 20ms;
  constexpr auto kAfterKeymap = 100ms;
  for (const auto& chunk : plan_typing(utf8)) {
    if (auto r = d_->upload_keymap(kb_, chunk.keymap); !r) return r;
    chord_map_ = false;
    std::this_thread::sleep_for(kAfterKeymap);
    std::span<const std::uint32_t> left(chunk.strokes);
    while (!left.empty()) {
      const auto n = std::min(kBurst, left.size());
      if (auto r = d_->strokes(kb_, left.first(n)); !r) return r;
      left = left.subspan(n);
      if (!left.empty()) std::this_thread::sleep_for(kBetweenBursts);
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Desktop>> open_wayland_desktop(std::optional<std::string> display, std::shared_ptr<FocusSource> focus) {
  wl_display* dpy = wl_display_connect(display ? display->c_str() : nullptr);
  if (!dpy) return fail(fmt::format("cannot connect to the Wayland compositor \"{}\"", display.value_or("")));
  auto d = std::make_shared<WaylandDesktop>(dpy, display.value_or(""), std::move(focus));
  if (auto r = d->start(); !r) return std::unexpected(r.error());
  return std::shared_ptr<Desktop>(d);
}

}  // namespace bf::platform::desktop
