// The coordinator's decisions: debounce, key bounce, the four activation modes, presses
// while processing, failed starts, finish-and-send, auto-stop and cancel, driven message by
// message with the senders' time stamps, and once through its thread on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/road.hpp"
#include "fixtures/dictation_ports.hpp"
#include "audio/visualizer.hpp"

namespace {

using namespace bf::dictation;
using namespace std::chrono_literals;
using A = bf::settings::ShortcutActivation;

// Records what the coordinator asked of the actions; a start "begins recording" unless told not to.
struct Calls {
  std::vector<std::string> log;
  bool recording = false;
  bool start_fails = false;
  std::atomic<int> n{0};
};

// The recorder as the fake actions leave it.
class FakeActivity final : public bf::dictation::RecordingActivity {
 public:
  explicit FakeActivity(const Calls* c) : c_(c) {}
  bool recording(const DictationApp&) const override { return c_->recording; }

 private:
  const Calls* c_;
};

class FakeAction final : public ShortcutAction {
 public:
  explicit FakeAction(Calls* c) : c_(c) {}
  void start(const App&, const std::string& id, const std::string& sc) const override {
    c_->log.push_back("start " + id + " " + sc);
    c_->recording = !c_->start_fails;
    ++c_->n;
  }
  void stop(const App&, const std::string& id, const std::string& sc) const override {
    c_->log.push_back("stop " + id + " " + sc);
    c_->recording = false;
    ++c_->n;
  }
  void stop_and_submit(const App&, const std::string& id, const std::string& sc) const override {
    c_->log.push_back("stop and submit " + id + " " + sc);
    c_->recording = false;
    ++c_->n;
  }

 private:
  Calls* c_;
};

struct Rig {
  Calls calls;
  App app = std::make_shared<DictationApp>();
  std::shared_ptr<bf::dictation::testing::FakePorts> ports = std::make_shared<bf::dictation::testing::FakePorts>();
  std::vector<std::string> overlay;
  std::unique_ptr<Coordinator> c;
  bf::Clock::time_point t0{};

