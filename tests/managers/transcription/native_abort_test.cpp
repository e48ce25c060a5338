// The abort hook of a run reaches the native engine's decoding loop: a rigged moonshine model
// that spells a fixed sentence token by token, stopped after a few steps.
#include <gtest/gtest.h>

#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "managers/transcription/harness.hpp"
#include "managers/transcription/native_engine.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"

namespace bf::transcription::testing {
namespace {

constexpr const char* kSentence = "the quick brown fox jumps over a lazy dog";

struct RiggedNative {
  fs::path dir = make_temp_dir();
  LoadedEngine engine;
  RiggedNative() {
    EXPECT_TRUE(transcribe::moonshine::register_moonshine_arch());
    auto path = dir / "rigged.gguf";
    EXPECT_TRUE(fixtures::write_moonshine_gguf(fixtures::rigged_moonshine(), path.string()));
    EngineLoadRequest req;
    req.model_id = "rigged";
    req.info.engine_type = models::EngineType::TranscribeNative;
    req.path = path;
    req.settings = settings::get_default_settings();
    auto loaded = native_engine_factory(nullptr)(req);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().full());
    if (loaded) engine = std::move(*loaded);
  }
  ~RiggedNative() {
    engine = LoadedEngine{};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(NativeAbort, TheHookStopsTheDecodeBetweenStepsAndIsGoneAfterTheRun) {
  RiggedNative n;
  ASSERT_TRUE(n.engine.engine);
  auto& e = *n.engine.engine;
  const auto pcm = tone(6000);

  // Never stopping: the sentence comes out whole, the hook asked before every step.
  int asked = 0;
  {
    RunRequest r;
    r.should_abort = [&] { return ++asked, false; };
    auto out = e.run(pcm, r);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(out->text, kSentence);
  }
  const int full_run_polls = asked;
  ASSERT_GT(full_run_polls, 8);

  // A cancel before the run, and one after the third step: the run ends right there.
  for (int stop_at : {1, 4}) {
    SCOPED_TRACE(stop_at);
    int polls = 0;
    RunRequest r;
    r.should_abort = [&] { return ++polls >= stop_at; };
    auto out = e.run(pcm, r);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().full().find("aborted"), std::string::npos) << out.error().full();
    EXPECT_EQ(polls, stop_at);
  }

  // The predicates above are gone; a run without one must not reach them, and the session
  // decodes whole again after the aborts.
  auto again = e.run(pcm, {});
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->text, kSentence);
}

}  // namespace
}  // namespace bf::transcription::testing
