// The Wayland desktop against a small compositor of the test's own (libwayland-server, on a
// real socket): it offers a seat, the virtual-keyboard manager and data control, records the
// keymaps and keys it is sent, pastes the served text as a client would, and copies on behalf
// of "another application". Weston's headless backend runs here but has no seat, no virtual
// keyboard and no data control, so the protocol is checked this way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "platform/desktop/wayland_desktop.hpp"
#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace bf::platform::desktop {
namespace {

namespace fs = std::filesystem;

struct Compositor {
  wl_display* display = nullptr;
  std::string socket;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::deque<std::function<void()>> tasks;

  // What the client did (compositor thread writes, test reads through run()).
  std::vector<std::string> keymaps;
  struct KeyEvent {
    std::uint32_t code, state;
    std::size_t keymap;  // index of the keymap in force
  };
  std::vector<KeyEvent> keys;
  std::vector<std::uint32_t> mods;
  wl_resource* device = nullptr;
  wl_resource* selection = nullptr;  // the client's source in the selection
  std::map<wl_resource*, std::vector<std::string>> source_mimes;
  std::string other_app_text;

  Compositor() {
    display = wl_display_create();
    const char* s = wl_display_add_socket_auto(display);
    if (s) socket = s;
    wl_global_create(display, &wl_seat_interface, 1, this, [](wl_client* c, void*, std::uint32_t v, std::uint32_t id) {
      static const struct wl_seat_interface impl = {nullptr, nullptr, nullptr, nullptr};
      auto* r = wl_resource_create(c, &wl_seat_interface, static_cast<int>(v), id);
      wl_resource_set_implementation(r, &impl, nullptr, nullptr);
    });
    wl_global_create(display, &zwp_virtual_keyboard_manager_v1_interface, 1, this,
                     [](wl_client* c, void* data, std::uint32_t v, std::uint32_t id) {
                       static const struct zwp_virtual_keyboard_manager_v1_interface impl = {create_keyboard};
                       auto* r = wl_resource_create(c, &zwp_virtual_keyboard_manager_v1_interface, int(v), id);
                       wl_resource_set_implementation(r, &impl, data, nullptr);
                     });
    wl_global_create(display, &zwlr_data_control_manager_v1_interface, 1, this,
                     [](wl_client* c, void* data, std::uint32_t v, std::uint32_t id) {
                       static const struct zwlr_data_control_manager_v1_interface impl = {create_source, get_device,
                                                                                         destroy};
                       auto* r = wl_resource_create(c, &zwlr_data_control_manager_v1_interface, int(v), id);
                       wl_resource_set_implementation(r, &impl, data, nullptr);
                     });
    thread = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display);
      while (!stop) {
        wl_event_loop_dispatch(loop, 5);
        std::deque<std::function<void()>> q;
        {
          std::lock_guard g(mu);
          q.swap(tasks);
        }
        for (auto& t : q) t();
        wl_display_flush_clients(display);
      }
    });
  }
  ~Compositor() {
    stop = true;
    thread.join();
    wl_display_destroy_clients(display);
    wl_display_destroy(display);
  }
  // Runs `f` on the compositor's thread and waits for it.
  template <class F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard g(mu);
      tasks.push_back([&task] { task(); });
    }
    return fut.get();
  }

  static Compositor* of(wl_resource* r) { return static_cast<Compositor*>(wl_resource_get_user_data(r)); }
  static void destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

  static void create_keyboard(wl_client* c, wl_resource* mgr, wl_resource*, std::uint32_t id) {
    static const struct zwp_virtual_keyboard_v1_interface impl = {
        [](wl_client*, wl_resource* r, std::uint32_t, std::int32_t fd, std::uint32_t size) {
          void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
          if (p != MAP_FAILED) {
            of(r)->keymaps.emplace_back(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), size));
            munmap(p, size);
          }
          close(fd);
        },
        [](wl_client*, wl_resource* r, std::uint32_t, std::uint32_t key, std::uint32_t state) {
          auto* self = of(r);
          self->keys.push_back({key, state, self->keymaps.size() - 1});
        },
        [](wl_client*, wl_resource* r, std::uint32_t dep, std::uint32_t, std::uint32_t, std::uint32_t) {
          of(r)->mods.push_back(dep);
        },
        destroy};
    auto* r = wl_resource_create(c, &zwp_virtual_keyboard_v1_interface, 1, id);
    wl_resource_set_implementation(r, &impl, of(mgr), nullptr);
  }

  static void create_source(wl_client* c, wl_resource* mgr, std::uint32_t id) {
    static const struct zwlr_data_control_source_v1_interface impl = {
        [](wl_client*, wl_resource* r, const char* mime) { of(r)->source_mimes[r].push_back(mime); }, destroy};
    auto* r = wl_resource_create(c, &zwlr_data_control_source_v1_interface, 1, id);
    wl_resource_set_implementation(r, &impl, of(mgr), [](wl_resource* r) {
      auto* self = of(r);
      self->source_mimes.erase(r);
      if (self->selection == r) self->selection = nullptr;
    });
  }

  static void get_device(wl_client* c, wl_resource* mgr, std::uint32_t id, wl_resource*) {
    static const struct zwlr_data_control_device_v1_interface impl = {
        [](wl_client*, wl_resource* r, wl_resource* source) {
          auto* self = of(r);
          self->selection = source;
          // Every device hears of the new selection, the setter's own included.
          self->offer_selection(source ? self->source_mimes[source] : std::vector<std::string>{});
        },
        destroy, nullptr};
    auto* r = wl_resource_create(c, &zwlr_data_control_device_v1_interface, 1, id);
    wl_resource_set_implementation(r, &impl, of(mgr), nullptr);
    of(mgr)->device = r;
  }

  // Sends the client an offer with `mimes` as the selection; receive() requests are answered
  // with other_app_text.
  void offer_selection(const std::vector<std::string>& mimes) {
    static const struct zwlr_data_control_offer_v1_interface impl = {
        [](wl_client*, wl_resource* r, const char*, std::int32_t fd) {
          const std::string& t = of(r)->other_app_text;
          (void)!write(fd, t.data(), t.size());
          close(fd);
        },
        destroy};
    auto* offer = wl_resource_create(wl_resource_get_client(device), &zwlr_data_control_offer_v1_interface, 1, 0);
    wl_resource_set_implementation(offer, &impl, this, nullptr);
    zwlr_data_control_device_v1_send_data_offer(device, offer);
    for (const auto& m : mimes) zwlr_data_control_offer_v1_send_offer(offer, m.c_str());
    zwlr_data_control_device_v1_send_selection(device, offer);
  }

  // An application reads the selection in `mime`, as a paste does.
  std::string paste(const std::string& mime) {
    int p[2];
    if (pipe(p) != 0) return {};
    bool asked = run([&] {
      if (!selection) return false;
      zwlr_data_control_source_v1_send_send(selection, mime.c_str(), p[1]);
      return true;
    });
    close(p[1]);
    std::string out;
    if (asked) {
      char buf[256];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    }
    close(p[0]);
    return out;
  }
};

