// The recording overlay's show and hide on the virtual shell, with time on a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "ui/overlay.hpp"
#include "ui/overlay_placement.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::ui;
using bf::platform::shell::LogicalPosition;
using bf::platform::shell::LogicalSize;
using bf::platform::shell::VirtualShell;

// Waits (without a time assertion) until a background timer has done its part.
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return done();
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-overlay-show-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    store = std::make_shared<bf::settings::SettingsStore>(dir);
    ASSERT_TRUE(store->update_settings([](auto& s) { s.overlay_position = bf::settings::OverlayPosition::mouse; }));
    shell = std::make_shared<VirtualShell>();
    shell->set_pointer(LogicalPosition{500, 500});
    clock = std::make_shared<bf::ManualClock>();
    placer = std::make_shared<OverlayPlacer>(shell, clock);
    overlay = std::make_shared<RecordingOverlay>(shell, store, placer, clock);
    overlay->create_panel();
    ASSERT_TRUE(shell->has_window(kOverlayLabel));
  }
  void TearDown() override {
    // Lets every timer of the test run out before the objects go.
    clock->advance(std::chrono::seconds(30));
    fs::remove_all(dir);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (auto& e : shell->emitted()) out.emplace_back(e.name, e.payload);
    return out;
  }
  VirtualShell::WindowRecord win() const { return *shell->window(kOverlayLabel); }

  fs::path dir;
  std::shared_ptr<bf::settings::SettingsStore> store;
  std::shared_ptr<VirtualShell> shell;
  std::shared_ptr<bf::ManualClock> clock;
  std::shared_ptr<OverlayPlacer> placer;
  std::shared_ptr<RecordingOverlay> overlay;
};

TEST_F(OverlayTest, PanelIsMadeHiddenNonActivatingAtItsSettingsPlace) {
  auto w = win();
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.spec.focusable);
  EXPECT_FALSE(w.spec.decorations);
  EXPECT_TRUE(w.spec.transparent);
  EXPECT_EQ(w.spec.page, "src/overlay/index.html");
  ASSERT_TRUE(w.panel);
  EXPECT_TRUE(w.panel->non_activating);
  EXPECT_EQ(w.panel->level, bf::platform::shell::WindowLevel::status);
  // The policy is Prohibited while the panel is made, then back to what it was.
  EXPECT_EQ(shell->policy_history(),
            (std::vector<bf::platform::shell::ActivationPolicy>{bf::platform::shell::ActivationPolicy::prohibited,
                                                               bf::platform::shell::ActivationPolicy::regular}));
}

TEST_F(OverlayTest, SizeBySideEventsAndOneAnchorPerCycle) {
  struct Case {
    std::string state;
    LogicalSize size;
  };
  const std::vector<Case> cases = {{"recording", {256, 46}},    {"transcribing", {256, 46}}, {"processing", {256, 46}},
                                   {"streaming", {400, 120}}, {"copied", {400, 120}},      {"paste-missed", {400, 120}},
                                   {"error", {400, 120}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    shell->clear_emitted();
    overlay->show(c.state);
    EXPECT_EQ(win().size, c.size);
    EXPECT_TRUE(win().visible);
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, nlohmann::ordered_json>>{{"overlay-side", "top"},
                                                                                       {"show-overlay", c.state}}));
  }
  overlay->hide();
  // "recording" then "transcribing" keep the place even though the pointer moved.
  overlay->show("recording");
  auto first = win().position;
  shell->set_pointer(LogicalPosition{900, 300});
  overlay->show("transcribing");
  EXPECT_EQ(win().position, first);
}

TEST_F(OverlayTest, HideAnnouncesAtOnceAndHidesLaterUnlessShownAgain) {
  overlay->show("recording");
  shell->clear_emitted();
  overlay->hide();
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, nlohmann::ordered_json>>{{"hide-overlay", nullptr}}));
  EXPECT_TRUE(win().visible);
  EXPECT_FALSE(overlay->state());
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return !win().visible; }));

  // A show within the 300 ms cancels the pending hide.
  overlay->show("recording");
  bf::log::ScopedCapture logs;
  overlay->hide();
  overlay->show("recording");
  int hides = win().hide_count;
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return logs.contains("Skipping stale overlay hide: a newer session is showing the overlay"); }));
  EXPECT_TRUE(win().visible);
  EXPECT_EQ(win().hide_count, hides);
}

