// The meeting controller started, used and ended many times: the threads it starts for a
// recording, the pipeline, the pill, the suggestion watcher and the launch's recovery are all
// gone afterwards, whether it is shut down or its last handle is dropped.
#include "thread_count.hpp"
#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "scribe/meeting/fixture.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/recovery.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/meeting/suggestion.hpp"

namespace {

using bf::lifecycle::kCycles;
using bf::lifecycle::settled_thread_count;
using bf::lifecycle::thread_count;

using namespace std::chrono_literals;
using namespace bf::scribe;




// One controller's life on the manual clock, which never moves: every thread it started is
// asleep when it ends, so only the controller's end can wake them.
void run_meeting_controller(bool explicit_shutdown) {
  bf::scribe::testing::MeetingFixture f([](MeetingHost& h) {
    h.start_threads = true;
    bf::transcription::language_packs::PackCandidate p;
    p.id = "whisper-test";
    p.accuracy = 0.9f;
    p.downloaded = true;
    h.packs = std::make_shared<bf::scribe::testing::FakeMeetingPacks>(
        std::vector<bf::transcription::language_packs::PackCandidate>{p});
    h.models = std::make_shared<bf::scribe::testing::FakeMeetingModels>();
    h.microphone = std::make_shared<bf::scribe::testing::FakeMicrophoneProbe>();
    // As the app wires it: the pipeline on a thread the controller owns.
    h.pipeline = std::make_shared<OwnedPipelineStarter>();
  });
  f.set([](bf::settings::AppSettings& s) {
    s.scribe_enabled = true;
    s.scribe_suggest_on_meeting = true;
    s.scribe_pill_mode = bf::settings::ScribePillMode::where_i_leave_it;
  });
  std::weak_ptr<ScribeController> weak = f.c;
  ASSERT_TRUE(f.c->spawn("scribe-recovery", [weak](std::stop_token stop) { recover_meetings(weak, stop); }));
  spawn_meeting_suggestion_watcher(f.c);
  ASSERT_TRUE(f.clock->wait_until_waiting(2));  // recovery is over before a meeting starts

  // A stopped meeting: its pipeline fails at once (no transcriber) and the failed pill waits
  // for its delayed hide.
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.clock->wait_until_waiting(4));  // + levels and monitor
  ASSERT_TRUE(stop_recording(f.c));
  ASSERT_TRUE(f.clock->wait_until_waiting(5));  // + the delayed hide
  ASSERT_TRUE(is_finished(f.c->clone_status()));
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.clock->wait_until_waiting(7));
  ASSERT_TRUE(cancel_recording(f.c));
  on_pill_moved(f.c, {100, 200});  // the drag's debounce
  ASSERT_TRUE(f.clock->wait_until_waiting(8));

  if (explicit_shutdown) {
    f.c->shutdown();
    EXPECT_EQ(f.c->threads_running(), 0u);
    EXPECT_FALSE(f.c->spawn("late", [](std::stop_token) {})) << "a shut-down controller started a thread";
  }
}

TEST(Lifecycle, MeetingControllerEndsTheThreadsItStarts) {
  for (bool explicit_shutdown : {true, false}) {
    const char* name = explicit_shutdown ? "shut down" : "last handle dropped";
    const std::size_t base = thread_count();
    run_meeting_controller(explicit_shutdown);
    const std::size_t before = settled_thread_count(base);
    for (int i = 0; i < kCycles && !::testing::Test::HasFatalFailure(); ++i) run_meeting_controller(explicit_shutdown);
    EXPECT_EQ(settled_thread_count(before), before) << name << ": threads left after " << kCycles << " cycles";
  }
}

}  // namespace
