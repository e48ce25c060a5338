#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "text/learned_fixes.hpp"

namespace fs = std::filesystem;
using namespace bf::text::vocab;

namespace {

constexpr std::int64_t kNow = 1767225600;

class LearnedFixesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-vocab-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "learned_fixes.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(std::string_view bytes) { ASSERT_TRUE(bf::write_file_atomic(file, bytes)); }
  std::vector<fs::path> listing() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<VocabState> start() { return init(dir, std::nullopt, clock); }

  fs::path dir, file;
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
};

const char* kOneFix = R"({"version": 1, "fixes": [
  {"heard": "clot code", "meant": "Claude Code", "source": "fix_key", "learned_at": 5, "auto": false}]})";

}  // namespace

TEST(LearnedFixValidity, Rules) {
  struct Case { std::string heard, meant; bool valid; };
  const std::vector<Case> cases = {
      {"jay son", "JSON", true},
      {"paris", "Paris", true},  // case alone is a fix
      {"", "x", false},
      {"x", "", false},
      {"same", "same", false},
      {"a\nb", "c", false},
      {"a", "b\nc", false},
      {"one two three four five six", "x", true},
      {"one two three four five six seven", "x", false},
      {std::string(60, 'h'), "m", true},
      {std::string(61, 'h'), "m", false},
      {"h", std::string(120, 'm'), true},
      {"h", std::string(121, 'm'), false},
      // Characters, not bytes: 60 Hebrew letters are 120 bytes.
      {[] { std::string s; for (int i = 0; i < 60; ++i) s += "א"; return s; }(), "m", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_fix(c.heard, c.meant), c.valid) << c.heard << " -> " << c.meant;
}

TEST_F(LearnedFixesFile, MissingFileStartsEmptyAndWritable) {
  auto loaded = load_file(file, *clock);
  EXPECT_TRUE(loaded.fixes.empty());
  EXPECT_TRUE(loaded.writable);
  auto state = start();
  EXPECT_EQ(state->path(), file);
}

TEST_F(LearnedFixesFile, DamagedFilesAreMovedAsideAndAStoreStartsEmpty) {
  const std::vector<std::string> damaged = {
      "",
      "  \n ",
      "{not json",
      R"({"version": 1})",
      R"({"fixes": []})",
      R"([1, []])",
      R"({"version": 1, "fixes": []} trailing)",
      R"({"version": 1, "version": 1, "fixes": []})",
      R"({"version": 1, "fixes": [{"heard": "a", "meant": "b", "source": "typed", "learned_at": 1}]})",
      R"({"version": 1, "fixes": [{"heard": "a", "meant": "b", "source": "edit", "learned_at": 1.5}]})",
      R"({"version": 1, "fixes": [{"heard": "a", "meant": "b", "source": "edit", "learned_at": "1"}]})",
      R"({"version": 1, "fixes": [{"heard": "a", "heard": "c", "meant": "b", "source": "edit", "learned_at": 1}]})",
      R"({"version": -1, "fixes": []})",
      R"({"version": 1, "fixes": [], "retired": [{"heard": "a"}]})",
      // Valid JSON beyond the nesting bound.
      R"({"version": 1, "fixes": [], "extra": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& bytes : damaged) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(bytes);
    bf::log::ScopedCapture logs;
    auto state = start();
    const std::string aside = "learned_fixes.json.unreadable-" + std::to_string(kNow);
    EXPECT_EQ(listing(), std::vector<fs::path>{aside}) << bytes.substr(0, 60);
    EXPECT_EQ(*bf::read_file(dir / aside), bytes);
    EXPECT_TRUE(state->lists().fixes.empty());
    EXPECT_EQ(state->path(), file) << "writable after the move: " << bytes;
    EXPECT_TRUE(logs.contains("is not readable")) << bytes;
    // The empty store saves normally.
    auto learned = learn_fix(*state, "jay son", "JSON", FixSource::manual, false);
    ASSERT_TRUE(learned) << learned.error().full();
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST_F(LearnedFixesFile, TwoQuarantinesInOneSecondKeepBothCopies) {
  write("first");
  start();
  write("second");
  bf::log::ScopedCapture logs;
  start();
  const std::string aside = "learned_fixes.json.unreadable-" + std::to_string(kNow);
  EXPECT_EQ(*bf::read_file(dir / aside), "first");
  EXPECT_EQ(*bf::read_file(dir / (aside + "-2")), "second");
  EXPECT_TRUE(logs.contains("moved to " + (dir / (aside + "-2")).string()));
}

TEST_F(LearnedFixesFile, NotUtf8IsReadOnlyAndLeftInPlace) {
  write("{\"version\": 1, \"fixes\": [], \"x\": \"\xFF\"}");
  bf::log::ScopedCapture logs;
  auto state = start();
  EXPECT_FALSE(state->path());
  EXPECT_EQ(listing(), std::vector<fs::path>{"learned_fixes.json"});
  EXPECT_TRUE(logs.contains("read-only this run"));
}

TEST_F(LearnedFixesFile, NewerVersionIsUsedButNeverWritten) {
  const std::string bytes = R"({"version": 2, "fixes": [
    {"heard": "jay son", "meant": "JSON", "source": "manual", "learned_at": 7, "future": [1]},
    {"heard": "same", "meant": "same", "source": "manual", "learned_at": 7}], "more": {}})";
  write(bytes);
  bf::log::ScopedCapture logs;
  auto state = start();
  EXPECT_TRUE(logs.contains("learned fixes: file version 2 is newer than this build (1); read-only"));
  EXPECT_FALSE(state->path());
  EXPECT_EQ(state->lists().fixes.size(), 1u);
  EXPECT_EQ(state->apply("a jay son file"), "a JSON file");

  // Learning changes memory, is not reported as saved and leaves the file alone.
  auto learned = learn_fix(*state, "clot code", "Claude Code", FixSource::manual, false);
  ASSERT_FALSE(learned);
  EXPECT_EQ(learned.error().code, "read_only");
  EXPECT_EQ(state->apply("clot code"), "Claude Code");
  auto removed = state->update([](VocabState::Lists& l) {
    l.fixes.clear();
    return true;
  });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "read_only");
  EXPECT_EQ(*bf::read_file(file), bytes);
  EXPECT_EQ(listing(), std::vector<fs::path>{"learned_fixes.json"});
}

