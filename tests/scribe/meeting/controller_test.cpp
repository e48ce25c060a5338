#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fixture.hpp"
#include "scribe/meeting/monitor.hpp"
#include "scribe/meeting/state_event.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
namespace lp = transcription::language_packs;

lp::PackCandidate pack(std::string id, float accuracy, bool downloaded) {
  lp::PackCandidate p;
  p.id = std::move(id);
  p.accuracy = accuracy;
  p.downloaded = downloaded;
  return p;
}

std::vector<fs::path> folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MeetingStart, RefusesInOrderAndLeavesTheControllerAlone) {
  auto packs = std::make_shared<testing::FakeMeetingPacks>();
  MeetingFixture f([&](MeetingHost& h) {
    h.packs = packs;
    h.models = std::make_shared<testing::FakeMeetingModels>(
        [](std::string_view id) { return id.find("whisper") != std::string_view::npos; });
  });
  // Switched off beats everything else.
  f.set([](auto& s) { s.scribe_enabled = false; });
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_not_enabled");
  f.set([](auto& s) { s.scribe_enabled = true; });
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_no_pack");
  packs->set({pack("whisper-small", 0.9f, false)});
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_pack_missing");
  packs->set({pack("whisper-small", 0.9f, true)});
  f.dictating = true;
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_dictation_active");
  f.dictating = false;
  f.open_error = CaptureFault{"microphone", "no device"};
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_microphone_unavailable");
  f.open_error = CaptureFault{"io", "read-only"};
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "io: read-only");
  EXPECT_TRUE(std::holds_alternative<Idle>(f.c->clone_status()));
  EXPECT_FALSE(f.c->starting);
  f.open_error.reset();
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_busy");
  f.c->set_status(Transcribing{});
  EXPECT_EQ(start_recording(f.c, std::nullopt, std::nullopt).error(), "meetings_busy");
}

// The exit takes the running meeting over: its state file says "quit" before the stop is
// even started, so a stop that misses the exit's deadline is recovered as a quit.
TEST(MeetingExit, TheQuitIsSavedBeforeTheStopBegins) {
  MeetingFixture f;
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  f.session->recorded = 62.5;
  auto stop = take_running_meeting(f.c);
  ASSERT_TRUE(stop);
  {
    std::lock_guard g(f.session->mu);
    EXPECT_FALSE(f.session->finished);
    ASSERT_FALSE(f.session->saved_reasons.empty());
    EXPECT_EQ(f.session->saved_reasons.back(), std::optional<std::string>("quit"));
  }
  EXPECT_FALSE(take_running_meeting(f.c)) << "the meeting was taken over once";
  auto saved = (*stop)();
  ASSERT_TRUE(saved);
  EXPECT_DOUBLE_EQ(*saved, 62.5);
  EXPECT_TRUE(f.session->finished);
}

TEST(MeetingStart, FolderTitleConsentAndWarning) {
  MeetingFixture f;
  ASSERT_TRUE(start_recording(f.c, "  Q3 Planning: Budget!!  ", std::nullopt));
  auto st = f.last_state();
  EXPECT_EQ(st["phase"], "recording");
  EXPECT_EQ(st["title"], "Q3 Planning: Budget!!");
  EXPECT_TRUE(st["consent_card"].get<bool>());  // no answer given, the prompt is on
  EXPECT_EQ(f.session->title, "  Q3 Planning: Budget!!  ");
  EXPECT_EQ(f.pill_size(), (platform::shell::LogicalSize{392, 188}));
  ASSERT_TRUE(cancel_recording(f.c));

  // Same minute, blank title twice: "meeting" and "meeting-2"; announced false opens no card.
  ASSERT_TRUE(start_recording(f.c, "   ", false));
  EXPECT_EQ(f.session->announced, false);
  EXPECT_FALSE(f.last_state()["consent_card"].get<bool>());
  EXPECT_TRUE(f.last_state()["title"].is_null());
  ASSERT_TRUE(stop_recording(f.c));
  f.c->set_status(Idle{});
  f.far_end_unavailable = "no monitor source";
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  EXPECT_EQ(f.last_state()["warning"], "loopback_unavailable");
  auto names = folders(f.audio_root());
  ASSERT_EQ(names.size(), 2u);  // the cancelled one is gone
  EXPECT_TRUE(names[0].string().ends_with("_meeting")) << names[0];
  EXPECT_TRUE(names[1].string().ends_with("_meeting-2")) << names[1];
  EXPECT_EQ(names[0].string().size(), std::string("2026-01-01_0000_meeting").size());
}

