// The main window's state file: a burst of resizes written once after a quiet while, at
// once on flush, and the tray notice taken once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/window_memory.hpp"
#include "base/files.hpp"

namespace {

namespace fs = std::filesystem;
using bf::app::MainWindowMemory;
using bf::platform::shell::LogicalSize;

class WindowMemoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-window-memory-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "window-state.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Waits (in real time, for the writer thread) until the file says `expected`.
  bool file_says(const nlohmann::json& expected) {
    for (int i = 0; i < 6000; ++i) {
      if (auto j = bf::read_json_file(file); j && *j == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  fs::path dir, file;
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
};

TEST_F(WindowMemoryTest, ABurstOfResizesIsWrittenOnceItSettles) {
  MainWindowMemory memory(file, clock);
  memory.on_resized({1000, 700}, false);
  ASSERT_TRUE(clock->advance_when_waiting(MainWindowMemory::kWriteDelay / 2));
  memory.on_resized({1010, 710}, false);
  // The second resize moved the write out: half the delay after it nothing is written yet.
  ASSERT_TRUE(clock->advance_when_waiting(MainWindowMemory::kWriteDelay / 2));
  ASSERT_TRUE(clock->advance_when_waiting(std::chrono::milliseconds(1)));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(clock->advance_when_waiting(MainWindowMemory::kWriteDelay));
  EXPECT_TRUE(file_says({{"width", 1010}, {"height", 710}, {"maximized", false}, {"tray_notice_shown", false}}));
  // Maximised sizes are not the normal size.
  memory.on_maximized(true);
  memory.on_resized({1920, 1040}, true);
  ASSERT_TRUE(clock->advance_when_waiting(MainWindowMemory::kWriteDelay));
  EXPECT_TRUE(file_says({{"width", 1010}, {"height", 710}, {"maximized", true}, {"tray_notice_shown", false}}));
}

TEST_F(WindowMemoryTest, FlushWritesWhatIsPendingAtOnceAndTheNoticeIsTakenOnce) {
  {
    MainWindowMemory memory(file, clock);
    memory.on_resized({900, 600}, false);
    memory.flush();
    auto j = bf::read_json_file(file);
    ASSERT_TRUE(j) << j.error().full();
    EXPECT_EQ((*j)["width"], 900);
    EXPECT_TRUE(memory.take_tray_notice());
    EXPECT_FALSE(memory.take_tray_notice());
  }
  MainWindowMemory again(file, clock);
  EXPECT_FALSE(again.take_tray_notice());
  EXPECT_EQ(again.state().size, (LogicalSize{900, 600}));
}

}  // namespace