// What the recorded key presses type, each through the keymap in force when it was sent.
std::string typed(const Compositor& c) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  std::vector<xkb_keymap*> maps;
  for (const auto& k : c.keymaps)
    maps.push_back(xkb_keymap_new_from_string(ctx, k.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  std::string out;
  for (const auto& e : c.keys) {
    if (e.state != WL_KEYBOARD_KEY_STATE_PRESSED || !maps[e.keymap]) continue;
    xkb_state* st = xkb_state_new(maps[e.keymap]);
    char buf[16];
    xkb_keysym_t ks = xkb_state_key_get_one_sym(st, e.code + 8);
    int n = xkb_keysym_to_utf8(ks, buf, sizeof buf);
    if (n > 1) out.append(buf, std::size_t(n - 1));
    xkb_state_unref(st);
  }
  for (auto* m : maps) xkb_keymap_unref(m);
  xkb_context_unref(ctx);
  return out;
}

class WaylandProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-wl-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    runtime_ = tmpl;
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    compositor_ = std::make_unique<Compositor>();
    ASSERT_FALSE(compositor_->socket.empty());
    auto d = open_wayland_desktop(compositor_->socket, nullptr);
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
  }
  void TearDown() override {
    desktop_.reset();
    compositor_.reset();
    fs::remove_all(runtime_);
  }
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
      if (compositor_->run(f)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  fs::path runtime_;
  std::unique_ptr<Compositor> compositor_;
  std::shared_ptr<Desktop> desktop_;
};

