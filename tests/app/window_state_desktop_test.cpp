// The main window of the real binary on an X11 desktop (Xvfb, openbox) with a desktop's
// notification service and tray host on its session bus: the size and maximised state the
// user gave it come back at the next start, and closing it into the tray is told once.
#include <nlohmann/json.hpp>

#include "app/fake_desktop_services.hpp"
#include "app/x11_desktop.hpp"
#include "app/x11_window_ops.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::wait_until;

TEST(X11DesktopApp, TheMainWindowComesBackAsTheUserLeftItAndClosingIntoTheTrayIsToldOnce) {
  bf::test::X11Desktop desk("window-state");
  ASSERT_TRUE(desk.up()) << desk.why();
  bf::test::FakeDesktopServices services(desk.bus_address());
  ASSERT_TRUE(services.ready());
  auto settings = bf::test::desktop_settings();
  settings.start_hidden = false;
  desk.install(settings);
  const auto& x = desk.x();
  const std::string& display = desk.display();
  std::optional<std::string> id;
  auto mapped = [&] {
    id = x.window_id("Brook Fen");
    return id && x.info(*id).map_state == "IsViewable";
  };
  auto size_is = [&](int w, int h) {
    auto i = x.info(*id);
    return i.width == w && i.height == h;
  };

  ASSERT_TRUE(desk.start_app()) << desk.app_output() << desk.log();
  ASSERT_TRUE(wait_until(mapped, 600)) << desk.log();
  EXPECT_TRUE(size_is(980, 680));
  ASSERT_TRUE(bf::test::x11_resize(display, *id, 1000, 700));
  ASSERT_TRUE(wait_until([&] { return size_is(1000, 700); }, 600));
  // The app reads the size once its loop has handled the burst; a maximise sent before that
  // would be the first size it sees. So the new size is waited for where the app keeps it.
  const fs::path state_file = desk.dir() / "data" / "com.brookfen.app" / "window-state.json";
  ASSERT_TRUE(wait_until([&] {
    auto j = nlohmann::json::parse(bf::test::slurp(state_file), nullptr, false);
    return j.is_object() && j.value("width", 0) == 1000 && j.value("height", 0) == 700;
  }, 600)) << bf::test::slurp(state_file);
  ASSERT_TRUE(bf::test::x11_set_maximized(display, *id, true));
  ASSERT_TRUE(wait_until([&] { return bf::test::x11_is_maximized(display, *id); }, 600));

  // Closed twice (a second launch brings it back in between): said the first time only.
  ASSERT_TRUE(bf::test::x11_close(display, *id));
  ASSERT_TRUE(wait_until([&] { return x.info(*id).map_state == "IsUnMapped"; }, 600)) << desk.log();
  ASSERT_TRUE(wait_until([&] { return !services.notifications().empty(); }, 600)) << desk.log();
  auto second = bf::test::run_process({BF_BINARY_DIR "/bin/brook-fen"}, desk.env());
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(wait_until(mapped, 600)) << desk.log();
  ASSERT_TRUE(bf::test::x11_close(display, *id));
  ASSERT_TRUE(wait_until([&] { return x.info(*id).map_state == "IsUnMapped"; }, 600)) << desk.log();
  EXPECT_EQ(desk.terminate(std::chrono::seconds(60)), 0) << desk.log();
  const auto shown = services.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Brook Fen");
  EXPECT_EQ(shown[0].second, "Brook Fen is still running: open it again from its icon in the tray.");

  // The next start: maximised, and given back its normal size it is the user's.
  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  auto saved = nlohmann::json::parse(bf::test::slurp(data / "window-state.json"), nullptr, false);
  EXPECT_EQ(saved.value("width", 0), 1000) << saved.dump();
  EXPECT_EQ(saved.value("height", 0), 700) << saved.dump();
  EXPECT_EQ(saved.value("maximized", false), true) << saved.dump();
  fs::remove(desk.dir() / "state" / "com.brookfen.app" / "logs" / "brook-fen.log");
  ASSERT_TRUE(desk.start_app()) << desk.app_output() << desk.log();
  ASSERT_TRUE(wait_until(mapped, 600)) << desk.log();
  ASSERT_TRUE(wait_until([&] { return bf::test::x11_is_maximized(display, *id); }, 600));
  ASSERT_TRUE(bf::test::x11_set_maximized(display, *id, false));
  EXPECT_TRUE(wait_until([&] { return !bf::test::x11_is_maximized(display, *id) && size_is(1000, 700); }, 600))
      << x.info(*id).width << "x" << x.info(*id).height;
  EXPECT_EQ(desk.terminate(std::chrono::seconds(60)), 0) << desk.log();
  EXPECT_EQ(services.notifications().size(), 1u);
}

}  // namespace
