#include "commands/page_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/core_fixture.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;

TEST(PagePaths, OnlyPathsInsideTheFeaturesFoldersPass) {
  testing::TempDir dir;
  const auto meetings = dir.path() / "Meetings";
  const auto other = dir.path() / "Other";
  fs::create_directories(meetings / "2026-01-02 Standup");
  fs::create_directories(other);
  std::ofstream(meetings / "2026-01-02 Standup/transcript.md") << "x";
  fs::create_symlink(other, meetings / "escape");
  fs::create_directories(dir.path() / "Meetings-old");
  const fs::path roots[] = {meetings};
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {meetings / "2026-01-02 Standup/transcript.md", true},
      {meetings / "2026-01-02 Standup", true},
      {meetings, true},
      {meetings / "not-yet-there.md", true},
      {meetings / "../Other", false},
      {meetings / "2026-01-02 Standup/../../Other/x.md", false},
      {meetings / "escape/x.md", false},  // a link out of the folder
      {dir.path() / "Meetings-old", false},  // a name that only starts like the folder
      {"relative/transcript.md", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = path_inside(c.path, roots);
    EXPECT_EQ(r.has_value(), c.inside) << c.path;
    if (!c.inside && !c.path.empty()) {
      EXPECT_EQ(r.error().full(), c.path.string() + " is outside the folders this command may use");
    }
  }
}

TEST(PagePaths, ADialogPickIsAcceptedOnce) {
  testing::TempDir dir;
  DialogChoices picks;
  auto target = dir.path() / "export.wav";
  EXPECT_FALSE(picks.take(target));
  picks.note(target);
  EXPECT_FALSE(picks.take(dir.path() / "other.wav"));
  EXPECT_TRUE(picks.take(dir.path() / "." / "export.wav"));
  EXPECT_FALSE(picks.take(target));
}

}  // namespace
}  // namespace bf::commands
