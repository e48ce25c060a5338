#include "app/start/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace bf::app {
namespace {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-datadir-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir;
};

TEST_F(DataDirTest, MarkerTextDecidesPortableMode) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // absent: no marker file
    bool portable;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, false},
      {"phrase and line break", "Brook Fen Portable Mode\n", true},
      {"blanks before the phrase", "  \n\n\t Brook Fen Portable Mode", true},
      {"words after the phrase", "Brook Fen Portable Mode for the USB stick", true},
      {"other letter case", "brook fen portable mode", false},
      {"empty", "", false},
      {"phrase cut short", "Brook Fen Portable", false},
      {"not UTF-8", "Brook Fen Portable Mode \xff", false},
  };
  for (const auto& c : cases) {
    fs::path folder = dir / c.name;
    fs::create_directories(folder);
    if (c.marker) write(folder / "portable", *c.marker);
    std::ostringstream err;
    auto r = detect_portable_data_dir(folder / "brook-fen", err);
    EXPECT_EQ(r.has_value(), c.portable) << c.name;
    EXPECT_EQ(fs::is_directory(folder / "Data"), c.portable) << c.name;
    EXPECT_EQ(err.str(), c.portable ? "[portable] data dir: " + (folder / "Data").string() + "\n" : "") << c.name;
    if (c.portable) {
      EXPECT_EQ(*r, folder / "Data");
    }
  }
}

TEST_F(DataDirTest, FolderNamedPortableOrUnknownExecutableIsNotPortable) {
  fs::create_directories(dir / "portable");
  std::ostringstream err;
  EXPECT_FALSE(detect_portable_data_dir(dir / "brook-fen", err).has_value());
  EXPECT_FALSE(detect_portable_data_dir(std::nullopt, err).has_value());
  EXPECT_FALSE(detect_portable_data_dir(fs::path("brook-fen"), err).has_value());
  EXPECT_EQ(err.str(), "");
}

TEST_F(DataDirTest, ExistingDataIsUsedAsItIs) {
  write(dir / "portable", "Brook Fen Portable Mode\n");
  fs::create_directories(dir / "Data");
  write(dir / "Data" / "settings_store.json", "{}");
  std::ostringstream err;
  EXPECT_EQ(detect_portable_data_dir(dir / "brook-fen", err), dir / "Data");
  EXPECT_TRUE(fs::exists(dir / "Data" / "settings_store.json"));
  EXPECT_EQ(err.str(), "[portable] data dir: " + (dir / "Data").string() + "\n");
}

TEST_F(DataDirTest, ReportLineShowsInvalidBytesAsReplacementCharacters) {
  fs::path folder = dir / "usb\xff";
  fs::create_directories(folder);
  write(folder / "portable", "Brook Fen Portable Mode");
  std::ostringstream err;
  ASSERT_TRUE(detect_portable_data_dir(folder / "brook-fen", err).has_value());
  EXPECT_EQ(err.str(), "[portable] data dir: " + dir.string() + "/usb\xEF\xBF\xBD/Data\n");
}

TEST_F(DataDirTest, DataThatCannotBeCreatedIsSilentlyNotPortable) {
  write(dir / "portable", "Brook Fen Portable Mode");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
  // Root ignores folder permissions, so the check runs as another user there.
  if (::geteuid() != 0) fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::ostringstream err;
    bool portable = detect_portable_data_dir(dir / "brook-fen", err).has_value();
    ::_exit(portable ? 1 : !err.str().empty() ? 2 : 0);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_FALSE(fs::exists(dir / "Data"));
}

TEST(PortableDataDir, DetectionRunsOnceForConcurrentFirstRequests) {
  std::atomic<int> calls{0};
  PortableDataDir value([&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::optional<fs::path>("/x/Data");
  });
  EXPECT_EQ(value.settled(), nullptr);
  std::vector<std::thread> threads;
  std::vector<std::optional<fs::path>> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = value.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, fs::path("/x/Data"));
  ASSERT_NE(value.settled(), nullptr);
  EXPECT_EQ(*value.settled(), fs::path("/x/Data"));
}

TEST(DataDirs, PortableOrXdgFolders) {
  struct Case {
    std::optional<fs::path> portable;
    std::map<std::string, std::string> env;
    fs::path data, log;
  };
  const std::vector<Case> cases = {
      {"/usb/Data", {{"HOME", "/home/a"}}, "/usb/Data", "/usb/Data/logs"},
      {std::nullopt, {{"HOME", "/home/a"}}, "/home/a/.local/share/com.brookfen.app",
       "/home/a/.local/state/com.brookfen.app/logs"},
      {std::nullopt,
       {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/d/com.brookfen.app",
       "/s/com.brookfen.app/logs"},
      // Relative or empty XDG values are ignored, as the XDG rules say.
      {std::nullopt,
       {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}},
       "/home/a/.local/share/com.brookfen.app",
       "/home/a/.local/state/com.brookfen.app/logs"},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto data = data_dir_for(c.portable, env);
    auto log = log_dir_for(c.portable, env);
    ASSERT_TRUE(data && log);
    EXPECT_EQ(*data, c.data);
    EXPECT_EQ(*log, c.log);
  }
}

}  // namespace
}  // namespace bf::app