  Rig() {
    ports->note = [this](std::string what) {
      if (what.starts_with("event ")) overlay.push_back(what.substr(6));
    };
    ports->install(*app);
    auto action = std::make_shared<FakeAction>(&calls);
    c = std::make_unique<Coordinator>(
        app,
        [action](std::string_view id) -> std::shared_ptr<const ShortcutAction> {
          if (id == "unknown") return nullptr;
          return action;
        },
        std::make_shared<FakeActivity>(&calls));
  }
  bf::Clock::time_point at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
  void key(const std::string& id, bool pressed, int ms, A mode, int threshold_ms = 300, bool external = false) {
    Input in;
    in.binding_id = id;
    in.shortcut = "key";
    in.pressed = pressed;
    in.activation = mode;
    in.tap_threshold = std::chrono::milliseconds(threshold_ms);
    in.external = external;
    in.at = at(ms);
    c->handle(in, at(ms));
  }
  void tick(int ms) { c->handle_timeouts(at(ms)); }
  std::string stage() const { return debug_form(c->state().stage); }
};

TEST(Coordinator, DebounceDropsKeyPressesUnder30msButNeverOutsideInputs) {
  Rig r;
  r.key("transcribe", true, 0, A::toggle);
  r.key("transcribe", true, 20, A::toggle);  // debounced: still recording
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");
  r.key("transcribe", true, 50, A::toggle);  // 30 ms after the last accepted press
  EXPECT_EQ(r.calls.log, (std::vector<std::string>{"start transcribe key", "stop transcribe key"}));

  Rig e;
  e.key("transcribe", true, 0, A::toggle, 0, true);
  e.key("transcribe", true, 5, A::toggle, 0, true);
  EXPECT_EQ(e.calls.log.size(), 2u);
  EXPECT_EQ(e.stage(), "Processing");
}

TEST(Coordinator, PushToTalkSwallowsABounceAndStopsFiftyMsAfterARealRelease) {
  Rig r;
  bf::log::ScopedCapture logs;
  r.key("transcribe", true, 0, A::push_to_talk);
  r.key("transcribe", false, 100, A::push_to_talk);
  r.key("transcribe", true, 130, A::push_to_talk);  // bounce: the release is dropped
  r.tick(200);
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");
  EXPECT_FALSE(r.c->next_deadline());
  r.key("transcribe", false, 300, A::push_to_talk);
  ASSERT_EQ(r.c->next_deadline(), r.at(350));
  r.tick(349);
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");
  r.tick(350);
  EXPECT_EQ(r.stage(), "Processing");
  EXPECT_EQ(r.calls.log.back(), "stop transcribe key");
  // A held key's repeats while recording are ignored.
  Rig h;
  h.key("transcribe", true, 0, A::push_to_talk);
  h.key("transcribe", true, 100, A::push_to_talk);
  EXPECT_EQ(h.calls.log.size(), 1u);
}

TEST(Coordinator, HoldOrToggleLocksOnATapAndStopsOnALongHold) {
  Rig tap;
  tap.key("transcribe", true, 0, A::hold_or_toggle);
  tap.key("transcribe", false, 200, A::hold_or_toggle);
  tap.tick(250);
  EXPECT_EQ(tap.stage(), "Recording(\"transcribe\")");
  EXPECT_TRUE(tap.c->state().locked);
  EXPECT_TRUE(tap.overlay.empty());  // a tap lock sends no event
  tap.key("transcribe", true, 600, A::hold_or_toggle);
  EXPECT_EQ(tap.stage(), "Processing");

  Rig hold;
  hold.key("transcribe", true, 0, A::hold_or_toggle);
  hold.key("transcribe", false, 400, A::hold_or_toggle);
  hold.tick(450);
  EXPECT_EQ(hold.stage(), "Processing");
}

TEST(Coordinator, HoldOrDoubleTapLocksOnASecondPressOrStopsWhenTheWindowCloses) {
  Rig two;
  two.key("transcribe", true, 0, A::hold_or_double_tap);
  two.key("transcribe", false, 100, A::hold_or_double_tap);
  two.tick(150);
  ASSERT_EQ(two.c->next_deadline(), two.at(500));
  two.key("transcribe", true, 400, A::hold_or_double_tap);
  EXPECT_EQ(two.overlay, (std::vector<std::string>{"recording-locked"}));
  EXPECT_EQ(two.stage(), "Recording(\"transcribe\")");
  two.key("transcribe", false, 450, A::hold_or_double_tap);  // locked: the release means nothing
  two.tick(600);
  EXPECT_EQ(two.stage(), "Recording(\"transcribe\")");
  two.key("transcribe", true, 900, A::hold_or_double_tap);
  EXPECT_EQ(two.stage(), "Processing");

  Rig one;
  one.key("transcribe", true, 0, A::hold_or_double_tap);
  one.key("transcribe", false, 100, A::hold_or_double_tap);
  one.tick(150);
  one.tick(499);
  EXPECT_EQ(one.stage(), "Recording(\"transcribe\")");
  one.tick(500);
  EXPECT_EQ(one.stage(), "Processing");
  // The late press is remembered, and as a quick tap in this mode forgotten again.
  one.key("transcribe", true, 600, A::hold_or_double_tap);
  ASSERT_TRUE(one.c->state().remembered_press);
  one.key("transcribe", false, 650, A::hold_or_double_tap);
  one.tick(700);
  EXPECT_FALSE(one.c->state().remembered_press);
}

TEST(Coordinator, PressesWhileProcessingAreRememberedOnceAndStartLockedWhenItDrains) {
  Rig r;
  bf::log::ScopedCapture logs;
  r.key("transcribe", true, 0, A::toggle);
  r.key("transcribe", true, 100, A::toggle);
  ASSERT_EQ(r.stage(), "Processing");
  r.key("transcribe", true, 200, A::toggle);  // remembered
  r.key("transcribe", true, 300, A::toggle);  // forgotten
  EXPECT_FALSE(r.c->state().remembered_press);
  r.key("transcribe", true, 400, A::toggle);  // remembered again
  r.key("transcribe_alt", true, 500, A::toggle);
  EXPECT_TRUE(logs.contains("Ignoring input for 'transcribe_alt': 'transcribe' is already pending"));
  r.overlay.clear();
  r.c->handle(ProcessingFinished{}, r.at(600));
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");
  EXPECT_EQ(r.c->state().recording_started, r.at(400));  // judged from the moment it went down
  EXPECT_TRUE(r.c->state().locked);
  EXPECT_EQ(r.overlay, (std::vector<std::string>{"recording-locked"}));
  EXPECT_EQ(r.calls.log.back(), "start transcribe key");
}

TEST(Coordinator, AHoldPressWhileBusyIsForgottenWhenHeldAndLockedWhenTapped) {
  Rig held;
  held.key("transcribe", true, 0, A::toggle);
  held.key("transcribe", true, 100, A::toggle);
  held.key("transcribe", true, 200, A::hold_or_toggle);
  held.key("transcribe", false, 600, A::hold_or_toggle);
  held.tick(650);
  EXPECT_FALSE(held.c->state().remembered_press);

  Rig tapped;
  tapped.key("transcribe", true, 0, A::toggle);
  tapped.key("transcribe", true, 100, A::toggle);
  tapped.key("transcribe", true, 200, A::hold_or_toggle);
  tapped.key("transcribe", false, 300, A::hold_or_toggle);
  tapped.tick(350);
  ASSERT_TRUE(tapped.c->state().remembered_press);
  EXPECT_TRUE(tapped.c->state().remembered_press->locked);
}

TEST(Coordinator, AStartThatBeganNoRecordingReturnsToIdleAndTheNextPressStartsAgain) {
  Rig r;
  bf::log::ScopedCapture logs;
  r.calls.start_fails = true;
  r.key("transcribe", true, 0, A::toggle);
  EXPECT_EQ(r.stage(), "Idle");
  EXPECT_TRUE(logs.contains("Start for 'transcribe' did not begin recording; staying idle"));
  r.calls.start_fails = false;
  r.key("transcribe", true, 100, A::toggle);
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");
  // A binding without an action goes back to idle as well.
  Rig u;
  u.key("unknown", true, 0, A::toggle);
  EXPECT_EQ(u.stage(), "Idle");
}

TEST(Coordinator, StrayMessagesAreIgnoredAndFinishAndSendStopsWithTheSubmitFlag) {
  Rig r;
  bf::log::ScopedCapture logs;
  r.c->handle(ProcessingFinished{}, r.at(0));
  EXPECT_TRUE(logs.contains("Ignoring processing-finished while stage is Idle"));
  r.c->handle(FinishAndSend{}, r.at(0));
  r.c->handle(AutoStop{5}, r.at(0));
  EXPECT_TRUE(r.calls.log.empty());

  r.key("transcribe", true, 10, A::push_to_talk);
  r.c->handle(FinishAndSend{}, r.at(20));
  EXPECT_EQ(r.calls.log.back(), "stop and submit transcribe transcribe_submit");

  Rig a;
  a.key("transcribe_alt", true, 0, A::hold_or_toggle);
  a.c->handle(AutoStop{5}, a.at(9000));
  EXPECT_EQ(a.calls.log.back(), "stop transcribe_alt auto_stop");
}

TEST(Coordinator, CancelEndsARecordingButLeavesProcessingToItsTask) {
  Rig r;
  r.key("transcribe", true, 0, A::hold_or_double_tap);
  r.key("transcribe", false, 100, A::hold_or_double_tap);
  r.c->handle(Cancel{true}, r.at(120));
  EXPECT_EQ(r.stage(), "Idle");
  EXPECT_FALSE(r.c->next_deadline());
  r.key("transcribe", true, 300, A::toggle);
  EXPECT_EQ(r.stage(), "Recording(\"transcribe\")");

  Rig p;
  p.key("transcribe", true, 0, A::toggle);
  p.key("transcribe", true, 100, A::toggle);
  p.key("transcribe", true, 200, A::toggle);
  p.c->handle(Cancel{false}, p.at(250));
  EXPECT_EQ(p.stage(), "Processing");
  EXPECT_FALSE(p.c->state().remembered_press);
  p.c->handle(ProcessingFinished{}, p.at(300));
  EXPECT_EQ(p.stage(), "Idle");
}

TEST(Coordinator, ItsThreadWaitsForTheBounceDeadlineOnTheClock) {
  auto clock = std::make_shared<bf::ManualClock>();
  Calls calls;
  auto app = std::make_shared<DictationApp>();
  app->clock = clock;
  auto action = std::make_shared<FakeAction>(&calls);
  auto rx = open_transcription_coordinator(app);
  auto coordinator = app->coordinator;
  Coordinator c(app, [action](std::string_view) { return action; }, std::make_shared<FakeActivity>(&calls));
  std::thread t([&] { c.run(std::move(rx)); });
  coordinator->send_input("transcribe", "ctrl", true, A::push_to_talk, 0ms, false);
  coordinator->send_input("transcribe", "ctrl", false, A::push_to_talk, 0ms, false);
  auto stopped = [&] { return calls.n.load() == 2; };
  for (int i = 0; i < 200 && !stopped(); ++i) {
    clock->advance(5ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(stopped());
  // The thread ends once the app and the last sender are gone.
  coordinator.reset();
  app.reset();
  t.join();
  EXPECT_EQ(calls.log, (std::vector<std::string>{"start transcribe ctrl", "stop transcribe ctrl"}));
}

// The road's entrance starts the coordinator before the app is wired: its channel takes
// inputs at once, the first is handled only once the gate opens (and then sees the app as the
// wiring left it), and behind an abandoned gate none is handled and the thread lets go.
TEST(Coordinator, TheRoadsEntranceHandlesNothingBeforeItsGateOpens) {
  struct Seen {
    std::atomic<int> starts{0};
    std::atomic<bool> wired_at_start{false};
    std::atomic<bool> wired{false};
  };
  class Probe final : public ShortcutAction {
   public:
    explicit Probe(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
    void start(const App&, const std::string&, const std::string&) const override {
      s_->wired_at_start = s_->wired.load();
      ++s_->starts;
    }
    void stop(const App&, const std::string&, const std::string&) const override {}

   private:
    std::shared_ptr<Seen> s_;
  };
  auto wait_for = [](const std::function<bool()>& done) {
    auto clock = bf::Clock::system();
    const auto deadline = clock->now() + 30s;
    while (!done() && clock->now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "opened" : "abandoned");
    auto seen = std::make_shared<Seen>();
    auto app = std::make_shared<DictationApp>();
    app->clock = std::make_shared<bf::ManualClock>();
    auto gate = std::make_shared<StartGate>();
    auto probe = std::make_shared<Probe>(seen);
    std::weak_ptr<Probe> held = probe;
    DictationRoad::open_coordinator(app, [probe](std::string_view) { return probe; }, gate);
    probe.reset();
    ASSERT_TRUE(app->coordinator);
    app->coordinator->send_input("transcribe", "k", true, A::toggle, 0ms, true);
    seen->wired = true;
    if (opens) {
      gate->open();
      EXPECT_TRUE(wait_for([&] { return seen->starts.load() == 1; }));
      EXPECT_TRUE(seen->wired_at_start.load());
    } else {
      gate->abandon();
      // The thread ends without a look at its channel, and lets the action go with it.
      EXPECT_TRUE(wait_for([&] { return held.expired(); }));
      EXPECT_EQ(seen->starts.load(), 0);
    }
  }
}

}  // namespace

namespace {

// The coordinator is not made without its view of the recorder, and the app's view reads an
// app without a recorder as not recording (a start there stays idle).
TEST(Coordinator, ReadsTheRecorderItIsGivenAndIsNotMadeWithoutOne) {
  auto app = std::make_shared<DictationApp>();
  EXPECT_THROW(Coordinator(app, nullptr, nullptr), std::invalid_argument);
  EXPECT_FALSE(bf::dictation::RecorderActivity().recording(*app));
}

}  // namespace
