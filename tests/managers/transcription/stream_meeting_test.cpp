#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "managers/transcription/harness.hpp"

namespace bf::transcription::testing {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

std::optional<StreamResult> finish(TranscriptionManager& m) {
  auto tx = m.stream_feed().close();
  if (!tx) return std::nullopt;
  auto [rtx, rrx] = make_channel<std::optional<StreamResult>>();
  tx->send(StreamFinish{std::move(rtx)});
  tx->reset();
  auto reply = rrx.recv();
  return reply ? *reply : std::nullopt;
}

struct StreamHarness : Harness {
  StreamHarness() {
    registry->add("s");
    script("s")->caps.streaming = true;
    script("s")->caps.languages = {"en"};
    EXPECT_TRUE(m().load_model("s"));
  }
};

TEST(LivePreview, FinishAnswersAfterTheEngineIsBack) {
  StreamHarness h;
  h.m().start_stream();
  ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
  EXPECT_FALSE(h.m().has_engine_in_slot());
  EXPECT_TRUE(h.m().has_ready_engine());
  h.m().stream_feed().push(tone(1600));
  // Blocks queued behind a feed would go in one: the second comes once the first is in.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(h.script("s")->mu);
    return h.script("s")->fed.size() == 1;
  }));
  h.m().stream_feed().push(tone(800));
  auto r = finish(h.m());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "word word");
  EXPECT_EQ(describe(r->source), "UserSelected(\"en\")");
  EXPECT_TRUE(h.m().has_engine_in_slot());
  EXPECT_EQ(h.script("s")->fed, (std::vector<std::size_t>{1600, 800}));
  EXPECT_EQ(h.events->named("stream-text-event").size(), 2u);
  EXPECT_TRUE(eventually([&] { return !h.m().streaming() && !h.m().worker_holds_engine(); }));
}

// Blocks that arrive while the engine is busy with a feed go to it together in the next one,
// in their order; a finish queued behind them still comes after them.
TEST(LivePreview, BlocksQueuedBehindAFeedGoInOneFeed) {
  StreamHarness h;
  auto script = h.script("s");
  std::mutex mu;
  std::condition_variable cv;
  bool in_feed = false, go = false;
  script->on_stream_feed = [&] {
    std::unique_lock l(mu);
    in_feed = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return go; });
  };
  h.m().start_stream();
  ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
  h.m().stream_feed().push(tone(1600));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return in_feed; }));
  }
  h.m().stream_feed().push(tone(800));
  h.m().stream_feed().push(tone(400));
  auto tx = h.m().stream_feed().close();
  ASSERT_TRUE(tx);
  auto [rtx, rrx] = make_channel<std::optional<StreamResult>>();
  tx->send(StreamFinish{std::move(rtx)});
  tx->reset();
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  auto reply = rrx.recv();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->text, "word word");
  std::lock_guard g(script->mu);
  EXPECT_EQ(script->fed, (std::vector<std::size_t>{1600, 1200}));
}

TEST(LivePreview, AbortResetsAndReturnsTheEngine) {
  StreamHarness h;
  h.m().start_stream();
  ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
  auto tx = h.m().stream_feed().close();
  ASSERT_TRUE(tx);
  tx->send(StreamAbort{});
  tx->reset();
  EXPECT_TRUE(eventually([&] { return h.m().has_engine_in_slot() && !h.m().worker_holds_engine(); }));
  EXPECT_TRUE(h.script("s")->stream_was_reset);
}

TEST(LivePreview, ShutdownEndsAStreamingWorkerAndGivesTheEngineBack) {
  StreamHarness h;
  h.m().start_stream();
  ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
  h.m().stream_feed().push(tone(800));
  h.m().shutdown();
  EXPECT_FALSE(h.m().stream_feed().active());
  EXPECT_TRUE(eventually([&] { return h.m().has_engine_in_slot() && !h.m().worker_holds_engine(); }));
  EXPECT_TRUE(h.script("s")->stream_was_reset);
}

// The shutdown waits for the worker: once it returns, the engine is back in its slot even
// when the engine takes its time to reset.
TEST(LivePreview, ShutdownWaitsForTheStreamingWorkerToEnd) {
  StreamHarness h;
  h.script("s")->on_stream_reset = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  h.m().start_stream();
  ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
  h.m().stream_feed().push(tone(800));
  h.m().shutdown();
  EXPECT_TRUE(h.script("s")->stream_was_reset);
  EXPECT_TRUE(h.m().has_engine_in_slot());
  EXPECT_FALSE(h.m().worker_holds_engine());
}

