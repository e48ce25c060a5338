// The paste script's path: only a file the user owns and nobody else can change is accepted,
// and running it passes the text as its one argument and on standard input, with a deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "commands/core_fixture.hpp"
#include "commands/external_script.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;

using testing::CoreFixture;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body, mode_t mode) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(ExternalScript, OnlyAPrivateExecutableFileIsAccepted) {
  CoreFixture core;
  const auto& dir = core.dir.path();
  auto good = script(dir, "paste.sh", "exit 0", 0700);
  auto shared = script(dir, "shared.sh", "exit 0", 0777);
  auto group = script(dir, "group.sh", "exit 0", 0770);
  auto plain = script(dir, "plain.sh", "exit 0", 0600);
  fs::create_directory(dir / "folder");
  fs::create_symlink(good, dir / "link.sh");
  Dispatcher d(core.parts, all_arms());
  struct Case {
    fs::path path;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {good, ""},
      {dir / "link.sh", ""},
      {dir / "missing.sh", "does not exist"},
      {dir / "folder", "is not a regular file"},
      {shared, "can be changed by other users"},
      {group, "can be changed by other users"},
      {plain, "is not executable"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.call("change_external_script_path_setting", ojson::object()).has_value());
    auto a = d.call("change_external_script_path_setting", {{"path", c.path.string()}});
    auto stored = core.store->settings_from_store().external_script_path;
    if (c.error_part.empty()) {
      ASSERT_TRUE(a.has_value()) << c.path << ": " << a.error();
      EXPECT_EQ(stored, fs::canonical(c.path).string());
    } else {
      ASSERT_FALSE(a.has_value()) << c.path;
      EXPECT_NE(a.error().find(c.error_part), std::string::npos) << a.error();
      EXPECT_EQ(stored, std::nullopt) << c.path;
    }
  }
  ASSERT_TRUE(d.call("change_external_script_path_setting", {{"path", good.string()}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().external_script_path, fs::canonical(good).string());
  ASSERT_TRUE(d.call("change_external_script_path_setting", ojson::object()).has_value());
  EXPECT_EQ(core.store->settings_from_store().external_script_path, std::nullopt);
}

TEST(ExternalScript, RunsWithTheTextAsItsOneArgumentAndADeadline) {
  testing::TempDir dir;
  auto out = dir.path() / "got.txt";
  auto echo = script(dir.path(), "echo.sh", "printf '%s|%s' \"$1\" \"$#\" > '" + out.string() + "'", 0700);
  ASSERT_TRUE(run_external_script(echo, "it's $HOME; rm -rf x"));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "it's $HOME; rm -rf x|1");

  // The same text on standard input, whole, also when it is longer than a pipe holds; a
  // script that never reads it still ends normally.
  auto cat = script(dir.path(), "cat.sh", "cat > '" + out.string() + "'", 0700);
  std::string long_text(100000, 'x');
  long_text += "\n\u00e9\U0001F44D";
  ASSERT_TRUE(run_external_script(cat, long_text));
  std::ifstream in2(out, std::ios::binary);
  std::stringstream ss2;
  ss2 << in2.rdbuf();
  EXPECT_EQ(ss2.str(), long_text);
  auto deaf = script(dir.path(), "deaf.sh", "exec 0<&-; exit 0", 0700);
  ASSERT_TRUE(run_external_script(deaf, long_text));

  auto failing = script(dir.path(), "fail.sh", "exit 3", 0700);
  auto r = run_external_script(failing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "External script '" + failing.string() + "' failed with exit code 3");

  auto slow = script(dir.path(), "slow.sh", "exec sleep 30", 0700);
  r = run_external_script(slow, "x", std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "External script '" + slow.string() + "' did not finish within 50 ms");

  r = run_external_script(dir.path() / "none.sh", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().rfind("Failed to execute external script '", 0), 0u);
}

}  // namespace
}  // namespace bf::commands
