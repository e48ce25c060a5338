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
