// The dictation start, the post-recording task and the cancellation over a real recording
// manager on a virtual microphone, a transcription manager with a scripted engine, the history
// and usage stores in a scratch folder, and fake collaborators that record what the overlay,
// the tray and the delivery were told.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <future>
#include <latch>

#include "audio/recorder.hpp"
#include "audio/rig.hpp"
#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "dictation/actions.hpp"
#include "dictation/cancel.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/road.hpp"
#include "fixtures/dictation_ports.hpp"
#include "history/history_fixture.hpp"
#include "managers/transcription/harness.hpp"

namespace {

using namespace bf;
using namespace bf::dictation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bf::history::testing::raw_query;

struct Flow {
  history::testing::TempDir dir;
  audio::testing::ManagerRig mic{platform::audio::StreamConfig{1, 16000, std::nullopt, platform::audio::SampleFormat::F32}};
  std::unique_ptr<transcription::testing::Harness> tm;
  App app = std::make_shared<DictationApp>();
  std::shared_ptr<bf::dictation::testing::FakePorts> ports = std::make_shared<bf::dictation::testing::FakePorts>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  Receiver<CoordinatorInput> inbox;
  std::mutex mu;
  std::vector<std::string> seen;  // overlay, tray and paste, in order
  std::vector<std::string> pasted;
  TranscribeAction plain{false, false};

  // `streaming`: the engine streams; `listed_streaming`: what the registry says before the load
  // (by default the same).
  explicit Flow(bool streaming = false, std::optional<bool> listed_streaming = std::nullopt) {
    mic.settings->update([](audio::AudioSettings& s) { s.audio_feedback = false; });
    tm = std::make_unique<transcription::testing::Harness>(false, true, mic.clock);
    tm->registry->add("tiny").supports_streaming = listed_streaming.value_or(streaming);
    tm->script("tiny")->caps.streaming = streaming;
    // The recorder's kept blocks go to the transcription manager's feed, as the app wires it.
    auto m = tm->m();
    mic.feed = std::make_shared<audio::StreamFeed>([m](std::span<const float> b) mutable { m.stream_feed().push(b); });
    tm->settings->set([](settings::AppSettings& s) { s.selected_model = "tiny"; });
    EXPECT_TRUE(tm->m().load_model("tiny"));
    auto store = std::make_shared<settings::SettingsStore>(dir.path());
    (void)store->update_settings([](settings::AppSettings& s) {
      s.selected_model = "tiny";
      s.audio_feedback = false;
      s.auto_fix_transcripts = false;
    });
    app->clock = mic.clock;
    app->store = store;
    app->events = events;
    app->recording = mic.make();
    app->transcription = tm->m();
    app->models = tm->registry;
    history::HistoryManager::Deps hd;
    hd.clock = mic.clock;
    auto hm = history::HistoryManager::create(dir.path(), hd);
    EXPECT_TRUE(hm) << (hm ? "" : hm.error().full());
    app->history = *hm;
    app->usage = history::UsageStore::open(dir.path()).value();
    inbox = open_transcription_coordinator(app);
    auto note = [this](std::string what) {
      std::lock_guard g(mu);
      seen.push_back(std::move(what));
    };
    ports->note = note;
    ports->store = store;
    ports->paste_with = [this](const PasteRequest& r) -> Result<void> {
      std::lock_guard g(mu);
      pasted.push_back(r.text);
      return {};
    };
    ports->install(*app);
  }
  ~Flow() {
    tm.reset();
  }
  // Waits (real time, generously) for the task's ProcessingFinished, moving the manual clock
  // along so that the task's timers run; other messages are kept.
  std::vector<CoordinatorInput> until_finished() {
    std::vector<CoordinatorInput> got;
    auto clock = Clock::system();
    auto deadline = clock->now() + 20s;
    while (clock->now() < deadline) {
      mic.clock->advance(5ms);
      auto m = inbox.recv_until(*clock, clock->now() + 2ms);
      if (!m) continue;
      bool done = std::holds_alternative<ProcessingFinished>(*m);
      got.push_back(std::move(*m));
      if (done) return got;
    }
    ADD_FAILURE() << "no ProcessingFinished";
    return got;
  }
  void speak(std::size_t samples) { audio::testing::ManagerRig::say(*mic.mic, transcription::testing::tone(samples)); }
  std::vector<std::string> journal() {
    std::lock_guard g(mu);
    return seen;
  }
  std::vector<std::vector<std::string>> history_rows() {
    return raw_query(dir.path() / "history.db",
                     "SELECT file_name, transcription_text, post_processed_text FROM transcription_history ORDER BY id");
  }
  std::vector<std::vector<std::string>> usage_rows() {
    return raw_query(dir.path() / "usage.db", "SELECT audio_ms, words, chars, model, post_processed FROM usage_events");
  }
  // What a database file holds without its log: what the checkpoints have folded in.
  std::vector<std::vector<std::string>> file_alone(const std::string& name, const std::string& sql) {
    history::testing::TempDir copies;
    fs::copy_file(dir.path() / name, copies.path() / name);
    return raw_query(copies.path() / name, sql);
  }
};

TEST(DictationFlow, ARecordingBecomesAWavAHistoryEntryAUsageRowAndAPaste) {
  Flow f;
  f.plain.start(f.app, "transcribe", "ctrl+space");
  ASSERT_TRUE(f.app->recording->is_recording());
  f.speak(8000);  // 0.5 s, padded to 1.25 s
  f.plain.stop(f.app, "transcribe", "ctrl+space");
  f.until_finished();
  EXPECT_EQ(f.pasted, std::vector<std::string>{"hello world"});
  EXPECT_EQ(f.journal(), (std::vector<std::string>{"tray 1", "media paused", "overlay recording", "tray 2",
                                                   "overlay transcribing", "media resumed", "paste", "overlay hidden",
                                                   "tray 0"}));
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "hello world");
  ASSERT_TRUE(rows[0][0].starts_with("brook-fen-")) << rows[0][0];
  auto wav = f.dir.path() / "recordings" / rows[0][0];
  EXPECT_EQ(wav_sample_count(wav).value_or(0), 20000u);
  EXPECT_EQ(f.usage_rows(), (std::vector<std::vector<std::string>>{{"1250", "2", "11", "tiny", "0"}}));
  // By the end of the task both logs are folded into their files.
  EXPECT_EQ(f.file_alone("history.db", "SELECT transcription_text FROM transcription_history"),
            (std::vector<std::vector<std::string>>{{"hello world"}}));
  EXPECT_EQ(f.file_alone("usage.db", "SELECT words FROM usage_events"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(DictationFlow, AStreamingModelsLivePreviewGivesTheTextWithoutABatchRun) {
  Flow f(true);
  f.plain.start(f.app, "transcribe", "k");
  f.speak(16000);
  // The stream worker raises the manager's flag on its own thread; the stop reads it.
  for (int i = 0; i < 5000 && !f.tm->m().streaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(f.tm->m().streaming());
  f.plain.stop(f.app, "transcribe", "k");
  f.until_finished();
  ASSERT_EQ(f.pasted.size(), 1u);
  EXPECT_TRUE(f.pasted[0].starts_with("word")) << f.pasted[0];  // the stream's committed text
  auto script = f.tm->script("tiny");
  std::lock_guard g(script->mu);
  EXPECT_TRUE(script->stream_began);
  EXPECT_FALSE(script->fed.empty());
  EXPECT_TRUE(script->requests.empty());  // no batch transcription
  auto j = f.journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "overlay streaming"), j.end());
  auto phases = f.events->named("stream-phase-event");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].payload.dump(), R"({"phase":"working","kind":"transcribing"})");
}

