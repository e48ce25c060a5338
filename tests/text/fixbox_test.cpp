// The fix box on a scripted desktop: selection and last-dictation modes, what is learned,
// typed or put on the clipboard, the focus coming back, and the window's placement.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "fixtures/fixbox_ports.hpp"
#include "text/fixbox.hpp"

namespace fs = std::filesystem;
using namespace bf::text;
using namespace bf::text::fixbox;

namespace {

using bf::Result;

// Time that passes at once: every wait ends at its deadline, so the box's short waits (the
// focus coming back, the pause before typing) cost nothing.
class InstantClock final : public bf::Clock {
 public:
  time_point now() const override { return time_point(duration(elapsed_.load())); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point{std::chrono::seconds{1767225600}};
  }

 protected:
  void wait_step(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
    auto d = deadline.time_since_epoch().count();
    if (d > elapsed_.load()) elapsed_.store(d);
  }

 private:
  std::atomic<std::int64_t> elapsed_{0};
};

using bf::text::fixbox::testing::Desk;
using bf::text::fixbox::testing::FakeFixBoxPorts;

class FixBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-fixbox-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fixes = vocab::init(dir, std::nullopt, clock);
    ports = std::make_shared<FakeFixBoxPorts>(d)->ports(7);
    box = FixBox::create(ports, fixes, events, clock).value();
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  Desk d;
  Ports ports;
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  std::shared_ptr<vocab::VocabState> fixes;
  std::shared_ptr<bf::RecordingEventSink> events = std::make_shared<bf::RecordingEventSink>();
  std::shared_ptr<FixBox> box;
};

TEST_F(FixBoxTest, SelectionIsLearnedTypedBackAndTheAppRefocused) {
  d.selection = std::optional<std::string>(" clot code ");
  box->open_for_selection();
  EXPECT_EQ(box->current(), (FixBoxShow{FixMode::selection, " clot code "}));
  EXPECT_EQ(d.shown_events, std::vector<std::string>{"selection: clot code "});
  d.front = 7;  // the box itself is in front now
  auto learned = box->submit("Claude Code");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].heard, "clot code");
  EXPECT_EQ(learned[0].source, vocab::FixSource::fix_key);
  EXPECT_EQ(d.front, 42);
  EXPECT_EQ(d.typed, std::vector<std::string>{" Claude Code "});  // the spacing around the selection stays
  EXPECT_EQ(events->named("learned-fixes-changed").size(), 1u);
  EXPECT_FALSE(box->current());
  EXPECT_EQ(fixes->apply("ask clot code"), "ask Claude Code");
}

TEST_F(FixBoxTest, LongCorrectionsArePastedAndALostFocusLeavesThemOnTheClipboard) {
  box->open_for_selection();
  std::string long_text(81, 'x');
  box->submit(long_text);
  EXPECT_EQ(d.pasted, std::vector<std::string>{long_text});
  EXPECT_TRUE(d.typed.empty());

  bf::log::ScopedCapture logs;
  d.selection = std::optional<std::string>("jay son");
  box->open_for_selection();
  d.front = 7;
  d.activation_works = false;
  box->submit("JSON");
  EXPECT_EQ(d.clipboard, std::vector<std::string>{"JSON"});
  EXPECT_TRUE(logs.contains("fix: could not return to the app; the correction is on the clipboard"));
}

TEST_F(FixBoxTest, SevenSelectedWordsLearnOnlyTheChangedOnes) {
  d.selection = std::optional<std::string>("we shipped the new clot code build today");
  box->open_for_selection();
  auto learned = box->submit("we shipped the new Claude Code build today");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].heard, "clot code");
}

TEST_F(FixBoxTest, NothingToLearnStillGivesTheFocusBack) {
  box->open_for_selection();
  d.front = 7;
  EXPECT_TRUE(box->submit("  clot code ").empty());
  EXPECT_EQ(d.front, 42);
  EXPECT_TRUE(d.typed.empty());
  EXPECT_EQ(d.window.back(), "hide");
  EXPECT_TRUE(box->submit("again").empty());  // closed: empty, nothing happens
}

