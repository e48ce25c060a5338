#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/files.hpp"

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesOwnerOnlyAndLeavesNoTmp) {
  auto p = dir / "sub" / "a.json";
  ASSERT_TRUE(bf::write_file_atomic(p, "one"));
  ASSERT_TRUE(bf::write_file_atomic(p, "two", {.read_back = true}));
  EXPECT_EQ(*bf::read_file(p), "two");
  EXPECT_FALSE(fs::exists(dir / "sub" / "a.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(FilesTest, WriteIntoUnwritablePlaceFailsAndKeepsTarget) {
  fs::create_directories(dir);
  auto p = dir / "x";
  ASSERT_TRUE(bf::write_file_atomic(p, "keep"));
  // A directory where the .tmp file must go makes the write fail.
  fs::create_directories(dir / "x.tmp");
  auto r = bf::write_file_atomic(p, "lost");
  EXPECT_FALSE(r);
  EXPECT_EQ(*bf::read_file(p), "keep");
}

TEST_F(FilesTest, UnreadableFileMovesAsideWithSeconds) {
  fs::create_directories(dir);
  auto p = dir / "learned_fixes.json";
  ASSERT_TRUE(bf::write_file_atomic(p, "{not json"));
  auto j = bf::read_json_file(p);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, "unreadable");
  bf::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}}};
  auto moved = bf::move_aside_unreadable(p, clock);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename(), "learned_fixes.json.unreadable-1700000000");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(*bf::read_file(*moved), "{not json");
  EXPECT_EQ(bf::read_file(p).error().code, "not_found");
}
