#include <gtest/gtest.h>

#include "managers/transcription/dictation_text.hpp"

namespace bf::transcription {
namespace {

std::vector<std::uint64_t> cuts(const std::vector<Window>& w) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) out.push_back(w[i].end);
  return out;
}

void expect_tiles(const std::vector<Window>& w, std::size_t len) {
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front().start, 0u);
  EXPECT_EQ(w.back().end, len);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) EXPECT_EQ(w[i].end, w[i + 1].start);
}

TEST(SplitLongDictation, SampleBoundaries) {
  std::vector<float> silence(480000, 0.0f);
  EXPECT_EQ(split_long_dictation(silence, false).size(), 1u);
  silence.push_back(0.0f);
  auto w = split_long_dictation(silence, false);
  expect_tiles(w, silence.size());
  EXPECT_EQ(cuts(w), (std::vector<std::uint64_t>{322400}));
  EXPECT_EQ(split_long_dictation(silence, true).size(), 1u);

  // Pure silence: every cut 322400 samples after its window's start.
  std::vector<float> long_silence(1'300'000, 0.0f);
  w = split_long_dictation(long_silence, false);
  expect_tiles(w, long_silence.size());
  EXPECT_EQ(cuts(w), (std::vector<std::uint64_t>{322400, 644800, 967200}));

  // Loud without pauses: cuts exactly 30 s after each start.
  std::vector<float> loud(1'000'000, 0.5f);
  w = split_long_dictation(loud, false);
  expect_tiles(w, loud.size());
  EXPECT_EQ(cuts(w), (std::vector<std::uint64_t>{480000, 960000}));
}

TEST(SplitLongDictation, CutsInTheMiddleOfTheQuietRun) {
  std::vector<float> s(700000, 0.5f);
  // 300 ms of silence starting 25 s in.
  for (std::size_t i = 400000; i < 400000 + 4800; ++i) s[i] = 0.0f;
  auto w = split_long_dictation(s, false);
  expect_tiles(w, s.size());
  EXPECT_EQ(cuts(w), (std::vector<std::uint64_t>{400000 + 2400}));
}

TEST(LanguageIntent, Table) {
  struct Case {
    std::string requested;
    std::vector<std::string> langs;
    bool detects;
    std::string want;
  } cases[] = {
      {"en-GB", {"en-US", "de"}, false, "en-US"},
      {"zh-Hant", {"zh", "en"}, false, "zh-Hant"},
      {"auto", {"de", "en-US"}, false, "en-US"},
      {"auto", {"de", "en-US"}, true, "auto"},
      {"auto", {"zh-Hans", "ja"}, false, "zh"},
      {"fr", {"de", "en"}, false, "en"},
      {"nb", {"no", "en"}, false, "no"},
      {"fr", {}, false, "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(resolve_language_intent(c.requested, c.langs, c.detects), c.want);
  }
}

TEST(NativeRunPlan, SourceAndTranslation) {
  auto p = native_run_plan(false, "zh-Hant", {"zh", "en"}, true);
  EXPECT_EQ(p.source_language, "zh");
  p = native_run_plan(true, "en", {"en", "de"}, true);
  EXPECT_EQ(p.task, NativeTask::Transcribe);
  EXPECT_FALSE(p.target_language);
  p = native_run_plan(true, "de", {"en", "de"}, true);
  EXPECT_EQ(p.task, NativeTask::Translate);
  EXPECT_EQ(p.target_language, "en");
  p = native_run_plan(true, "de", {"en", "de"}, false);
  EXPECT_EQ(p.task, NativeTask::Transcribe);
  EXPECT_FALSE(native_run_plan(false, "fr", {"en"}, false).source_language);
  EXPECT_FALSE(native_run_plan(false, "en", {}, false).source_language);
  EXPECT_FALSE(native_run_plan(false, "auto", {"en"}, false).source_language);
}

TEST(LanguageEvidence, Table) {
  EXPECT_EQ(describe(derive_language_evidence("de", std::string("en"), {}, true)), "TranslatedToEnglish");
  EXPECT_EQ(describe(derive_language_evidence("auto", std::string("de"), {}, false)), "ModelConstrained(\"de\")");
  EXPECT_EQ(describe(derive_language_evidence("en-GB", std::string("en"), {}, false)), "UserSelected(\"en\")");
  EXPECT_EQ(describe(derive_language_evidence("fr", std::string("en"), {}, false)), "ModelConstrained(\"en\")");
  EXPECT_EQ(describe(derive_language_evidence("fr", std::nullopt, {"ru"}, false)), "ModelConstrained(\"ru\")");
  EXPECT_EQ(describe(derive_language_evidence("fr", std::string("auto"), {"ru", "en"}, false)), "Unknown");
  EXPECT_EQ(HEBREW_MIX_PROMPT.size(), 58u);
}

TEST(CleanTranscript, Table) {
  auto base = settings::get_default_settings();
  struct Case {
    const char* text;
    LanguageSource source;
    std::optional<std::vector<std::string>> custom_fillers;
    const char* want;
  } cases[] = {
      {"Um, so I think uh we should go.", UserSelected{"en"}, std::nullopt, "so I think we should go."},
      {"Äh, das ist ähm gut", UserSelected{"de"}, std::nullopt, "das ist gut"},
      {"uhm umbrella Uh. fine", Unknown{}, std::nullopt, "umbrella fine"},
      {"the the the cat", UserSelected{"en"}, std::nullopt, "the cat"},
      {"the the cat", UserSelected{"en"}, std::nullopt, "the the cat"},
      {"no, no, no", UserSelected{"en"}, std::nullopt, "no, no, no"},
      {"um line\n\nbreaks", TranslatedToEnglish{}, std::nullopt, "line breaks"},
      {"uh kept", UserSelected{"en"}, std::vector<std::string>{}, "uh kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = base;
    s.custom_filler_words = c.custom_fillers;
    EXPECT_EQ(clean_transcript(c.text, s, false, c.source, {}), c.want);
  }
  // Custom words correct the text unless a whisper model had them as its prompt.
  auto s = base;
  s.custom_words = {"Kubernetes"};
  EXPECT_EQ(clean_transcript("deploy to kubernetis", s, false, UserSelected{"en"}, {}), "deploy to Kubernetes");
  EXPECT_EQ(clean_transcript("deploy to kubernetis", s, true, UserSelected{"en"}, {}), "deploy to kubernetis");
}

}  // namespace
}  // namespace bf::transcription