TEST(MeetingStart, TwoStartsAtOnceGiveOneMeeting) {
  // The first start to open capture waits there until the other start has either opened
  // capture too (the fault) or returned: both are past their busy test at once.
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0, returned = 0;
  MeetingFixture* self = nullptr;
  MeetingFixture g([&](MeetingHost& h) {
    h.capture = std::make_shared<testing::FakeCaptureOpener>(
        [&](const CaptureOpenRequest& r) -> std::expected<std::unique_ptr<CaptureSession>, CaptureFault> {
          std::unique_lock l(mu);
          ++opened;
          cv.notify_all();
          cv.wait_for(l, std::chrono::seconds(20), [&] { return opened == 2 || returned == 1; });
          return std::make_unique<testing::ScriptedSession>(r.folder, self->session, std::nullopt);
        });
  });
  self = &g;
  std::barrier sync(2);
  std::vector<std::expected<void, std::string>> results(2);
  auto run = [&](int i) {
    sync.arrive_and_wait();
    results[i] = start_recording(g.c, std::nullopt, std::nullopt);
    std::lock_guard l(mu);
    ++returned;
    cv.notify_all();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value()), 1);
  for (auto& r : results)
    if (!r) {
      EXPECT_EQ(r.error(), "meetings_busy");
    }
  EXPECT_EQ(folders(g.audio_root()).size(), 1u);
}

TEST(MeetingStop, StopCancelPauseAndMarks) {
  MeetingFixture f;
  EXPECT_EQ(stop_recording(f.c).error(), "meetings_not_recording");
  EXPECT_EQ(toggle_pause(f.c).error(), "meetings_not_recording");
  EXPECT_EQ(add_mark(f.c, "x").error(), "meetings_not_recording");
  ASSERT_TRUE(start_recording(f.c, "Weekly", std::nullopt));
  f.session->recorded = 12.5;
  auto t = add_mark(f.c, "  decision  ");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 12.5);
  ASSERT_TRUE(add_mark(f.c, std::nullopt));
  ASSERT_EQ(f.session->marks.size(), 2u);
  EXPECT_EQ(f.session->marks[0].note, "decision");
  EXPECT_EQ(f.session->marks[1].note, "");
  EXPECT_EQ(toggle_pause(f.c).value(), true);
  EXPECT_EQ(toggle_pause(f.c).value(), false);
  EXPECT_EQ(f.session->pauses, 1);
  ASSERT_TRUE(stop_recording(f.c));
  auto st = f.c->clone_status();
  ASSERT_TRUE(std::holds_alternative<Transcribing>(st));
  EXPECT_EQ(std::get<Transcribing>(st).stage, "prepare");
  ASSERT_EQ(f.pipelines.size(), 1u);
  EXPECT_EQ(f.pipelines[0].marks.size(), 2u);
  EXPECT_EQ(*ScribeController::copy(f.c->last_meeting_dir_mu, f.c->last_meeting_dir), f.pipelines[0].folder.string());
  EXPECT_EQ(stop_recording(f.c).error(), "meetings_not_recording");
  // Acknowledge only moves a finished status.
  acknowledge(f.c);
  EXPECT_TRUE(std::holds_alternative<Transcribing>(f.c->clone_status()));
  f.c->set_status(Done{});
  acknowledge(f.c);
  EXPECT_TRUE(std::holds_alternative<Idle>(f.c->clone_status()));

  // Cancel throws the folder away and runs no pipeline; the last folder stays the stopped one.
  auto last = f.c->last_meeting_dir;
  ASSERT_TRUE(start_recording(f.c, "Throwaway", std::nullopt));
  fs::path folder = *ScribeController::copy(f.c->meeting_dir_mu, f.c->meeting_dir);
  ASSERT_TRUE(fs::exists(folder));
  ASSERT_TRUE(cancel_recording(f.c));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(f.pipelines.size(), 1u);
  EXPECT_EQ(f.c->last_meeting_dir, last);
  EXPECT_TRUE(std::holds_alternative<Idle>(f.c->clone_status()));
}

TEST(MeetingStop, FinishErrorBecomesFailedAndKeepsTheAudio) {
  MeetingFixture f;
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  f.session->fail_finish = true;
  EXPECT_EQ(stop_recording(f.c).error(), "wav: disk full");
  EXPECT_EQ(f.last_state()["phase"], "failed");
  EXPECT_EQ(f.last_state()["error"], "wav: disk full");
  EXPECT_TRUE(f.pipelines.empty());
}

