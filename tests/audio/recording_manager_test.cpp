#include "audio/recording_manager.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/rig.hpp"
#include "base/log.hpp"
#include "base/recording_event_sink.hpp"

namespace bf::audio {
namespace {

using testing::ManagerRig;
namespace pa = bf::platform::audio;

const pa::StreamConfig kMono16k{1, 16000, std::nullopt, pa::SampleFormat::F32};

TEST(RecordingManager, StartTwiceIsRefused) {
  ManagerRig rig;
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  auto again = m.try_start_recording("transcribe", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording");
  EXPECT_TRUE(m.is_recording());
  // A stop for another binding leaves the recording running.
  EXPECT_FALSE(m.stop_recording("transcribe_alt", m.stop_generation()));
  EXPECT_TRUE(m.is_recording());
  EXPECT_TRUE(m.stop_recording("transcribe", m.stop_generation()));
  EXPECT_FALSE(m.is_recording());
}

// The silence watcher gets the recording's own session and the limit of the settings, and
// only when a limit is set.
TEST(RecordingManager, TheAutoStopWatcherStartsOnlyWhenALimitIsSet) {
  struct Watcher final : AutoStopWatcher {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;  // session, limit
    void watch(AudioRecordingManager, std::uint64_t session, std::uint64_t, std::uint32_t secs) override {
      std::lock_guard g(mu);
      calls.emplace_back(session, secs);
      cv.notify_all();
    }
  };
  ManagerRig rig;
  auto watcher = std::make_shared<Watcher>();
  auto ctx = rig.context();
  ctx.auto_stop = watcher;
  auto m = AudioRecordingManager::create(std::move(ctx)).value();
  // Without a limit no watcher starts; the next recording's limit is the one it gets.
  for (std::uint32_t secs : {0u, 2u}) {
    rig.settings->update([&](AudioSettings& s) { s.auto_stop_silence_secs = secs; });
    ASSERT_TRUE(m.try_start_recording("transcribe", 0));
    const auto session = m.recording_session();
    if (secs != 0) {
      std::unique_lock l(watcher->mu);
      ASSERT_TRUE(watcher->cv.wait_for(l, std::chrono::seconds(30), [&] { return !watcher->calls.empty(); }));
      EXPECT_EQ(watcher->calls, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{session, secs}}));
    }
    EXPECT_TRUE(m.stop_recording("transcribe", m.stop_generation()));
  }
}

// Each manager keeps what its own voice gate heard: sound into one microphone leaves the
// other manager, recording at the same time, with nothing heard (its auto-stop waits on).
TEST(RecordingManager, VoiceActivityBelongsToTheManagerThatHeardIt) {
  ManagerRig spoken(kMono16k), silent(kMono16k);
  auto a = spoken.make();
  auto b = silent.make();
  ASSERT_TRUE(b.try_start_recording("transcribe", 1));
  ASSERT_TRUE(a.try_start_recording("transcribe", 1));
  ManagerRig::say(*spoken.mic, testing::sine(300, 16000, 16000));
  ASSERT_TRUE(a.stop_recording("transcribe", a.stop_generation()));
  ASSERT_TRUE(b.stop_recording("transcribe", b.stop_generation()));
  EXPECT_TRUE(a.voice_activity().seen.load());
  EXPECT_FALSE(b.voice_activity().seen.load());
  EXPECT_EQ(b.voice_activity().last_ms.load(), voice_clock_ms(*silent.clock));
}

// Each manager follows its own overlay switch: of two recording at once, the one whose
// overlay is off sends no level or ready events while the other does.
TEST(RecordingManager, OverlayEventsFollowTheManagersOwnSwitch) {
  struct Case {
    bool overlay;
  } cases[] = {{true}, {false}};
  std::vector<std::unique_ptr<ManagerRig>> rigs;
  std::vector<AudioRecordingManager> managers;
  std::vector<Receiver<Ready>> ready;
  for (const auto& c : cases) {
    rigs.push_back(std::make_unique<ManagerRig>(kMono16k));
    rigs.back()->overlay->set(c.overlay);
    managers.push_back(rigs.back()->make());
    auto r = managers.back().try_start_recording("transcribe", 0);
    ASSERT_TRUE(r);
    ready.push_back(std::move(*r));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    rigs[i]->mic->feed(std::vector<float>(16000, 0.2f));
    wait_for_recording_ready(std::move(ready[i]), managers[i], managers[i].recording_session());
    rigs[i]->mic->wait_drained();
    // A drained device has handed its blocks over, not yet metered them; on this clock the stop
    // waits for nothing in transit, so the one that should send levels is given the time to.
    if (cases[i].overlay) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (rigs[i]->events->named("mic-level").empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(managers[i].stop_recording("transcribe", managers[i].stop_generation()));
  }
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(cases[i].overlay ? "overlay on" : "overlay off");
    EXPECT_EQ(rigs[i]->events->named("recording-ready").size(), cases[i].overlay ? 1u : 0u);
    EXPECT_EQ(rigs[i]->events->named("mic-level").empty(), !cases[i].overlay);
  }
}

TEST(RecordingManager, ShortRecordingsArePaddedToOneAndAQuarterSeconds) {
  struct Case {
    std::size_t fed, returned;
  };
  for (const Case& c : {Case{7680, 20000}, Case{16384, 16384}, Case{0, 0}}) {  // whole 256-sample frames
    ManagerRig rig(kMono16k);
    auto m = rig.make();
    ASSERT_TRUE(m.try_start_recording("transcribe", 0));
    ManagerRig::say(*rig.mic, std::vector<float>(c.fed, 0.25f));
    auto rec = m.stop_recording("transcribe", m.stop_generation());
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->size(), c.returned) << c.fed;
    for (std::size_t i = 0; i < rec->size(); ++i)
      ASSERT_EQ((*rec)[i], i < c.fed ? 0.25f : 0.0f) << c.fed << " at " << i;
  }
}