// The registry's word on streaming is replaced by the loaded engine's own capabilities, so
// the start plans the live preview from what the model can really do.
TEST(DictationFlow, TheLoadedEngineDecidesWhetherTheLivePreviewRuns) {
  for (bool streams : {true, false}) {
    SCOPED_TRACE(streams ? "listed as batch, streams" : "listed as streaming, does not stream");
    Flow f(streams, !streams);
    ASSERT_EQ(f.tm->registry->get_model_info("tiny")->supports_streaming, streams);
    f.plain.start(f.app, "transcribe", "k");
    f.speak(16000);
    if (streams)
      for (int i = 0; i < 5000 && !f.tm->m().streaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(f.tm->m().streaming(), streams);
    f.plain.stop(f.app, "transcribe", "k");
    f.until_finished();
    ASSERT_EQ(f.pasted.size(), 1u);
    auto j = f.journal();
    EXPECT_EQ(std::find(j.begin(), j.end(), "overlay streaming") != j.end(), streams);
    EXPECT_EQ(std::find(j.begin(), j.end(), "overlay recording") != j.end(), !streams);
    auto script = f.tm->script("tiny");
    std::lock_guard g(script->mu);
    EXPECT_EQ(script->stream_began, streams);
    EXPECT_EQ(script->requests.empty(), streams);  // a batch run only without the stream
  }
}

// The silence auto-stop watcher of a real recording, on a clock of its own: no speech never
// stops it; speech and then a second of silence sends one AutoStop at the next 250 ms pass;
// a recording stopped by hand ends the watcher without a message.
TEST(DictationFlow, TheAutoStopWatcherStopsOnlyOnSilenceAfterSpeech) {
  Flow f;
  f.plain.start(f.app, "transcribe", "k");
  ASSERT_TRUE(f.app->recording->is_recording());
  auto clock = std::make_shared<ManualClock>();
  auto w = std::make_shared<DictationApp>();
  w->clock = clock;
  auto inbox = open_transcription_coordinator(w);
  auto rm = *f.app->recording;
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(clock->advance_when_waiting(250ms));
  };
  auto& voice = rm.voice_activity();
  voice.seen.store(false);
  std::thread watcher([&, session = rm.recording_session(), at = audio::voice_clock_ms(*clock)] {
    auto_stop_watcher(w, rm, session, at, 1);
  });
  passes(12);  // 3 s without speech
  EXPECT_FALSE(inbox.try_recv());
  voice.last_ms.store(audio::voice_clock_ms(*clock));
  voice.seen.store(true);
  passes(3);  // 750 ms of silence after the speech
  EXPECT_FALSE(inbox.try_recv());
  passes(1);
  watcher.join();
  auto m = inbox.try_recv();
  ASSERT_TRUE(m && std::holds_alternative<AutoStop>(*m));
  EXPECT_EQ(std::get<AutoStop>(*m).seconds, 1u);

  // Long silent already, but the recording ends by hand before the next pass.
  std::thread second([&, session = rm.recording_session()] { auto_stop_watcher(w, rm, session, 0, 1); });
  EXPECT_TRUE(clock->wait_until_waiting(1));
  f.plain.stop(f.app, "transcribe", "k");
  f.until_finished();
  passes(1);
  second.join();
  EXPECT_FALSE(inbox.try_recv());
}

