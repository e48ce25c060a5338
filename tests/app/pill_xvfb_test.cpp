// The meeting pill on the real GTK shell under a private X server, with the meetings as the
// app attaches them: X11 tells where a window is, so the pill's current point is the
// window's own centre wherever it was moved to, and placing it puts it at the monitor's top.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/assets/web_assets.hpp"
#include "app/core/windowed.hpp"
#include "app/core/meetings_wiring.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "scribe/meeting/state_event.hpp"
#include "ui/aux_windows.hpp"

namespace {

namespace fs = std::filesystem;

// Where xwininfo sees a window: its absolute top-left corner and its size.
struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
Geometry geometry(const bf::test::Xvfb& x, const std::string& id) {
  Geometry g;
  std::istringstream lines(bf::test::capture_output({"xwininfo", "-id", id}, x.display()));
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](std::string_view key, int& out) {
      if (auto at = line.find(key); at != std::string::npos) out = std::stoi(line.substr(at + key.size()));
    };
    value("Absolute upper-left X: ", g.x);
    value("Absolute upper-left Y: ", g.y);
    value("  Width: ", g.width);
    value("  Height: ", g.height);
  }
  return g;
}

TEST(XvfbPill, ItsCurrentPointIsTheWindowsCentreAndPlacingPutsItAtTheTop) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  auto made = bf::platform::shell::make_gtk_shell([](std::string_view path) -> std::optional<bf::platform::shell::PageAsset> {
    auto a = bf::app::find_web_asset(path);
    if (!a) return std::nullopt;
    return bf::platform::shell::PageAsset{a->bytes, std::string(bf::app::mime_type_for(a->path)), nullptr};
  });
  ASSERT_TRUE(made) << made.error().full();
  auto shell = *made;
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-pill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  bf::app::CoreState st;
  st.shell = shell;
  st.clock = std::make_shared<bf::ManualClock>();
  st.store = std::make_shared<bf::settings::SettingsStore>(dir);
  ASSERT_TRUE(st.store->update_settings([](bf::settings::AppSettings& s) { s.scribe_pill_mode = bf::settings::ScribePillMode::top; }));
  st.deps.data_dir = dir;
  st.deps.start_threads = false;

  std::vector<std::string> failures;
  std::thread driver;
  bf::scribe::ControllerPtr c;
  shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind != bf::platform::shell::RunEvent::Kind::ready) return;
    if (auto r = shell->create_window(bf::ui::scribe_pill_spec(std::nullopt)); !r) {
      failures.push_back("pill window: " + r.error().full());
      shell->request_exit(0);
      return;
    }
    c = bf::app::attach_meetings(st);
    driver = std::thread([&] {
      auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
      // Shown as a recording shows it: placed at the top centre of the 1280 x 800 screen.
      bf::scribe::pill_window(c, 392, 56);
      std::optional<std::string> id;
      const Geometry top{(1280 - 392) / 2, 24, 392, 56};
      if (!bf::test::wait_until([&] { return (id = x.window_id("Meeting")) && geometry(x, *id) == top; })) {
        fail("the pill is not at the top centre");
      } else {
        // Moved elsewhere, as a user's drag moves it: the current point follows the window.
        const struct {
          int x, y;
        } spots[] = {{40, 300}, {800, 600}, {333, 71}};
        for (const auto& s : spots) {
          bf::test::capture_output({"xdotool", "windowmove", *id, std::to_string(s.x), std::to_string(s.y)}, x.display());
          std::optional<bf::ui::PointI> point;
          bool seen = bf::test::wait_until([&] {
            Geometry g = geometry(x, *id);
            point = bf::scribe::pill_current_point(c);
            return g.x == s.x && g.y == s.y && point && *point == bf::ui::PointI{s.x + 392 / 2, s.y + 56 / 2};
          });
          if (!seen)
            fail("moved to " + std::to_string(s.x) + "," + std::to_string(s.y) + ": current point " +
                 (point ? std::to_string(point->x) + "," + std::to_string(point->y) : std::string("none")));
        }
        // Placing it again (as a pill-mode change does) takes it back to the top centre.
        bf::scribe::place_pill(c);
        if (!bf::test::wait_until([&] { return geometry(x, *id) == top; })) fail("placing did not bring it back to the top");
      }
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  c.reset();
  fs::remove_all(dir);
  EXPECT_TRUE(failures.empty()) << [&] {
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    return all;
  }();
}

}  // namespace