TEST(RecordingManager, OnDemandStreamClosesAfterItsIdleTime) {
  bf::log::ScopedCapture logs;
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.lazy_stream_close = true; });
  auto m = rig.make();
  EXPECT_FALSE(m.stream_is_open());
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  m.stop_recording("transcribe", m.stop_generation());
  EXPECT_TRUE(m.stream_is_open());
  // A second dictation 10 s later reuses the stream.
  rig.clock->advance(std::chrono::seconds(10));
  const auto builds = rig.mic->builds.load();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  EXPECT_EQ(rig.mic->builds.load(), builds);
  rig.clock->advance(std::chrono::seconds(40));  // no close while recording
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m.stream_is_open());
  // The virtual microphone hands over audio in real time, not on this clock: when the recorder
  // took the start before the 40 s went by, the stop waits for a source that is 40 s behind
  // until its give-up time on this clock, which must therefore keep moving.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    m.stop_recording("transcribe", m.stop_generation());
    stopped = true;
  });
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return stopped.load(); }, std::chrono::milliseconds(100), 100));
  stopper.join();
  rig.clock->advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m.stream_is_open());
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return !m.stream_is_open(); },
                                     std::chrono::milliseconds(500), 20));
  EXPECT_TRUE(logs.contains("Closing idle microphone stream after 30s"));
}

TEST(RecordingManager, AlwaysOnAndImmediateCloseModes) {
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.always_on_microphone = true; });
  auto m = rig.make();
  EXPECT_TRUE(m.stream_is_open());
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  m.stop_recording("transcribe", m.stop_generation());
  EXPECT_TRUE(m.stream_is_open());
  // Back to on-demand while idle closes the stream at once; another stop then closes it.
  ASSERT_TRUE(m.set_microphone_mode(true));
  EXPECT_FALSE(m.stream_is_open());
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  m.stop_recording("transcribe", m.stop_generation());
  EXPECT_FALSE(m.stream_is_open());
}

TEST(RecordingManager, UnpluggedConfiguredMicrophoneFallsBackToTheDefault) {
  ManagerRig rig(kMono16k);
  auto usb = rig.host->add_input("USB Mic", kMono16k);
  rig.settings->update([](AudioSettings& s) { s.selected_microphone = "USB Mic"; });
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  EXPECT_EQ(usb->builds.load(), 1);
  m.stop_recording("transcribe", m.stop_generation());
  usb->unplug();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  EXPECT_EQ(rig.mic->builds.load(), 1);  // the default device took over
  EXPECT_FALSE(rig.settings->read().selected_microphone);
  auto ev = rig.events->named("settings-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"setting":"selected_microphone","value":"Default"})");
  m.stop_recording("transcribe", m.stop_generation());
}

