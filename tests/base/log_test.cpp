#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"

#include <algorithm>

using bf::log::Filter;
using bf::log::Level;

TEST(LogFilter, DefaultsAndInvalidValuesGiveInfoForAll) {
  for (const char* v : {static_cast<const char*>(nullptr), "", "   ", "a/b/c", "x=loud", "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80"}) {
    Filter f = Filter::from_env(v);
    EXPECT_TRUE(f.admits("brook_fen_lib::tray", Level::info)) << (v ? v : "null");
    EXPECT_FALSE(f.admits("brook_fen_lib::tray", Level::debug)) << (v ? v : "null");
  }
}

TEST(LogFilter, LongestPrefixDecidesAndUnmatchedTargetsAreDropped) {
  Filter only = Filter::from_env("brook_fen_lib::tray=trace");
  EXPECT_TRUE(only.admits("brook_fen_lib::tray", Level::trace));
  EXPECT_FALSE(only.admits("brook_fen_lib::cli", Level::error));

  Filter mixed = Filter::from_env("warn,brook_fen_lib::cli=TRACE,brook_fen_lib::cli::x=off");
  EXPECT_TRUE(mixed.admits("brook_fen_lib::cli", Level::trace));
  EXPECT_FALSE(mixed.admits("brook_fen_lib::cli::x", Level::error));
  EXPECT_TRUE(mixed.admits("brook_fen_lib::audio", Level::warn));
  EXPECT_FALSE(mixed.admits("brook_fen_lib::audio", Level::info));

  // A bare target means trace for it; a pattern after one "/" is accepted and not applied.
  Filter bare = Filter::from_env("brook_fen_lib::cli/abc");
  EXPECT_TRUE(bare.admits("brook_fen_lib::cli::parse", Level::trace));
  EXPECT_FALSE(bare.admits("other", Level::error));

  // No directive at all: error for every target.
  Filter none = Filter::from_env(",");
  EXPECT_TRUE(none.admits("x", Level::error));
  EXPECT_FALSE(none.admits("x", Level::warn));
}

TEST(LogFormat, LineCarriesUtcStampTargetAndLevel) {
  // 2026-01-31 14:05:09 UTC
  EXPECT_EQ(bf::log::format_line(1769868309, "brook_fen_lib::tray", Level::info, "hello"),
            "[2026-01-31][14:05:09][brook_fen_lib::tray][INFO] hello");
}

TEST(LogFile, RollsOverAtTheLimitKeepingOneFile) {
  auto dir = std::filesystem::temp_directory_path() / ("bf-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  bf::log::LOG_LEVEL_FILTER = 3;
  bf::log::open_file(dir, 200);
  for (int i = 0; i < 10; ++i) bf::log::info("brook_fen_lib::t", "line number {}", i);
  bf::log::close_file();
  auto size = std::filesystem::file_size(dir / "brook-fen.log");
  EXPECT_LE(size, 200u);
  EXPECT_GT(size, 0u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) { (void)e; ++files; }
  EXPECT_EQ(files, 1);
  std::filesystem::remove_all(dir);
}

TEST(LogCapture, SeesMaskedMessages) {
  bf::log::ScopedCapture cap;
  bf::log::set_message_mask([](std::string s) {
    auto p = s.find("secret");
    if (p != std::string::npos) s.replace(p, 6, "******");
    return s;
  });
  bf::log::trace("brook_fen_lib::x", "the secret word");
  bf::log::set_message_mask(nullptr);
  EXPECT_TRUE(cap.contains("the ****** word"));
  EXPECT_FALSE(cap.contains("secret"));
}

TEST(LogFile, OutsideTextCannotForgeLinesOrWipeTheLog) {
  auto dir = std::filesystem::temp_directory_path() / ("bf-log-forge-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  bf::log::LOG_LEVEL_FILTER = 3;
  bf::log::open_file(dir, 20000);
  bf::log::warn("brook_fen_lib::single_instance", "refused a launch hand-over from uid 1001");
  const std::string word = "--x\n[2026-01-01][00:00:00][brook_fen_lib::t][ERROR] forged\r\t\x01\xff" +
                           std::string(1 << 20, 'a');
  bf::log::info("brook_fen_lib::t", "second launch: {}", word);
  bf::log::close_file();
  const std::string file = bf::read_file(dir / "brook-fen.log").value();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file.substr(0, 300);
  EXPECT_NE(file.find("refused a launch hand-over from uid 1001\n"), std::string::npos);
  EXPECT_NE(file.find("second launch: --x\\n[2026-01-01][00:00:00][brook_fen_lib::t][ERROR] forged\\r\\t\\x01\xEF\xBF\xBD"
                      "aaaa"),
            std::string::npos);
  EXPECT_NE(file.find("aaa... ("), std::string::npos) << file.substr(file.size() - 100);
  EXPECT_NE(file.find(" more bytes)\n"), std::string::npos);
  EXPECT_LT(file.size(), bf::log::kMaxMessageBytes + 400);
  std::filesystem::remove_all(dir);
}

TEST(LogLine, ValuesAreEscapedAndCut) {
  struct Row {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Row rows[] = {
      {"plain", 10, "plain"},
      {"a\nb", 10, "a\\nb"},
      {"\x7f\x1b[2J", 20, "\\x7f\\x1b[2J"},
      {"bad \xc3\x28 byte", 40, "bad \xEF\xBF\xBD( byte"},
      {"abcdefghij", 4, "abcd... (6 more bytes)"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9... (2 more bytes)"},
  };
  for (const Row& r : rows) EXPECT_EQ(bf::log::one_line(r.in, r.max), r.out) << r.in;
}