TEST(LivePreview, FallbacksAnswerWithoutResult) {
  {
    SCOPED_TRACE("begin fails");
    StreamHarness h;
    h.script("s")->fail_begin = true;
    log::ScopedCapture cap;
    h.m().start_stream();
    ASSERT_TRUE(eventually([&] { return cap.contains("Failed to begin stream:"); }));
    EXPECT_FALSE(finish(h.m()));
    EXPECT_TRUE(eventually([&] { return h.m().has_engine_in_slot(); }));
  }
  {
    // The stream's text would lack the refused block's words: the whole recording is
    // transcribed instead.
    SCOPED_TRACE("a feed fails");
    StreamHarness h;
    h.script("s")->fail_feed = 2;
    log::ScopedCapture cap;
    h.m().start_stream();
    ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
    for (int i = 0; i < 3; ++i) {
      h.m().stream_feed().push(tone(800));
      ASSERT_TRUE(eventually([&] {
        std::lock_guard g(h.script("s")->mu);
        return h.script("s")->feeds_tried == static_cast<std::size_t>(i + 1);
      }));
    }
    EXPECT_FALSE(finish(h.m()));
    EXPECT_TRUE(cap.contains("stream feed failed: stream feed: scripted"));
    EXPECT_TRUE(cap.contains("falling back to batch transcription"));
    EXPECT_TRUE(eventually([&] { return h.m().has_engine_in_slot(); }));
    std::lock_guard g(h.script("s")->mu);
    EXPECT_TRUE(h.script("s")->stream_was_reset);
  }
  {
    SCOPED_TRACE("model does not stream");
    StreamHarness h;
    h.script("s")->caps.streaming = false;
    h.m().start_stream();
    EXPECT_TRUE(eventually([&] { return !h.m().stream_feed().active() && h.m().has_engine_in_slot(); }));
    EXPECT_FALSE(finish(h.m()));
  }
  {
    SCOPED_TRACE("second start while a worker runs");
    StreamHarness h;
    h.m().start_stream();
    log::ScopedCapture cap;
    h.m().start_stream();
    EXPECT_TRUE(cap.contains("start_stream called while a stream worker is already active"));
    EXPECT_TRUE(finish(h.m()));
  }
  {
    SCOPED_TRACE("model changed while streaming");
    StreamHarness h;
    h.registry->add("other");
    h.m().start_stream();
    ASSERT_TRUE(eventually([&] { return h.m().streaming(); }));
    ASSERT_TRUE(h.m().load_model("other"));
    EXPECT_TRUE(finish(h.m()));
    EXPECT_EQ(h.m().current_model(), "other");
    EXPECT_EQ(h.script("s")->destroyed, 1);
  }
}

TEST(MeetingChunks, SegmentsTileTheChunk) {
  Harness h;
  h.registry->add("meet");
  auto s = h.script("meet");
  struct ChunkEngine final : SpeechEngine {
    Result<EngineOutput> run(std::span<const float>, const RunRequest& r) override {
      EXPECT_EQ(r.seed, MEETING_RUN_SEED);
      EXPECT_TRUE(r.segment_timestamps);
      EXPECT_EQ(r.initial_prompt, "Kubernetes, Brook");
      EngineOutput o;
      o.text = "hello there again";
      o.segments = {{" hello there ", 0, 1200}, {"again", 1500, 2600}, {"  ", 2600, 2700}};
      o.words = {{"hello", 0, 500, 0, 0, 1}, {" there", 500, 1200, 0, 1, 2}};
      for (float p : {0.5f, 0.2f, NAN}) o.tokens.push_back({0, "", p});
      return o;
    }
    std::string backend_name() const override { return "cpu"; }
  };
  ManagerOptions o;
  o.settings = h.settings;
  o.registry = h.registry;
  o.clock = h.clock;
  o.start_idle_watcher = false;
  o.factory = [](const EngineLoadRequest&) -> Result<LoadedEngine> {
    return LoadedEngine{models::EngineType::TranscribeNative, std::make_unique<ChunkEngine>()};
  };
  auto m = TranscriptionManager::create(o);
  std::vector<float> samples(16000 * 14, 0.0f);
  std::vector<std::pair<double, double>> chunks = {{10.0, 13.0}, {0.0, 0.05}, {13.5, 20.0}};
  auto r = m.transcribe_meeting_chunks("meet", samples, chunks, {"Kubernetes", "Brook"}, std::nullopt);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].text, "hello there");
  EXPECT_DOUBLE_EQ((*r)[0].start, 10.0);
  EXPECT_DOUBLE_EQ((*r)[0].end, 11.5);
  EXPECT_DOUBLE_EQ((*r)[1].start, 11.5);
  EXPECT_DOUBLE_EQ((*r)[1].end, 13.0);
  ASSERT_EQ((*r)[0].words.size(), 2u);
  EXPECT_EQ((*r)[0].words[1].text, " there");
  EXPECT_FLOAT_EQ(*(*r)[0].words[1].probability, 0.2f);  // the non-finite token is left out
  // No engine words: spread by characters over the segment.
  ASSERT_EQ((*r)[1].words.size(), 1u);
  EXPECT_FALSE((*r)[1].words[0].probability);
  // The last chunk is cut to the recording's 14 s.
  EXPECT_DOUBLE_EQ(r->back().end, 14.0);
  EXPECT_TRUE(m.has_engine_in_slot());
  m.shutdown();
}

