// brook-fen on the real GTK shell under a Wayland compositor (headless sway): its main window
// maps there, its text delivery takes the compositor's protocols, and SIGTERM ends it. With
// the real xdg-desktop-portal of a sway desktop, which has no GlobalShortcuts, the app starts
// all the same and says why its system-wide shortcuts are missing. With a stand-in portal
// that ends the app's shortcuts session, the app binds them again, or says they are lost.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/subprocess.hpp"
#include "fixtures/desktop_portal.hpp"
#include "platform/input/fake_portal.hpp"
#include "fixtures/sway.hpp"
#include "fixtures/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The windows of sway's tree, each as its node.
void collect_windows(const nlohmann::json& node, std::vector<nlohmann::json>& out) {
  if (node.contains("pid") && node["pid"].is_number()) out.push_back(node);
  for (const char* kids : {"nodes", "floating_nodes"})
    if (node.contains(kids))
      for (const auto& k : node[kids]) collect_windows(k, out);
}

std::optional<nlohmann::json> window_named(const bf::test::Sway& sway, const std::string& name) {
  auto tree = nlohmann::json::parse(sway.query("get_tree"), nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  std::vector<nlohmann::json> windows;
  collect_windows(tree, windows);
  for (const auto& w : windows)
    if (w.value("name", "") == name) return w;
  return std::nullopt;
}

// The app's environment on the compositor, its folders under `dir`, with the session bus at
// `bus_address`.
std::vector<std::string> app_env(const fs::path& dir, const bf::test::Sway& sway, const std::string& bus_address) {
  return {"HOME=" + (dir / "home").string(),
          "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_STATE_HOME=" + (dir / "state").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
          "XDG_SESSION_TYPE=wayland",
          "WAYLAND_DISPLAY=" + sway.socket(),
          "GDK_BACKEND=wayland",
          "DISPLAY=",
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
          "BF_PLATFORM=linux",
          "NO_AT_BRIDGE=1"};
}

constexpr const char* kDesktopShortcuts =
    R"({"settings": {"onboarding_completed": true, "keyboard_implementation": "global_shortcuts"}})";

// A fresh folder for one run of the app under `name`: a private runtime folder, and the
// settings file as an earlier run left it.
fs::path app_folder(const std::string& name, const std::string& settings) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::error_code cleanup;
  fs::remove_all(dir, cleanup);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "data" / "com.brookfen.app");
  std::ofstream(dir / "data" / "com.brookfen.app" / "settings_store.json") << settings;
  return dir;
}