TEST(MeetingShortcut, ToggleStartsFromFinishedAndIgnoresWhileTranscribing) {
  MeetingFixture f;
  f.c->set_status(Failed{"old"});
  handle_scribe_binding(f.c, BindingAction::toggle);
  EXPECT_TRUE(std::holds_alternative<Recording>(f.c->clone_status()));
  handle_scribe_binding(f.c, BindingAction::toggle);
  EXPECT_TRUE(std::holds_alternative<Transcribing>(f.c->clone_status()));
  handle_scribe_binding(f.c, BindingAction::toggle);
  EXPECT_TRUE(std::holds_alternative<Transcribing>(f.c->clone_status()));
  EXPECT_EQ(f.pipelines.size(), 1u);
  // A failed start from the shortcut shows why in the pill.
  f.c->set_status(Idle{});
  f.set([](auto& s) { s.scribe_enabled = false; });
  handle_scribe_binding(f.c, BindingAction::toggle);
  EXPECT_EQ(f.last_state()["error"], "meetings_not_enabled");
}

TEST(MeetingSpeakerCount, OneToEightElseAuto) {
  MeetingFixture f;
  for (auto [given, stored] : std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>>{
           {8, 8}, {0, std::nullopt}, {9, std::nullopt}, {1, 1}, {std::nullopt, std::nullopt}}) {
    set_speaker_count(f.c, given);
    EXPECT_EQ(f.c->speaker_count, stored);
  }
}

TEST(MeetingConsent, ToldConfirmsOnceAndStopKeepsTheAudio) {
  MeetingFixture f;
  EXPECT_TRUE(set_announced(f.c, true));  // nothing records: no change, no error
  EXPECT_EQ(f.session->saves, 0);
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  f.session->recorded = 30;
  consent_told(f.c);
  f.session->recorded = 50;
  consent_told(f.c);
  ASSERT_TRUE(f.session->confirmed);
  EXPECT_EQ(f.session->confirmed->at_secs, 30);
  EXPECT_EQ(f.last_state()["announced"], true);
  EXPECT_FALSE(f.last_state()["consent_card"].get<bool>());
  ASSERT_TRUE(consent_stop(f.c));
  EXPECT_TRUE(f.last_state()["consent_stopped"].get<bool>());
  EXPECT_EQ(consent_stop(f.c).error(), "meetings_not_recording");
}

TEST(MeetingCheckIn, CallEndedStillRecordingAndAutoStop) {
  // Silence on both streams from the start: one call-ended check-in after 90 s, not again
  // until a stream has signal.
  CheckInState s;
  s.interval_secs = 1800;
  s.next_due_secs = 1800;
  EXPECT_EQ(check_in_step(s, 0, 0, 0, 0), CheckInAction::none);
  EXPECT_EQ(check_in_step(s, 89.75, 0, 0, 89), CheckInAction::none);
  EXPECT_EQ(check_in_step(s, 90, 14, 14, 90), CheckInAction::call_ended);
  EXPECT_EQ(*s.pending_deadline, 210);
  EXPECT_EQ(check_in_step(s, 209, 0, 0, 209), CheckInAction::none);
  EXPECT_EQ(check_in_step(s, 210, 0, 0, 210), CheckInAction::auto_stop);
  s.pending_deadline.reset();
  EXPECT_EQ(check_in_step(s, 400, 0, 0, 400), CheckInAction::none);  // disarmed
  EXPECT_EQ(check_in_step(s, 401, 15, 0, 401), CheckInAction::none);  // re-armed by signal
  EXPECT_EQ(check_in_step(s, 1800, 20, 0, 1800), CheckInAction::still_recording);
  // Off: never due.
  CheckInState off;
  EXPECT_EQ(check_in_step(off, 0, 500, 500, 1e9), CheckInAction::none);
}

TEST(MeetingCheckIn, KeepMovesTheNextDueTime) {
  MeetingFixture f;
  f.set([](auto& s) { s.scribe_check_in_minutes = 30; });
  EXPECT_TRUE(check_in_reply(f.c, true));  // nothing records: success, no change
  EXPECT_EQ(check_in_reply(f.c, false).error(), "meetings_not_recording");
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  EXPECT_EQ(f.c->check_in->next_due_secs, 1800);
  f.session->recorded = 1805;
  f.c->check_in->pending_deadline = 5.0;
  ASSERT_TRUE(check_in_reply(f.c, true));
  EXPECT_EQ(f.c->check_in->next_due_secs, 3605);
  EXPECT_FALSE(f.c->check_in->pending_deadline);
  ASSERT_TRUE(check_in_reply(f.c, false));
  EXPECT_FALSE(f.c->check_in);
  EXPECT_EQ(f.pipelines.size(), 1u);
}

