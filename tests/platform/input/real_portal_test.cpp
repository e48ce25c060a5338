// The GlobalShortcuts portal backend against the real xdg-desktop-portal, started on demand
// on a private bus. Where no backend of the portal implements GlobalShortcuts (sway's wlr and
// GTK backends, Debian's GNOME 43) the portal answers that the interface is missing: the
// backend says so at once, in the portal's words, and is not made. The KDE backend binds
// nothing for a program it knows no application id of (one started outside a desktop's
// application scope, as here): a grab then fails and names the shortcut, and nothing is held.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/desktop_portal.hpp"
#include "platform/input/linux_input.hpp"

namespace in = bf::platform::input;
namespace code = bf::platform::input::code;

namespace {

constexpr in::Chord kPaste{in::Chord::CTRL | in::Chord::ALT, code::V};
const std::string kNoPortal =
    "the desktop offers no GlobalShortcuts portal (No such interface \u201corg.freedesktop.portal.GlobalShortcuts\u201d)";

// The backend, opened on another thread: a portal that never answers fails the test instead
// of holding it.
bf::Result<std::shared_ptr<in::ShortcutBackend>> open_backend(const std::string& address) {
  auto opened = std::make_shared<std::promise<bf::Result<std::shared_ptr<in::ShortcutBackend>>>>();
  auto done = opened->get_future();
  std::thread([address, opened] {
    opened->set_value(in::portal_shortcut_backend({address, nullptr, std::chrono::seconds(10)}));
  }).detach();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return bf::fail("the portal backend did not open within 30 s");
  return done.get();
}

TEST(RealShortcutPortal, WithoutAGlobalShortcutsBackendTheBackendIsRefusedWithTheReason) {
  struct Case {
    const char* desktop;
    std::vector<std::string> backends;
  };
  const Case cases[] = {{"sway", {"gtk.portal"}}, {"GNOME", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    bf::test::DesktopPortal portal(c.desktop, c.backends);
    if (!portal.why_not().empty()) GTEST_SKIP() << portal.why_not();
    auto b = open_backend(portal.address());
    ASSERT_FALSE(b) << "a backend was made on a portal without GlobalShortcuts";
    EXPECT_EQ(b.error().code, "unsupported") << b.error().full();
    EXPECT_EQ(b.error().full(), kNoPortal);
  }
}

// What the app is given on a Wayland desktop whose portal lacks GlobalShortcuts: the device
// listener for its native keys, no system-wide backend, and the portal's reason to show.
TEST(RealShortcutPortal, AWaylandDesktopWithoutThePortalGetsNoBackendAndTheReason) {
  bf::test::DesktopPortal portal("sway", {"gtk.portal"});
  if (!portal.why_not().empty()) GTEST_SKIP() << portal.why_not();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-bf-test", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::unsetenv("DISPLAY");
  auto input = in::detect_desktop_input(false);
  EXPECT_EQ(input.kind, "wayland");
  EXPECT_TRUE(input.input);
  EXPECT_FALSE(input.backend);
  EXPECT_EQ(input.backend_missing, kNoPortal);
}

TEST(RealShortcutPortal, ABindingTheDesktopLeavesOutIsAFailureAndHoldsNothing) {
  bf::test::DesktopPortal portal("KDE", {"kde.portal"});
  if (!portal.why_not().empty()) GTEST_SKIP() << portal.why_not();
  auto b = open_backend(portal.address());
  ASSERT_TRUE(b) << b.error().full();
  auto backend = *b;
  std::atomic<int> fired = 0;
  backend->set_handler([&](const in::Chord&, bool, bf::Clock::time_point) { ++fired; });
  auto r = backend->grab(kPaste, "repaste_last");
  ASSERT_FALSE(r) << "the grab claimed success, yet the desktop bound nothing";
  EXPECT_EQ(r.error().code, "refused");
  EXPECT_EQ(r.error().full(), "the desktop did not bind repaste_last");
  // Asked again, in the session that is kept, the answer is the same.
  r = backend->grab(kPaste, "repaste_last");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the desktop did not bind repaste_last");
  // Nothing is held, so letting go asks nothing of the desktop and succeeds.
  EXPECT_TRUE(backend->ungrab(kPaste));
  backend.reset();
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