TEST(DictationFlow, RecordingNamesOfOneSecondNeverCollide) {
  history::testing::TempDir d;
  auto a = claim_recording_name(d.path(), 1700000000);
  auto b = claim_recording_name(d.path(), 1700000000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "brook-fen-1700000000.wav");
  EXPECT_EQ(*b, "brook-fen-1700000000-2.wav");
  EXPECT_TRUE(fs::exists(d.path() / *a) && fs::exists(d.path() / *b));
  EXPECT_FALSE(claim_recording_name(d.path() / "missing", 1));
}

TEST(DictationFlow, TwoDictationsInOneSecondKeepTheirOwnAudio) {
  Flow f;
  for (std::size_t n : {8000u, 24000u}) {
    f.plain.start(f.app, "transcribe", "k");
    f.speak(n);
    f.plain.stop(f.app, "transcribe", "k");
    f.until_finished();
  }
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0][0], rows[1][0]);
  EXPECT_EQ(wav_sample_count(f.dir.path() / "recordings" / rows[0][0]).value_or(0), 20000u);
  EXPECT_GE(wav_sample_count(f.dir.path() / "recordings" / rows[1][0]).value_or(0), 24000u);
}

TEST(DictationFlow, ARecorderThatCannotStartTellsWhyAndLooksIdle) {
  struct Case {
    std::string error;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{{"Permission denied (os error 13)", "microphone_permission_denied"},
                                         {"No input device found", "no_input_device"},
                                         {"Recorder not available", "unknown"}}) {
    auto j = recording_error_payload(c.error);
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"error_type", c.type}, {"detail", c.error}}).dump()) << c.error;
  }
  Flow f;
  f.mic.host->set_default_input(std::nullopt);
  f.mic.mic->unplug();
  TranscribeAction alt{false, true};
  alt.start(f.app, "transcribe_alt", "k");
  EXPECT_FALSE(f.app->recording->is_recording());
  auto errors = f.events->named("recording-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(transcription::language_override());  // the alternate language is given back
  auto j = f.journal();
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(j.end() - 3, j.end()),
            (std::vector<std::string>{"overlay error notice", "tray 0", "media resumed"}))
      << "the overlay tells of the failure and the players paused for it play again";
}

TEST(DictationFlow, AnEngineErrorReachesTheUserScrubbedAndKeepsTheAudio) {
  Flow f;
  f.tm->script("tiny")->push(transcription::testing::Refuse{"whisper decoder exploded"});
  f.plain.start(f.app, "transcribe", "k");
  f.speak(8000);
  f.plain.stop(f.app, "transcribe", "k");
  f.until_finished();
  auto errors = f.events->named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string text = errors[0].payload.get<std::string>();
  EXPECT_EQ(text.find("whisper"), std::string::npos) << text;
  EXPECT_NE(text.find("decoder exploded"), std::string::npos) << text;
  EXPECT_TRUE(f.pasted.empty());
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 1u);  // the verified recording stays findable
  EXPECT_EQ(rows[0][1], "");
  EXPECT_TRUE(f.usage_rows().empty());
}