TEST(MeetingMonitor, HealthCodesByPriority) {
  auto h = [](auto fn) {
    StreamHealth x;
    fn(x);
    return health_code(x);
  };
  EXPECT_EQ(h([](auto&) {}), std::nullopt);
  EXPECT_EQ(h([](auto& x) { x.mic_state = "microphone_stalled"; x.loopback_error = "gone"; }), "microphone_stalled");
  EXPECT_EQ(h([](auto& x) { x.mic_error = "unplugged"; }), "microphone_lost:unplugged");
  EXPECT_EQ(h([](auto& x) { x.secs_since_mic_loud = 181; x.far_end_unavailable = true; }), "microphone_silent");
  EXPECT_EQ(h([](auto& x) { x.secs_since_mic_loud = 181; x.paused = true; x.far_end_unavailable = true; }),
            "loopback_unavailable");
  EXPECT_EQ(h([](auto& x) { x.loopback_error = "gone"; x.mic_state = "microphone_resumed:USB"; }), "loopback_lost:gone");
  EXPECT_EQ(h([](auto& x) { x.mic_state = "microphone_resumed:USB"; x.far_end_unavailable = true; }),
            "microphone_resumed:USB");
  EXPECT_EQ(h([](auto& x) { x.far_end_waiting = true; x.far_end_waiting_secs = 15.5; }), "loopback_permission");
  EXPECT_EQ(h([](auto& x) { x.far_end_waiting = true; x.far_end_waiting_secs = 15.0; }), std::nullopt);
}

TEST(MeetingMonitor, TickRaisesTheCheckInAndAutoStops) {
  MeetingFixture f;
  ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
  auto gen = f.c->generation.load();
  ASSERT_TRUE(monitor_tick(f.c, gen, 0));
  ASSERT_TRUE(monitor_tick(f.c, gen, 90));
  auto ci = f.events->named("scribe-check-in");
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].payload["reason"], "call-ended");
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->wall_now().time_since_epoch()).count();
  EXPECT_EQ(ci[0].payload["auto_stop_at_ms"], wall + 120000);
  EXPECT_EQ(f.pill_size(), (platform::shell::LogicalSize{392, 112}));  // the card is in the pill
  ASSERT_TRUE(monitor_tick(f.c, gen, 100));
  EXPECT_EQ(f.pill_size(), (platform::shell::LogicalSize{392, 112}));  // ticks leave the card alone
  EXPECT_FALSE(monitor_tick(f.c, gen, 210));                         // no answer: stopped
  EXPECT_EQ(f.pipelines.size(), 1u);
  EXPECT_FALSE(monitor_tick(f.c, gen, 210.25));  // the generation moved on
}

// The far end's permission is asked when the settings say it never was, and again when the far
// end does not open; other programs' playback pauses for the meeting and comes back however
// the meeting ends.
TEST(MeetingStart, AsksForTheFarEndAndPausesPlaybackUntilTheMeetingEnds) {
  using End = std::expected<void, std::string> (*)(const ControllerPtr&);
  struct Case {
    const char* name;
    bool loopback;
    bool far_end_opens;
    End end;
    int asks;  // at the first start
  };
  const Case cases[] = {
      {"stopped", true, true, stop_recording, 1},
      {"cancelled", true, true, cancel_recording, 1},
      {"the microphone only", true, false, stop_recording, 2},
      {"no far end wanted", false, true, cancel_recording, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MeetingFixture f;
    f.set([&](auto& s) { s.scribe_capture_loopback = k.loopback; });
    if (!k.far_end_opens) f.far_end_unavailable = "no monitor source";
    ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
    EXPECT_EQ(f.process->permission_asks.load(), k.asks);
    EXPECT_EQ(f.store->settings_from_store().scribe_loopback_permission_requested, k.loopback);
    EXPECT_EQ(f.process->media_paused.load(), 1);
    EXPECT_EQ(f.process->media_resumed.load(), 0);
    ASSERT_TRUE(k.end(f.c));
    EXPECT_EQ(f.process->media_resumed.load(), 1);
    // The settings remember the ask; only a far end that does not open asks again.
    f.c->set_status(Idle{});
    ASSERT_TRUE(start_recording(f.c, std::nullopt, std::nullopt));
    EXPECT_EQ(f.process->permission_asks.load(), k.asks + (k.far_end_opens ? 0 : 1));
    EXPECT_EQ(f.process->media_paused.load(), 2);
    ASSERT_TRUE(cancel_recording(f.c));
    EXPECT_EQ(f.process->media_resumed.load(), 2);
  }
}

}  // namespace
}  // namespace bf::scribe