TEST(RecordingManager, NoInputDeviceFailsAfterOneRetry) {
  bf::log::ScopedCapture logs;
  ManagerRig rig;
  rig.host->set_default_input(std::nullopt);
  auto m = rig.make();
  auto r = m.try_start_recording("transcribe", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open recorder: No input device found");
  EXPECT_TRUE(logs.contains("re-resolving device and retrying once"));
  EXPECT_FALSE(m.is_recording());
  // Switching to always-on without a microphone fails and keeps on-demand.
  EXPECT_FALSE(m.set_microphone_mode(false));
  EXPECT_FALSE(m.stream_is_open());
  // In always-on mode the creation itself reports it.
  rig.settings->update([](AudioSettings& s) { s.always_on_microphone = true; });
  auto made = AudioRecordingManager::create(rig.context());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Failed to open recorder: No input device found");
  EXPECT_EQ(made.error().code, "not_found");
}

TEST(RecordingManager, AStreamThatDiesIsReopenedAtTheNextStart) {
  bf::log::ScopedCapture logs;
  ManagerRig rig(kMono16k);
  rig.settings->update([](AudioSettings& s) { s.always_on_microphone = true; });
  auto m = rig.make();
  rig.mic->inject_stream_error("device fault");
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  EXPECT_TRUE(logs.contains("Stream error: device fault"));
  EXPECT_TRUE(logs.contains("Microphone stream is no longer running (device disconnected?); reopening"));
  EXPECT_EQ(rig.mic->builds.load(), 2);
  m.stop_recording("transcribe", m.stop_generation());
}

TEST(RecordingManager, ChangingTheMicrophoneDuringADictationKeepsItsAudio) {
  ManagerRig rig(kMono16k);
  auto usb = rig.host->add_input("USB Mic", kMono16k);
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ManagerRig::say(*rig.mic, std::vector<float>(5120, 0.25f));
  rig.settings->update([](AudioSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(m.restart_microphone_stream());
  EXPECT_TRUE(m.is_recording());
  ManagerRig::say(*usb, std::vector<float>(14336, 0.5f));
  auto rec = m.stop_recording("transcribe", m.stop_generation());
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 5120u + 14336u);
  EXPECT_EQ((*rec)[0], 0.25f);
  EXPECT_EQ((*rec)[5119], 0.25f);
  EXPECT_EQ((*rec)[5120], 0.5f);
  EXPECT_EQ(rec->back(), 0.5f);
}

TEST(RecordingManager, SettingsOperationsRefuseWhileRecording) {
  ManagerRig rig;
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  auto ch = m.set_input_channel(1);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "Cannot change the input channel while recording");
  auto vb = m.set_vad_backend(VadBackend::silero);
  ASSERT_FALSE(vb);
  EXPECT_EQ(vb.error().message(), "Cannot change the VAD backend while recording");
  EXPECT_TRUE(m.is_recording());
  m.stop_recording("transcribe", m.stop_generation());
  // Idle with the stream closed: the channel change opens nothing; the next start uses it.
  ASSERT_TRUE(m.set_input_channel(1));
  EXPECT_FALSE(m.stream_is_open());
  EXPECT_EQ(m.recorder_channel(), std::optional<std::uint16_t>(1));
  auto changed = m.set_vad_backend(VadBackend::silero);
  ASSERT_TRUE(changed) << changed.error().full();
}

TEST(RecordingManager, ABackendThatCannotBeBuiltLeavesTheStreamAlone) {
  ManagerRig rig(kMono16k);
  rig.settings->update([](AudioSettings& s) { s.always_on_microphone = true; });
  auto ctx = rig.context();
  ctx.resource_dir = "/nonexistent";  // no voice-activity model there
  auto made = AudioRecordingManager::create(ctx);
  ASSERT_TRUE(made);
  auto m = *made;
  const int builds = rig.mic->builds.load();
  auto r = m.set_vad_backend(VadBackend::silero);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to resolve VAD path: ")) << r.error().message();
  EXPECT_TRUE(m.stream_is_open());
  EXPECT_EQ(rig.mic->builds.load(), builds);
  // A backend that can be built reopens the open stream with it.
  ASSERT_TRUE(m.set_vad_backend(VadBackend::earshot));
  EXPECT_TRUE(m.stream_is_open());
  EXPECT_EQ(rig.mic->builds.load(), builds + 1);
}

TEST(RecordingManager, CancelDuringTheExtraBufferDiscardsTheRecording) {
  ManagerRig rig(kMono16k);
  rig.settings->update([](AudioSettings& s) { s.extra_recording_buffer_ms = 1000; });
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ManagerRig::say(*rig.mic, std::vector<float>(16000, 0.25f));
  const auto s = m.stop_generation();
  std::optional<std::vector<float>> rec{std::vector<float>{1.0f}};
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    rec = m.stop_recording("transcribe", s);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.cancel_recording();
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::milliseconds(10), 500));
  stopper.join();
  EXPECT_FALSE(rec);
}

