// The auto-fix step of the pipeline against a scripted local engine.
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "dictation/post_process.hpp"
#include "fake_translator.hpp"

namespace bf::dictation {
namespace {

namespace fs = std::filesystem;
using testing::FakeTranslator;

struct AutoFix : ::testing::Test {
  fs::path dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<FakeTranslator> engine = std::make_shared<FakeTranslator>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PostProcessContext app;
  log::ScopedCapture logs;

  AutoFix() {
    std::string t = (fs::temp_directory_path() / "bf-autofix-step-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    store = std::make_shared<settings::SettingsStore>(dir);
    EXPECT_TRUE(store->update_settings([](settings::AppSettings& s) {
      s.auto_fix_transcripts = true;
      s.spoken_punctuation_enabled = false;
      s.output_language = "spoken";
    }));
    app.settings = store;
    app.translator = engine;
    app.events = events;
    app.clock = clock;
    app.learned_fixes = text::vocab::init(dir, std::nullopt, clock);
    app.pending = text::autofix::init_pending(dir);
  }
  ~AutoFix() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void answer(std::string a) {
    engine->on_chat = [a](const std::string&, std::uint32_t) -> Result<std::string> { return a; };
  }
  std::string run(std::string_view text, bool interactive = false) {
    return post_process_transcription(app, text, false, false, interactive).text;
  }
  std::size_t phases(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& e : events->named("stream-phase-event")) n += e.payload["kind"] == kind;
    return n;
  }
};

TEST_F(AutoFix, AcceptedAnswerIsMergedAndTheRequestCarriesThePrompt) {
  answer("\u200Bi like the colour red  ");
  EXPECT_EQ(run("i like the colur red"), "i like the colour red");
  ASSERT_EQ(engine->prompts().size(), 1u);
  EXPECT_EQ(engine->prompts()[0], std::string(text::autofix::kPrompt) + "i like the colur red");
  EXPECT_EQ(engine->prompts()[0].size(), 244u + 20u);
  EXPECT_EQ(engine->calls().back(), "chat 84");  // 20 characters + 64
  EXPECT_TRUE(logs.contains("auto-fix: 5% changed in 0.0 s"));
}

TEST_F(AutoFix, RejectionsErrorsAndEmptyAnswersKeepTheText) {
  answer("abce");
  EXPECT_EQ(run("abcd"), "abce");  // exactly a quarter changed is taken
  EXPECT_FALSE(logs.contains("rejected"));

  answer("wxyz");
  EXPECT_EQ(run("abcd"), "abcd");
  EXPECT_TRUE(logs.contains("auto-fix: rejected, 100% of the text changed"));

  answer(" \u200B\uFEFF ");
  EXPECT_EQ(run("keep me"), "keep me");
  EXPECT_TRUE(logs.contains("auto-fix: 0% changed in"));

  engine->on_chat = [](const std::string&, std::uint32_t) -> Result<std::string> {
    return fail(Error("connection refused").context("HTTP request failed"));
  };
  EXPECT_EQ(run("keep me"), "keep me");
  EXPECT_TRUE(logs.contains(
      "auto-fix: the local pack did not answer (HTTP request failed: connection refused); pasting the original"));
}

TEST_F(AutoFix, ALateAnswerIsDroppedAfterOnePointFiveSeconds) {
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  engine->on_chat = [this, gate](const std::string&, std::uint32_t) -> Result<std::string> {
    clock->advance(std::chrono::milliseconds(1600));
    gate.wait();
    return std::string("too late");
  };
  EXPECT_EQ(run("the colur is red"), "the colur is red");
  release->set_value();
  EXPECT_TRUE(logs.contains("auto-fix: not back within 1.5 s; pasting the original"));
  EXPECT_TRUE(logs.contains("auto-fix: 0% changed in 1.6 s"));
}

TEST_F(AutoFix, ColdEngineLiveDictationWarmsInTheBackgroundAHistoryRetryWaits) {
  engine->warm = false;
  answer("the colour is red");
  EXPECT_EQ(run("the colur is red", true), "the colur is red");
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"prewarm use"}));
  EXPECT_TRUE(logs.contains("auto-fix: the pack is not ready yet; pasting the original"));
  EXPECT_EQ(phases("polishing"), 1u);

  EXPECT_EQ(run("the colur is red", false), "the colour is red");
  EXPECT_EQ(engine->calls()[1], "wait_ready");
  EXPECT_EQ(phases("polishing"), 1u);  // only live dictations report phases
}

TEST_F(AutoFix, SkippedForHebrewBlankTextNoPackOrTheSettingOff) {
  answer("x");
  EXPECT_EQ(run("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD hi", true), "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD hi");
  EXPECT_EQ(phases("polishing"), 0u);
  EXPECT_EQ(run("   "), "   ");
  engine->installed = false;
  EXPECT_EQ(run("hello there"), "hello there");
  EXPECT_TRUE(logs.contains("auto-fix: on, but the translation pack is not installed"));
  app.translator = nullptr;
  EXPECT_EQ(run("hello there"), "hello there");
  EXPECT_TRUE(engine->prompts().empty());
  // An English-majority text with a Hebrew word is sent.
  app.translator = engine;
  engine->installed = true;
  answer("the colour is red \u05D0");
  EXPECT_EQ(run("the colur is red \u05D0"), "the colour is red \u05D0");
}

TEST_F(AutoFix, LiveDictationsRecordWhatWasCorrected) {
  answer("send the receive form");
  EXPECT_EQ(run("send the recieve form", true), "send the receive form");
  auto seen = app.pending->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].heard, "recieve");
  run("send the recieve form", false);  // a retry does not learn
  EXPECT_EQ(app.pending->seen()[0].count, 1u);
  ASSERT_TRUE(store->update_settings([](auto& s) { s.learn_from_auto_fixes = false; }));
  run("send the recieve form", true);
  EXPECT_EQ(app.pending->seen()[0].count, 1u);
}

}  // namespace
}  // namespace bf::dictation