TEST(WaylandApp, MainWindowMapsOnTheCompositorAndTheDeliveryUsesItsProtocols) {
  if (!::getpwnam(bf::test::kCompositorUser)) GTEST_SKIP() << "the user that runs the test compositor is missing";
  bf::test::Sway sway;
  ASSERT_FALSE(sway.socket().empty()) << sway.why_not();
  // A typing tool stored by an older version (an X11 one) does not steer the delivery.
  fs::path dir = app_folder("bf-wayland-app", R"({"settings": {"onboarding_completed": true, "typing_tool": "xdotool"}})");
  // The web view's helper processes can still be writing their caches when the folder goes, so
  // a cleanup that cannot empty it is not a failure of the test.
  std::error_code cleanup;
  const fs::path bus = dir / "runtime" / "bus";
  bf::test::Background dbus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                            (dir / "dbus.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return fs::exists(bus); })) << slurp(dir / "dbus.out");
  const auto env = app_env(dir, sway, "unix:path=" + bus.string());
  const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  bf::test::Background app({kExe}, env, (dir / "app.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("windowed start complete on the linux shell") != std::string::npos; },
                                   600))
      << slurp(dir / "app.out") << slurp(log);
  EXPECT_NE(slurp(log).find("wayland: virtual keyboard offered, data control offered, toplevel list offered"), std::string::npos)
      << slurp(log);
  EXPECT_NE(slurp(log).find("text delivery: wayland desktop"), std::string::npos) << slurp(log);

  // No tray host runs, so the main window is shown; sway lists it, mapped, as the program's.
  std::optional<nlohmann::json> main;
  ASSERT_TRUE(bf::test::wait_until([&] {
    main = window_named(sway, "Brook Fen");
    return main && main->value("visible", false);
  }, 600)) << sway.query("get_tree") << "\n" << slurp(log);
  EXPECT_EQ(main->value("pid", 0), app.pid());
  EXPECT_EQ(main->value("shell", ""), "xdg_shell");
  EXPECT_GT((*main)["rect"].value("width", 0), 0);
  // The app id its own windows are told by.
  EXPECT_EQ(main->value("app_id", ""), "brook-fen");

  EXPECT_EQ(app.stop(SIGTERM), 0) << slurp(dir / "app.out");
  EXPECT_NE(slurp(log).find("the event loop ended (status 0)"), std::string::npos) << slurp(log);
  fs::remove_all(dir, cleanup);
}

TEST(WaylandApp, WithoutTheGlobalShortcutsPortalTheStartSaysWhyTheShortcutsAreMissing) {
  if (!::getpwnam(bf::test::kCompositorUser)) GTEST_SKIP() << "the user that runs the test compositor is missing";
  bf::test::Sway sway;
  ASSERT_FALSE(sway.socket().empty()) << sway.why_not();
  bf::test::DesktopPortal portal("sway", {"gtk.portal"});
  if (!portal.why_not().empty()) GTEST_SKIP() << portal.why_not();
  // The user chose the desktop's shortcuts over the device listener.
  fs::path dir = app_folder("bf-wayland-portal", kDesktopShortcuts);
  std::error_code cleanup;
  const auto env = app_env(dir, sway, portal.address());
  const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  bf::test::Background app({kExe}, env, (dir / "app.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("Shortcuts initialized") != std::string::npos; }, 600))
      << slurp(dir / "app.out") << slurp(log);
  const std::string reason =
      "the desktop offers no GlobalShortcuts portal (No such interface \u201corg.freedesktop.portal.GlobalShortcuts\u201d)";
  EXPECT_NE(slurp(log).find("key events on this desktop: wayland (" + reason + ")"), std::string::npos) << slurp(log);
  EXPECT_NE(slurp(log).find("Failed to register shortcut repaste_last during init: Couldn't register shortcut "
                            "'ctrl+alt+v': " + reason),
            std::string::npos)
      << slurp(log);
  EXPECT_FALSE(app.exited()) << slurp(dir / "app.out");
  EXPECT_EQ(app.stop(SIGTERM), 0) << slurp(dir / "app.out");
  fs::remove_all(dir, cleanup);
}

// The desktop ends the app's shortcuts session (its portal backend restarted, the user
// revoked them): the app binds them again in a fresh session, or, where the desktop refuses
// that, its log says which shortcuts no longer work and why.
TEST(WaylandApp, ShortcutsWhoseSessionTheDesktopEndsAreBoundAgainOrToldLost) {
  if (!::getpwnam(bf::test::kCompositorUser)) GTEST_SKIP() << "the user that runs the test compositor is missing";
  struct Case {
    const char* name;
    bool refuse;
    std::string line;
  };
  const Case cases[] = {
      {"bound again", false, "the desktop closed the shortcuts session; they were bound again in a new one"},
      {"refused", true,
       "Shortcut 'ctrl+option+v' is no longer registered: the desktop ended the shortcuts session and did not bind "
       "them again: the desktop refused the shortcuts (binding repaste_last)"},
  };
  bf::test::Sway sway;
  ASSERT_FALSE(sway.socket().empty()) << sway.why_not();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bf::test::DbusSession bus(bf::test::DbusSession::kNoActivation);
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    bf::test::FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << "the stand-in portal did not get its name";
    fs::path dir = app_folder("bf-wayland-closed", kDesktopShortcuts);
    std::error_code cleanup;
    const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
    bf::test::Background app({kExe}, app_env(dir, sway, bus.address()), (dir / "app.out").string());
    ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("Shortcuts initialized") != std::string::npos; }, 600))
        << slurp(dir / "app.out") << slurp(log);
    const auto bound = portal.bound("s1");
    ASSERT_NE(std::find(bound.begin(), bound.end(), "ctrl+option+v"), bound.end()) << slurp(log);
    if (c.refuse) portal.set_bind_answer(bf::test::FakePortal::Answer::refuse);
    portal.close_session("s1");
    EXPECT_TRUE(bf::test::wait_until([&] { return slurp(log).find(c.line) != std::string::npos; }, 300)) << slurp(log);
    if (!c.refuse) {
      EXPECT_EQ(portal.bound("s2"), bound) << "the fresh session holds another set";
    }
    EXPECT_FALSE(app.exited()) << slurp(dir / "app.out");
    EXPECT_EQ(app.stop(SIGTERM), 0) << slurp(dir / "app.out");
    fs::remove_all(dir, cleanup);
  }
}

}  // namespace
