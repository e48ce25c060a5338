// "Reveal" of a meeting page as the app wires it: the desktop's file manager shows the page
// selected; without one the page's folder is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/core/meetings_wiring.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/fake_file_manager.hpp"
#include "platform/shell/virtual_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf;

TEST(AppMeetingReveal, TheFileManagerShowsThePageElseItsFolderOpens) {
  test::DbusSession bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  fs::path dir = fs::temp_directory_path() / ("bf-meeting-reveal-" + std::to_string(::getpid()));
  auto shell = std::make_shared<platform::shell::VirtualShell>();
  app::CoreState st;
  st.shell = shell;
  st.clock = std::make_shared<ManualClock>();
  st.store = std::make_shared<settings::SettingsStore>(dir);
  st.deps.data_dir = dir;
  st.deps.start_threads = false;
  auto c = app::attach_meetings(st);
  ASSERT_TRUE(c && c->host().desktop);
  const std::string page = "/tmp/Meetings/2026-03-02 1405 Sync.md";
  ASSERT_TRUE(c->host().desktop->reveal(page));
  EXPECT_EQ(shell->opened(), (std::vector<std::string>{"/tmp/Meetings"}));
  {
    test::FakeFileManager fm(bus.address());
    ASSERT_TRUE(fm.connected());
    ASSERT_TRUE(c->host().desktop->reveal(page));
    EXPECT_EQ(fm.shown(), (std::vector<std::string>{"ShowItems file:///tmp/Meetings/2026-03-02%201405%20Sync.md"}));
    EXPECT_EQ(shell->opened().size(), 1u);
  }
  c->shutdown();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fs::remove_all(dir);
}

}  // namespace
