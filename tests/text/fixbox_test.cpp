// The fix box on a scripted desktop: selection and last-dictation modes, what is learned,
// typed or put on the clipboard, the focus coming back, and the window's placement.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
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

struct Desk {
  std::optional<std::int32_t> front = 42;
  bool activation_works = true;
  Result<std::optional<std::string>> selection = std::optional<std::string>("clot code");
  std::vector<std::string> typed, pasted, clipboard, shown_events, window;
  std::optional<std::string> remembered;
  std::optional<EntryView> latest;
  std::vector<EntryView> updates;
};

class FixBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-fixbox-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fixes = vocab::init(dir, std::nullopt, clock);
    Ports p;
    p.own_pid = 7;
    p.frontmost_pid = [this] { return d.front; };
    p.capture_selection = [this] { return d.selection; };
    p.activate = [this](std::int32_t pid) {
      if (d.activation_works) d.front = pid;
    };
    p.write_clipboard = [this](const std::string& t) -> Result<void> {
      d.clipboard.push_back(t);
      return {};
    };
    p.run_on_main = [](std::function<void()> f) {
      f();
      return true;
    };
    p.window_exists = [] { return true; };
    p.move_window = [this](std::int32_t x, std::int32_t y, double) { d.window.push_back(fmt::format("move {} {}", x, y)); };
    p.center_window = [this] { d.window.push_back("center"); };
    p.show_window = [this] { d.window.push_back("show"); };
    p.focus_window = [this] { d.window.push_back("focus"); };
    p.hide_window = [this] { d.window.push_back("hide"); };
    p.emit_show = [this](const FixBoxShow& s) { d.shown_events.push_back(std::string(wire_name(s.mode)) + ":" + s.text); };
    p.type_text = [this](const std::string& t) -> Result<void> {
      d.typed.push_back(t);
      return {};
    };
    p.paste_text = [this](const std::string& t) -> Result<void> {
      d.pasted.push_back(t);
      return {};
    };
    p.remembered_transcript = [this] { return d.remembered; };
    p.set_last_transcript = [this](std::string t) { d.remembered = std::move(t); };
    p.latest_entry = [this]() -> Result<std::optional<EntryView>> { return d.latest; };
    p.update_entry = [this](const EntryView& e) -> Result<void> {
      d.updates.push_back(e);
      d.latest = e;
      return {};
    };
    ports = p;
    box = std::make_unique<FixBox>(ports, fixes, events, clock);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  Desk d;
  Ports ports;
  std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
  std::shared_ptr<vocab::VocabState> fixes;
  std::shared_ptr<bf::RecordingEventSink> events = std::make_shared<bf::RecordingEventSink>();
  std::unique_ptr<FixBox> box;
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
  ports.cursor_position = [] { return std::optional<std::pair<std::int32_t, std::int32_t>>({2000, 100}); };
  ports.monitors = [] {
    return std::vector<Monitor>{{0, 0, 1920, 1080, 1.0}, {1920, 0, 2880, 1800, 2.0}};
  };
  // Point 2000 lies on the second monitor only in physical pixels: at scale 2 its points are
  // 960..2400 wide, so it is found there.
  auto m = monitor_for_point(ports);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 1920);
  EXPECT_EQ(window_position(*m), (std::pair<std::int32_t, std::int32_t>{(2880 - 880) / 2 + 1920, 1800 - 504 - 300}));
  ports.cursor_position = [] { return std::optional<std::pair<std::int32_t, std::int32_t>>(); };
  ports.main_monitor = [] { return std::optional<Monitor>(Monitor{0, 0, 1920, 1080, 1.0}); };
  EXPECT_EQ(monitor_for_point(ports)->width, 1920u);
  ports.main_monitor = nullptr;
  FixBox centred(ports, fixes, events, clock);
  d.front = 7;
  centred.open_for_selection();
  EXPECT_EQ((std::vector<std::string>{d.window.end() - 3, d.window.end()}),
            (std::vector<std::string>{"center", "show", "focus"}));
}

}  // namespace