TEST_F(OverlayTest, PasteMissedNotice) {
  // Busy with a dictation: no notice.
  overlay->show("processing");
  {
    bf::log::ScopedCapture logs;
    overlay->show_paste_missed_notice();
    EXPECT_TRUE(logs.contains("paste missed while the overlay is busy; notice skipped, transcript on the clipboard"));
    EXPECT_EQ(overlay->state(), "processing");
  }
  overlay->hide();
  clock->advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(eventually([&] { return !win().visible; }));

  // On a hidden overlay: the large panel for 7 s, then hidden.
  overlay->show_paste_missed_notice();
  EXPECT_EQ(win().size, (LogicalSize{400, 120}));
  EXPECT_EQ(overlay->state(), "paste-missed");
  clock->advance(std::chrono::seconds(7));
  ASSERT_TRUE(eventually([&] { return !overlay->state(); }));
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return !win().visible; }));

  // A dictation that starts within the 7 s is not hidden by the notice's timer.
  overlay->show_paste_missed_notice();
  overlay->show("recording");
  clock->advance(std::chrono::seconds(8));
  clock->advance(std::chrono::milliseconds(300));
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(overlay->state(), "recording");
  EXPECT_TRUE(win().visible);
}

// The failed dictation's own state gives way to the error notice, which hides itself after 7 s
// unless the next dictation took the overlay.
TEST_F(OverlayTest, ErrorNoticeReplacesTheFailedStateAndHidesLater) {
  overlay->show("transcribing");
  overlay->show_error_notice();
  EXPECT_EQ(overlay->state(), "error");
  EXPECT_EQ(win().size, (LogicalSize{400, 120}));
  clock->advance(std::chrono::seconds(7));
  ASSERT_TRUE(eventually([&] { return !overlay->state(); }));
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return !win().visible; }));

  overlay->show_error_notice();
  overlay->show("recording");
  EXPECT_EQ(win().size, (LogicalSize{256, 46}));
  clock->advance(std::chrono::seconds(8));
  clock->advance(std::chrono::milliseconds(300));
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(overlay->state(), "recording");
  EXPECT_TRUE(win().visible);
}

TEST_F(OverlayTest, WithoutAPanelShowDoesNothingAndHideStillEndsTheCycle) {
  auto bare = std::make_shared<VirtualShell>();
  bare->set_pointer(LogicalPosition{500, 500});
  auto bare_placer = std::make_shared<OverlayPlacer>(bare, clock);
  RecordingOverlay none(bare, store, bare_placer, clock);
  none.show("recording");
  EXPECT_FALSE(none.state());
  EXPECT_TRUE(bare->emitted().empty());
  ASSERT_TRUE(bare_placer->anchor_for_text_target(bf::settings::OverlayPosition::mouse, true, false));
  none.hide();
  EXPECT_FALSE(bare_placer->current_anchor());
  EXPECT_TRUE(bare_placer->last_anchor());
  EXPECT_TRUE(bare->emitted().empty());
}

TEST_F(OverlayTest, ASettingChangeMovesThePanelThroughTheShellHost) {
  ShellOverlayPlacementHost host(shell, placer, store);
  bf::RecordingEventSink sink;
  OverlaySessionSlot slot;
  ASSERT_TRUE(store->update_settings([](auto& s) { s.overlay_position = bf::settings::OverlayPosition::top; }));
  reapply_overlay_placement(host, *store, sink, slot);
  EXPECT_EQ(win().position, (LogicalPosition{(1920 - 256) / 2.0, 46}));
  EXPECT_TRUE(sink.named("overlay-side").empty());  // hidden: the page is not told
  slot.set("dictation-1");
  ASSERT_TRUE(store->update_settings([](auto& s) { s.overlay_position = bf::settings::OverlayPosition::bottom; }));
  reapply_overlay_placement(host, *store, sink, slot);
  EXPECT_EQ(win().position, (LogicalPosition{(1920 - 256) / 2.0, 1040 - 46 - 15}));
  ASSERT_EQ(sink.named("overlay-side").size(), 1u);
  EXPECT_EQ(sink.named("overlay-side")[0].payload, "bottom");
}

}  // namespace