// A stored buffer beyond what the clock can count is waited as a very long one, never as a
// number that wrapped round to no wait (or to a negative one); the cancel still ends it.
TEST(RecordingManager, AHugeExtraBufferIsWaitedWithoutOverflowUntilTheCancel) {
  for (std::uint64_t ms : {std::uint64_t{10'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(ms);
    ManagerRig rig(kMono16k);
    rig.settings->update([&](AudioSettings& s) { s.extra_recording_buffer_ms = ms; });
    auto m = rig.make();
    ASSERT_TRUE(m.try_start_recording("transcribe", 0));
    ManagerRig::say(*rig.mic, std::vector<float>(16000, 0.25f));
    const auto s = m.stop_generation();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      (void)m.stop_recording("transcribe", s);
      done = true;
    });
    EXPECT_FALSE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::hours(24 * 365), 20));
    m.cancel_recording();
    EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::milliseconds(10), 500));
    stopper.join();
  }
}

TEST(RecordingManager, AnOpenThatNeverAnswersEndsWithAnError) {
  ManagerRig rig;
  rig.mic->hang_build = true;
  auto m = rig.make();
  std::optional<std::string> err;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    auto r = m.try_start_recording("transcribe", 0);
    if (!r) err = r.error();
    done = true;
  });
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::seconds(1), 200));
  starter.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Failed to open recorder: Timed out after 10s waiting for the microphone to start");
  EXPECT_EQ(m.state(), RecordingStateKind::Idle);
  rig.mic->hang_build = false;
  // The abandoned worker cleans up after itself; a new start works.
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  m.stop_recording("transcribe", m.stop_generation());
}

// While a device takes its time to open, the stream state and the mute calls answer at once
// and a second open waits for the first instead of building another stream.
TEST(RecordingManager, ASlowDeviceOpenHoldsNoLockThatReadersNeed) {
  ManagerRig rig;
  rig.settings->update([](AudioSettings& s) { s.mute_while_recording = true; });
  rig.mic->hang_build = true;
  auto m = rig.make();
  auto first = std::async(std::launch::async, [&] { return m.ensure_microphone_stream().has_value(); });
  ASSERT_TRUE(rig.clock->wait_until_waiting(1));  // the open waits for the device's answer
  auto second = std::async(std::launch::async, [&] { return m.ensure_microphone_stream().has_value(); });
  auto reader = std::async(std::launch::async, [&] {
    m.apply_mute();
    return m.stream_is_open();
  });
  const bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a reader waited for the device";
  rig.mic->hang_build = false;
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(m.stream_is_open());
  EXPECT_EQ(rig.mic->builds.load(), 1);
  m.stop_microphone_stream();
}