// Without a voice detector a stream is one engine run: its segments keep the engine's own
// times (not re-tiled over the stream), carry no words, and even a stream under 0.1 s is run.
TEST(MeetingWhole, OneRunWithTheEnginesTimesAndNoWords) {
  Harness h;
  h.registry->add("meet");
  struct WholeEngine final : SpeechEngine {
    std::vector<std::size_t>* runs;
    std::string text;
    std::vector<transcribe::Segment> segments;
    Result<EngineOutput> run(std::span<const float> samples, const RunRequest& r) override {
      runs->push_back(samples.size());
      EXPECT_FALSE(r.seed);
      EXPECT_EQ(r.initial_prompt, std::optional<std::string>("Kubernetes"));
      EngineOutput o;
      o.text = text;
      o.segments = segments;
      o.words = {{"hello", 300, 800, 0, 0, 1}};
      return o;
    }
    std::string backend_name() const override { return "cpu"; }
  };
  std::vector<std::size_t> runs;
  auto engine_text = std::make_shared<std::pair<std::string, std::vector<transcribe::Segment>>>();
  ManagerOptions o;
  o.settings = h.settings;
  o.registry = h.registry;
  o.clock = h.clock;
  o.start_idle_watcher = false;
  o.factory = [&](const EngineLoadRequest&) -> Result<LoadedEngine> {
    auto e = std::make_unique<WholeEngine>();
    e->runs = &runs;
    e->text = engine_text->first;
    e->segments = engine_text->second;
    return LoadedEngine{models::EngineType::TranscribeNative, std::move(e)};
  };
  auto m = TranscriptionManager::create(o);
  *engine_text = {"hello there. again", {{" hello there. ", 300, 1200}, {"  ", 1200, 1300}, {"again", 4000, 5200}}};
  std::vector<float> samples(16000 * 9, 0.0f);
  auto r = m.transcribe_meeting_whole("meet", samples, {"Kubernetes"}, std::nullopt);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text, "hello there.");
  EXPECT_DOUBLE_EQ((*r)[0].start, 0.3);
  EXPECT_DOUBLE_EQ((*r)[0].end, 1.2);
  EXPECT_DOUBLE_EQ((*r)[1].start, 4.0);
  EXPECT_DOUBLE_EQ((*r)[1].end, 5.2);
  for (const auto& sg : *r) EXPECT_TRUE(sg.words.empty());
  EXPECT_EQ(runs, (std::vector<std::size_t>{samples.size()}));
  EXPECT_TRUE(m.has_engine_in_slot());
  m.shutdown();
  // No segment with text: the whole text spans the stream; a stream of 1,000 samples is run.
  *engine_text = {" just this ", {{"   ", 0, 10}}};
  runs.clear();
  auto m2 = TranscriptionManager::create(o);
  auto short_run = m2.transcribe_meeting_whole("meet", std::vector<float>(1000), {"Kubernetes"}, std::nullopt);
  ASSERT_TRUE(short_run) << short_run.error().full();
  ASSERT_EQ(short_run->size(), 1u);
  EXPECT_EQ((*short_run)[0].text, "just this");
  EXPECT_DOUBLE_EQ((*short_run)[0].start, 0.0);
  EXPECT_DOUBLE_EQ((*short_run)[0].end, 1000.0 / 16000.0);
  EXPECT_EQ(runs, (std::vector<std::size_t>{1000}));
  m2.shutdown();
}

TEST(MeetingChunks, OnnxEngineIsRefusedAndPutBack) {
  Harness h;
  h.registry->add("onnx", 100, models::EngineType::Parakeet);
  auto r = h.m().transcribe_meeting_chunks("onnx", std::vector<float>(32000), std::vector<std::pair<double, double>>{{0, 1}},
                                           {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the meeting model must be a whisper-family (GGUF) model — 'onnx' is not");
  EXPECT_TRUE(h.m().has_engine_in_slot());
  EXPECT_TRUE(h.m().transcribe_meeting_chunks("onnx", {}, {}, {}, std::nullopt)->empty());
}

}  // namespace
}  // namespace bf::transcription::testing