TEST_F(WaylandProtocol, TypesThroughAnUploadedKeymapAndPressesChords) {
  EXPECT_EQ(desktop_->kind(), "wayland");
  EXPECT_FALSE(desktop_->frontmost_app()) << "Wayland does not tell the focused application";
  auto kb = desktop_->create_keyboard();
  ASSERT_TRUE(kb) << kb.error().full();
  const std::string text = "Grüße \xF0\x9F\x91\x8D ok";
  ASSERT_TRUE((*kb)->enter_text(text));
  ASSERT_TRUE(eventually([&] { return typed(*compositor_) == text; })) << compositor_->run([&] { return typed(*compositor_); });

  std::size_t before = compositor_->run([&] { return compositor_->keys.size(); });
  ASSERT_TRUE((*kb)->press(Key::control));
  ASSERT_TRUE((*kb)->click(Key::v));
  ASSERT_TRUE((*kb)->release(Key::control));
  ASSERT_TRUE(eventually([&] { return compositor_->keys.size() == before + 4; }));
  auto chord = compositor_->run([&] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::size_t i = before; i < compositor_->keys.size(); ++i)
      out.push_back({compositor_->keys[i].code, compositor_->keys[i].state});
    return out;
  });
  EXPECT_EQ(chord, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                       {fixed_evdev_code(Key::control), 1}, {fixed_evdev_code(Key::v), 1}, {fixed_evdev_code(Key::v), 0},
                       {fixed_evdev_code(Key::control), 0}}));
  EXPECT_EQ(compositor_->run([&] { return compositor_->mods; }), (std::vector<std::uint32_t>{4, 0}));
  EXPECT_FALSE((*kb)->enter_text("")) << "an empty text is refused";
}

TEST_F(WaylandProtocol, ServesTheTextSeesEachReadAndLosesItToAnotherApplication) {
  std::atomic<int> text_reads{0}, marker_reads{0}, lost{0};
  ServedText served;
  served.text = "the transcript \xE2\x9C\x93";
  served.on_read = [&](bool plain) { (plain ? text_reads : marker_reads)++; };
  served.on_ownership_lost = [&] { lost++; };
  const auto before = desktop_->clipboard_change_count();
  auto count = desktop_->serve_clipboard_text(std::move(served));
  ASSERT_TRUE(count) << count.error().full();
  EXPECT_GT(*count, before);
  ASSERT_TRUE(eventually([&] { return compositor_->selection != nullptr; }));
  auto mimes = compositor_->run([&] { return compositor_->source_mimes[compositor_->selection]; });
  EXPECT_NE(std::find(mimes.begin(), mimes.end(), "text/plain;charset=utf-8"), mimes.end());
  EXPECT_NE(std::find(mimes.begin(), mimes.end(), "x-kde-passwordManagerHint"), mimes.end());

  EXPECT_EQ(compositor_->paste("text/plain;charset=utf-8"), "the transcript \xE2\x9C\x93");
  EXPECT_EQ(compositor_->paste("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(compositor_->paste("text/plain"), "the transcript \xE2\x9C\x93");
  EXPECT_EQ(text_reads.load(), 2);
  EXPECT_EQ(marker_reads.load(), 1);
  // Our own selection coming back is not a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(desktop_->clipboard_change_count(), *count);
  EXPECT_EQ(desktop_->read_clipboard_text().value(), "the transcript \xE2\x9C\x93");

  // Another application copies: our source is cancelled, the count moves, its text is read.
  compositor_->run([&] {
    compositor_->other_app_text = "copied elsewhere";
    auto* mine = compositor_->selection;
    compositor_->selection = nullptr;
    zwlr_data_control_source_v1_send_cancelled(mine);
    compositor_->offer_selection({"text/plain;charset=utf-8"});
    return 0;
  });
  for (int i = 0; i < 2000 && (lost.load() == 0 || desktop_->clipboard_change_count() == *count); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_GT(desktop_->clipboard_change_count(), *count);
  EXPECT_EQ(desktop_->read_clipboard_text().value(), "copied elsewhere");

  // Writing plain text and clearing go through the same selection.
  ASSERT_TRUE(desktop_->write_clipboard_text("plain"));
  ASSERT_TRUE(eventually([&] { return compositor_->selection != nullptr; }));
  EXPECT_EQ(compositor_->paste("text/plain;charset=utf-8"), "plain");
  ASSERT_TRUE(desktop_->clear_clipboard());
  EXPECT_TRUE(eventually([&] { return compositor_->selection == nullptr; }));
}

}  // namespace
}  // namespace bf::platform::desktop