TEST(DictationFlow, AnUnwritableRecordingStillPastesAndKeepsTheText) {
  Flow f;
  bf::log::ScopedCapture logs;
  fs::remove_all(f.dir.path() / "recordings");
  f.plain.start(f.app, "transcribe", "k");
  f.speak(8000);
  f.plain.stop(f.app, "transcribe", "k");
  f.until_finished();
  EXPECT_EQ(f.pasted, std::vector<std::string>{"hello world"});
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "");
  EXPECT_TRUE(logs.contains("No verified recording for this dictation"));
}

TEST(DictationFlow, PostProcessingDecidesTheTextAndAnEmptyResultPastesNothing) {
  Flow f;
  f.ports->post_process_with = [](const PostProcessRequest& r) {
    EXPECT_TRUE(r.post_process);
    EXPECT_TRUE(r.interactive);
    return PostProcessOutcome{"", "en", std::string("Hello, world."), std::string("prompt"), false};
  };
  TranscribeAction polish{true, false};
  polish.start(f.app, "transcribe_with_post_process", "k");
  f.speak(8000);
  polish.stop(f.app, "transcribe_with_post_process", "k");
  f.until_finished();
  EXPECT_TRUE(f.pasted.empty());
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "Hello, world.");
  EXPECT_EQ(f.usage_rows().size(), 1u);
  auto j = f.journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "overlay processing"), j.end());
  EXPECT_EQ(j.back(), "tray 0");
}

TEST(DictationFlow, CancelDuringPostProcessingEndsTheTaskWithoutHistoryOrPaste) {
  Flow f;
  std::latch entered(1);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  f.ports->post_process_with = [&entered, released](const PostProcessRequest& r) {
    entered.count_down();
    released.wait();
    return PostProcessOutcome{r.transcription, "en", std::nullopt, std::nullopt, false};
  };
  f.plain.start(f.app, "transcribe", "k");
  f.speak(8000);
  f.plain.stop(f.app, "transcribe", "k");
  entered.wait();
  cancel_current_operation(f.app);
  auto got = f.until_finished();
  release->set_value();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::holds_alternative<Cancel>(got.front()));
  EXPECT_FALSE(std::get<Cancel>(got.front()).was_recording);
  EXPECT_TRUE(f.pasted.empty());
  EXPECT_TRUE(f.history_rows().empty());
  EXPECT_TRUE(f.usage_rows().empty());
}

TEST(DictationFlow, CancelDuringTheEngineRunStopsTheDecodeAndKeepsTheModel) {
  Flow f;
  auto script = f.tm->script("tiny");
  script->push(transcription::testing::UntilAborted{});
  f.plain.start(f.app, "transcribe", "k");
  f.speak(8000);
  f.plain.stop(f.app, "transcribe", "k");
  script->wait_decoding();
  cancel_current_operation(f.app);
  f.until_finished();
  EXPECT_EQ(script->aborted_runs, 1);
  EXPECT_TRUE(f.pasted.empty());
  EXPECT_TRUE(f.history_rows().empty());
  EXPECT_TRUE(f.events->named("transcription-error").empty());
  EXPECT_TRUE(f.app->transcription->has_engine_in_slot());
}

TEST(DictationFlow, CancelWhileRecordingDiscardsItAndTheNextDictationStartsAtOnce) {
  Flow f;
  bf::log::ScopedCapture logs;
  f.plain.start(f.app, "transcribe", "k");
  f.speak(8000);
  cancel_current_operation(f.app);
  EXPECT_FALSE(f.app->recording->is_recording());
  EXPECT_EQ(f.journal(), (std::vector<std::string>{"tray 1", "media paused", "overlay recording", "media resumed",
                                                   "tray 0", "overlay hidden"}));
  auto m = f.inbox.try_recv();
  ASSERT_TRUE(m && std::holds_alternative<Cancel>(*m));
  EXPECT_TRUE(std::get<Cancel>(*m).was_recording);
  cancel_current_operation(f.app);  // a second one finds everything idle
  int completed = 0;
  for (const auto& r : logs.records()) completed += r.message == "Operation cancellation completed - returned to idle state";
  EXPECT_EQ(completed, 2);
  f.plain.start(f.app, "transcribe", "k");
  EXPECT_TRUE(f.app->recording->is_recording());
  f.speak(8000);
  f.plain.stop(f.app, "transcribe", "k");
  f.until_finished();
  EXPECT_EQ(f.history_rows().size(), 1u);
  EXPECT_TRUE(f.events->named("transcription-error").empty());
}

}  // namespace

