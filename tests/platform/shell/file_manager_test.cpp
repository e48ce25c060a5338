// "Reveal" through the desktop's file manager interface, against a fake file manager on a
// private session bus: the page is named by its file URI; with no file manager the call
// fails, for the caller to open the folder instead.
#include <gtest/gtest.h>

#include "fixtures/dbus_session.hpp"
#include "fixtures/fake_file_manager.hpp"
#include "platform/shell/file_manager.hpp"

namespace bf::platform::shell {
namespace {

TEST(FileManager, ThePageIsShownSelectedOrTheCallFails) {
  test::DbusSession bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  // Nobody owns the name: an error, for the folder to be opened instead.
  auto none = show_in_file_manager("/tmp/Meetings/Sync.md", bus.address());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().full().starts_with("the file manager did not show it: ")) << none.error().full();
  test::FakeFileManager fm(bus.address());
  ASSERT_TRUE(fm.connected());
  auto r = show_in_file_manager("/tmp/Meetings/2026-03-02 1405 Sync.md", bus.address());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(fm.shown(), (std::vector<std::string>{"ShowItems file:///tmp/Meetings/2026-03-02%201405%20Sync.md"}));
}

}  // namespace
}  // namespace bf::platform::shell