// A cancel while a start waits for a slow device answers at once, as do the state and the
// channel readers; the start then gives up instead of recording for nobody, and the stream
// it opened closes as after any on-demand recording.
TEST(RecordingManager, ACancelDuringASlowOpenEndsTheStartWithoutWaitingForTheDevice) {
  ManagerRig rig;
  rig.mic->hang_build = true;
  auto m = rig.make();
  auto start = std::async(std::launch::async, [&] { return m.try_start_recording("transcribe", 0); });
  ASSERT_TRUE(rig.clock->wait_until_waiting(1));  // the open waits for the device's answer
  auto second = std::async(std::launch::async, [&] { return m.try_start_recording("transcribe", 0); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a second start waited";
  auto cancel = std::async(std::launch::async, [&] {
    m.cancel_recording();
    return std::pair(m.state(), m.recorder_channel());
  });
  const bool answered = cancel.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the cancel waited for the device";
  rig.mic->hang_build = false;
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Already recording");
  EXPECT_EQ(cancel.get().first, RecordingStateKind::Idle);
  auto started = start.get();
  ASSERT_TRUE(started);
  RecvStatus status = RecvStatus::ok;
  EXPECT_FALSE(started->try_recv(&status));
  EXPECT_EQ(status, RecvStatus::closed) << "a readiness waiter would wait for a recording that never starts";
  EXPECT_FALSE(m.is_recording());
  EXPECT_EQ(m.state(), RecordingStateKind::Idle);
  EXPECT_FALSE(m.stream_is_open());
  // Nothing is left half-started: the next dictation records.
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  EXPECT_TRUE(m.stop_recording("transcribe", m.stop_generation()));
}


TEST(RecordingManager, AStopThatNeverAnswersEndsWithAnError) {
  bf::log::ScopedCapture logs;
  ManagerRig rig(kMono16k);
  auto sink = std::make_shared<testing::StuckSink>();
  rig.overlay->set(true);
  auto ctx = rig.context();
  ctx.events = sink;
  auto made = AudioRecordingManager::create(ctx);
  ASSERT_TRUE(made);
  auto m = *made;
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  rig.mic->feed(std::vector<float>(1600, 0.2f));  // the first spectrum blocks the recorder
  for (int i = 0; i < 2000 && !sink->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(sink->entered);
  std::optional<std::vector<float>> rec;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    rec = m.stop_recording("transcribe", m.stop_generation());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::seconds(1), 100));
  sink->release();
  stopper.join();
  rig.overlay->set(false);
  EXPECT_TRUE(logs.contains("stop() failed: Timed out after 10s waiting for the recording"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->empty());
  EXPECT_FALSE(m.is_recording());
}

TEST(RecordingManager, KeptSamplesReachTheLivePreviewFeed) {
  ManagerRig rig(kMono16k);
  auto [tx, rx] = make_channel<FeedMessage>();
  rig.feed->attach(tx);
  auto m = rig.make();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ManagerRig::say(*rig.mic, testing::sine(200, 16000, 16384));
  auto rec = m.stop_recording("transcribe", m.stop_generation());
  ASSERT_TRUE(rec);
  std::atomic<bool> streaming{true};
  end_live_preview_feed(*rig.feed, streaming);
  EXPECT_FALSE(streaming);
  std::vector<float> fed;
  bool ended = false;
  while (auto msg = rx.try_recv()) {
    if (std::holds_alternative<EndOfStream>(*msg)) ended = true;
    else {
      auto& b = std::get<std::vector<float>>(*msg);
      fed.insert(fed.end(), b.begin(), b.end());
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(fed, *rec);
  rig.feed->push(std::vector<float>(10, 1.0f));  // closed: nothing more goes out
  EXPECT_FALSE(rx.try_recv());
}

TEST(RecordingManager, OverlayEventNamesAreChecked) {
  RecordingEventSink sink;
  EXPECT_TRUE(emit_overlay_event(sink, "recording-locked"));
  EXPECT_FALSE(emit_overlay_event(sink, "recording ready"));
  EXPECT_FALSE(emit_overlay_event(sink, "a\"b"));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_TRUE(sink.events()[0].payload.is_null());
}

TEST(RecordingManager, PermissionErrorsAreToldApart) {
  EXPECT_TRUE(is_microphone_permission_error("Failed: Permission Denied by system"));
  EXPECT_TRUE(is_microphone_permission_error("ACCESS IS DENIED"));
  EXPECT_TRUE(is_microphone_permission_error("code 0x80070005"));
  EXPECT_FALSE(is_microphone_permission_error("No input device found"));
}

// ---- readiness, start sound and mute ----------------------------------------------------

// Notes the order of events: the speaker's rendered sound and the mute switch.
class OrderedMute final : public pa::OutputMuteTool {
 public:
  OrderedMute(std::optional<bool> state, std::shared_ptr<pa::VirtualOutputDevice> spk)
      : state_(state), spk_(std::move(spk)) {}
  std::optional<bool> read_muted() override { return state_; }
  void set_muted(bool m) override {
    std::lock_guard g(mu);
    auto out = spk_->recorded();
    sound_before.push_back(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
    sets.push_back(m);
    if (state_) state_ = m;
  }
  std::mutex mu;
  std::vector<bool> sets, sound_before;

 private:
  std::optional<bool> state_;
  std::shared_ptr<pa::VirtualOutputDevice> spk_;
};

struct ReadyCase {
  std::optional<bool> was_muted;
  bool cancel;
  std::vector<bool> sets;  // what the mute switch saw, in order
};

TEST(RecordingManager, StartSoundPlaysBeforeMuteAndStopOrCancelRestoresIt) {
  for (const ReadyCase& c : {ReadyCase{false, false, {true, false}}, ReadyCase{true, false, {true}},
                             ReadyCase{std::nullopt, false, {true, false}},
                             ReadyCase{false, true, {true, false}}}) {
    ManagerRig rig(kMono16k);
    auto mute = std::make_shared<OrderedMute>(c.was_muted, rig.speaker);
    rig.mute = mute;
    rig.settings->update([](AudioSettings& s) {
      s.mute_while_recording = true;
      s.audio_feedback = true;
      s.sound_theme = SoundTheme::click;
    });
    rig.overlay->set(true);
    auto m = rig.make();
    auto ready = m.try_start_recording("transcribe", 0);
    ASSERT_TRUE(ready);
    const auto session = m.recording_session();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      wait_for_recording_ready(std::move(*ready), m, session);
      waited = true;
    });
    rig.mic->feed(std::vector<float>(1600, 0.1f));
    for (int i = 0; i < 5000 && !waited; ++i) {
      rig.speaker->pump(480);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waiter.join();
    EXPECT_EQ(rig.events->named("recording-ready").size(), 1u);
    if (c.cancel) m.cancel_recording();
    else m.stop_recording("transcribe", m.stop_generation());
    std::lock_guard g(mute->mu);
    EXPECT_EQ(mute->sets, c.sets);
    ASSERT_FALSE(mute->sound_before.empty());
    EXPECT_TRUE(mute->sound_before[0]);  // the start sound had been heard when it muted
    EXPECT_FALSE(m.mute_state().applied);
    rig.overlay->set(false);
  }
}

TEST(RecordingManager, StoppedBeforeTheFirstBlockGetsNoSoundNoMuteNoReady) {
  ManagerRig rig(kMono16k);
  rig.mic->idle = pa::IdleMode::nothing;
  auto mute = std::make_shared<pa::ScriptedMuteTool>(false);
  rig.mute = mute;
  rig.settings->update([](AudioSettings& s) {
    s.mute_while_recording = true;
    s.audio_feedback = true;
  });
  rig.overlay->set(true);
  auto m = rig.make();
  auto ready = m.try_start_recording("transcribe", 0);
  ASSERT_TRUE(ready);
  std::thread waiter([&, session = m.recording_session()] { wait_for_recording_ready(std::move(*ready), m, session); });
  // The silent device never calls back: the recorder serves the cancel on its clock.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    m.cancel_recording();
    cancelled = true;
  });
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return cancelled.load(); }, std::chrono::milliseconds(100), 500));
  canceller.join();
  waiter.join();
  EXPECT_TRUE(rig.events->named("recording-ready").empty());
  EXPECT_TRUE(mute->sets().empty());
  EXPECT_EQ(rig.speaker->streams_opened(), 0);
  rig.overlay->set(false);
}

}  // namespace
}  // namespace bf::audio