namespace {

// The road's stages after the stop, each driven from its request alone: the delivery drops a
// paste whose dictation was cancelled since its stop, the history stage writes the entry and
// the usage row it is given, and post-processing that cannot start delivers the transcript as
// it is (while a cancelled one delivers nothing).
TEST(DictationRoad, EachStageWorksFromItsRequest) {
  Flow f;
  DictationRoad road(f.app);
  auto rm = *f.app->recording;
  const auto now = rm.stop_generation();

  road.deliver(DeliveryRequest{PasteRequest{"kept", true}, rm, now, f.app->clock->now()});
  EXPECT_EQ(f.pasted, std::vector<std::string>{"kept"});
  EXPECT_EQ(f.journal(), (std::vector<std::string>{"paste and submit", "overlay hidden", "tray 0"}));
  {
    bf::log::ScopedCapture logs;
    road.deliver(DeliveryRequest{PasteRequest{"dropped", false}, rm, now + 1, f.app->clock->now()});
    EXPECT_EQ(f.pasted, std::vector<std::string>{"kept"});
    EXPECT_TRUE(logs.contains("Transcription operation cancelled before paste"));
  }

  road.record(HistoryRequest{*f.app->history, "", "hello world", true, std::string("Hello, world."), std::string("p"),
                             16000, 10ms, "en", false});
  EXPECT_EQ(f.history_rows(), (std::vector<std::vector<std::string>>{{"", "hello world", "Hello, world."}}));
  EXPECT_EQ(f.usage_rows(), (std::vector<std::vector<std::string>>{{"1000", "2", "11", "tiny", "1"}}));

  f.ports->post_process_with = [](const PostProcessRequest&) {
    return PostProcessOutcome{"changed", "fr", std::string("changed"), std::nullopt, true};
  };
  const PostProcessRequest req{"as spoken", true, false, true};
  auto passed = road.post_process(req, [] { return false; });
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->text, "changed");
  ASSERT_TRUE(f.app->threads->stop_and_join_for(30s));  // no thread starts any more
  bf::log::ScopedCapture logs;
  auto as_is = road.post_process(req, [] { return false; });
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->text, "as spoken");
  EXPECT_FALSE(as_is->post_processed_text);
  EXPECT_TRUE(logs.contains("the post-processing cannot start; delivering the transcript as it is"));
  EXPECT_FALSE(road.post_process(req, [] { return true; }));
}

}  // namespace

namespace {

// A start and a stop from their requests alone, with no action behind them: the start's
// alternative language reaches the engine, and the stop's post-processing, alternative
// language and submit reach the post-processing pass, the history and the paste.
TEST(DictationRoad, AStartAndAStopFromTheirRequestsCarryTheDictationThrough) {
  Flow f;
  (void)f.app->store->update_settings([](settings::AppSettings& s) { s.alt_input_language = "de"; });
  std::vector<PostProcessRequest> asked;
  f.ports->post_process_with = [&asked](const PostProcessRequest& r) {
    asked.push_back(r);
    return PostProcessOutcome{"Hallo Welt.", "de", std::string("Hallo Welt."), std::string("p"), false};
  };
  DictationRoad road(f.app);
  road.start(StartRequest{"transcribe_alt", "k", true});
  ASSERT_TRUE(f.app->recording->is_recording());
  EXPECT_EQ(transcription::language_override().value_or(""), "de");
  f.speak(8000);
  road.stop(StopRequest{"transcribe_alt", "k", true, true, true});
  f.until_finished();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].post_process);
  EXPECT_TRUE(asked[0].alt);
  EXPECT_EQ(f.pasted, std::vector<std::string>{"Hallo Welt."});
  auto j = f.journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "paste and submit"), j.end());
  auto rows = f.history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "Hallo Welt.");

  // A plain request: no alternative language, no post-processing, no submit.
  road.start(StartRequest{"transcribe", "k", false});
  EXPECT_FALSE(transcription::language_override());
  f.speak(8000);
  road.stop(StopRequest{"transcribe", "k", false, false, false});
  f.until_finished();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[1].post_process);
  EXPECT_FALSE(asked[1].alt);
  j = f.journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), "paste and submit"), 1);
  EXPECT_EQ(std::count(j.begin(), j.end(), "paste"), 1);
}

}  // namespace