TEST_F(FixBoxTest, LastModeCorrectsTheDeliveredTextAndItsHistoryEntry) {
  // A line ending with a line feed counts as no selection.
  d.selection = std::optional<std::string>("the whole line\n");
  d.latest = EntryView{5, "i use clot code", std::string("I use clot code."), std::nullopt};
  box->open_for_selection();
  EXPECT_EQ(box->current(), (FixBoxShow{FixMode::last, "I use clot code."}));
  auto learned = box->submit("I use Claude Code.");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].source, vocab::FixSource::edit);
  EXPECT_EQ(d.remembered, "I use Claude Code.");
  ASSERT_EQ(d.updates.size(), 1u);  // the shown text was the entry's delivered text
  EXPECT_EQ(d.updates[0].post_processed_text, "I use Claude Code.");
  EXPECT_EQ(d.updates[0].transcription_text, "i use clot code");
  EXPECT_TRUE(d.typed.empty());

  // Raw text shown: the transcript itself is corrected.
  d.remembered.reset();
  d.latest = EntryView{6, "send it to jay", std::nullopt, std::nullopt};
  box->open_for_selection();
  box->submit("send it to Jay");
  EXPECT_EQ(d.updates.back().transcription_text, "send it to Jay");

  // A different newest entry is left alone.
  d.remembered = "something else";
  box->open_for_selection();
  box->submit("something other");
  EXPECT_EQ(d.updates.size(), 2u);
}

TEST_F(FixBoxTest, NothingModeAndTheOwnWindowInFront) {
  d.front = 7;
  box->open_for_selection();
  EXPECT_EQ(box->current(), (FixBoxShow{FixMode::nothing, ""}));
  EXPECT_TRUE(box->submit("anything").empty());
  EXPECT_TRUE(d.typed.empty() && d.clipboard.empty() && !d.remembered);
  bf::log::ScopedCapture logs;
  d.front = 42;
  d.selection = bf::fail("copy refused");
  box->open_for_selection();
  EXPECT_TRUE(logs.contains("fix: could not read the selection: copy refused"));
  box->cancel(true);
  EXPECT_FALSE(box->current());
}

TEST_F(FixBoxTest, WindowSitsOnTheMonitorUnderThePointer) {
  d.cursor = std::make_pair(2000, 100);
  d.monitors = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 2880, 1800, 2.0}};
  // Point 2000 lies on the second monitor only in physical pixels: at scale 2 its points are
  // 960..2400 wide, so it is found there.
  auto m = monitor_for_point(*ports.window);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 1920);
  EXPECT_EQ(window_position(*m), (std::pair<std::int32_t, std::int32_t>{(2880 - 880) / 2 + 1920, 1800 - 504 - 300}));
  d.cursor.reset();
  d.main_monitor = Monitor{0, 0, 1920, 1080, 1.0};
  EXPECT_EQ(monitor_for_point(*ports.window)->width, 1920u);
  d.main_monitor.reset();
  d.front = 7;
  box->open_for_selection();
  EXPECT_EQ((std::vector<std::string>{d.window.end() - 3, d.window.end()}),
            (std::vector<std::string>{"center", "show", "focus"}));
}

// The box is not made without its window, its delivery or its history, and says which is
// missing; without a desktop it opens on the last dictation.
TEST_F(FixBoxTest, ARequiredPartLeftOutStopsItsMaking) {
  const std::pair<std::function<void(Ports&)>, std::string> cases[] = {
      {[](Ports& p) { p.window = nullptr; }, "the fix box has no window"},
      {[](Ports& p) { p.delivery = nullptr; }, "the fix box has no delivery"},
      {[](Ports& p) { p.history = nullptr; }, "the fix box has no history"},
  };
  for (const auto& [unset, message] : cases) {
    auto p = ports;
    unset(p);
    auto made = FixBox::create(p, fixes, events, clock);
    ASSERT_FALSE(made) << message;
    EXPECT_EQ(made.error().full(), message);
  }
  auto p = ports;
  p.desktop = nullptr;
  d.remembered = "the last words";
  auto bare = FixBox::create(p, fixes, events, clock).value();
  bare->open_for_selection();
  EXPECT_EQ(d.shown_events.back(), "last:the last words");
}

}  // namespace