TEST_F(LearnedFixesFile, NoDataDirectoryNeverSaves) {
  bf::log::ScopedCapture logs;
  auto state = init(bf::fail("HOME is not set"), std::nullopt, clock);
  EXPECT_TRUE(logs.contains("learned fixes: no app data directory (HOME is not set); nothing will be saved"));
  // Start-up goes on with empty lists and says so like any other start.
  bool loaded = false;
  for (const auto& r : logs.records())
    if (r.message == "learned fixes: 0 loaded") loaded = r.level == bf::log::Level::info;
  EXPECT_TRUE(loaded);
  auto learned = learn_fix(*state, "jay son", "JSON", FixSource::manual, false);
  ASSERT_FALSE(learned);
  EXPECT_EQ(learned.error().code, "read_only");
  EXPECT_EQ(state->lists().fixes.size(), 1u);
}

TEST_F(LearnedFixesFile, TolerantReadAndExactRewrite) {
  // Version 0, no retired list, no auto, unknown keys, and invalid fixes that are dropped.
  write(R"({"version": 0, "extra": true, "fixes": [
    {"heard": "clot code", "meant": "Claude Code", "source": "fix_key", "learned_at": 5},
    {"heard": "a\nb", "meant": "c", "source": "edit", "learned_at": 6},
    {"heard": "one two three four five six seven", "meant": "c", "source": "edit", "learned_at": 6}]})");
  auto state = start();
  ASSERT_EQ(state->lists().fixes.size(), 1u);
  EXPECT_FALSE(state->lists().fixes[0].auto_);
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(learn_fix(*state, "jay son", "JSON", FixSource::edit, true));
  EXPECT_EQ(*bf::read_file(file), R"({
  "version": 1,
  "fixes": [
    {
      "heard": "clot code",
      "meant": "Claude Code",
      "source": "fix_key",
      "learned_at": 5,
      "auto": false
    },
    {
      "heard": "jay son",
      "meant": "JSON",
      "source": "edit",
      "learned_at": 1767225610,
      "auto": true
    }
  ]
})");
  EXPECT_FALSE(fs::exists(dir / "learned_fixes.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Retired pairs round-trip and come after the fixes.
  ASSERT_TRUE(learn_fix(*state, "JSON", "jay son", FixSource::manual, false));
  auto reloaded = load_file(file, *clock);
  EXPECT_TRUE(reloaded.writable);
  ASSERT_EQ(reloaded.retired.size(), 1u);
  EXPECT_EQ(reloaded.retired[0], (RetiredFix{"jay son", "JSON"}));
  EXPECT_EQ(reloaded.fixes, state->lists().fixes);
}

TEST_F(LearnedFixesFile, FailedSaveKeepsChangeInMemoryAndFileAsItWas) {
  write(kOneFix);
  auto state = start();
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(dir / "learned_fixes.json.tmp");
  auto learned = learn_fix(*state, "jay son", "JSON", FixSource::manual, false);
  ASSERT_FALSE(learned);
  EXPECT_NE(learned.error().code, "read_only");
  EXPECT_EQ(state->apply("jay son"), "JSON");
  EXPECT_EQ(*bf::read_file(file), kOneFix);
}

TEST_F(LearnedFixesFile, SyncReplacesTheDefaultSave) {
  std::vector<std::size_t> seen;
  auto state = init(dir, dir / "keep", clock,
                    [&](const fs::path& p, const std::optional<fs::path>& keep, auto fixes, auto) {
                      EXPECT_EQ(p, file);
                      EXPECT_EQ(keep, dir / "keep");
                      seen.push_back(fixes.size());
                      return bf::Result<void>{};
                    });
  ASSERT_TRUE(learn_fix(*state, "jay son", "JSON", FixSource::manual, false));
  ASSERT_TRUE(learn_fix(*state, "clot code", "Claude Code", FixSource::manual, false));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(fs::exists(file));
}

TEST(KeepDir, Location) {
  EXPECT_EQ(bf::text::keep::keep_dir(fs::path("/data/Data")), fs::path("/data/Data/Keep"));
  auto keep_env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::optional<std::string>(v ? std::optional<std::string>(v) : std::nullopt);
  };
  auto home = keep_env("HOME"), xdg = keep_env("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(bf::text::keep::keep_dir(std::nullopt), fs::path("/home/someone/.local/share/Brook Fen/Keep"));
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(bf::text::keep::keep_dir(std::nullopt), fs::path("/xdg/data/Brook Fen/Keep"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(bf::text::keep::keep_dir(std::nullopt), fs::path("/home/someone/.local/share/Brook Fen/Keep"));
  for (auto [name, v] : {std::pair{"HOME", home}, std::pair{"XDG_DATA_HOME", xdg}}) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
}
