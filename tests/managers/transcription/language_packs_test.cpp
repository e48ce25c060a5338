#include <gtest/gtest.h>

#include "managers/transcription/harness.hpp"
#include "managers/transcription/language_packs.hpp"

namespace bf::transcription::language_packs {
namespace {

PackCandidate cand(std::string id, std::vector<std::string> langs, bool downloaded = true, float acc = 0.5f,
                   float speed = 0.5f, std::vector<std::string> primary = {}) {
  return {std::move(id), std::move(langs), std::move(primary), 100, acc, speed, downloaded};
}

TEST(LanguagePacks, SupportRules) {
  auto narrow = cand("n", {"en", "de", "fr", "es", "it", "pt"}, true, 0.5f, 0.5f, {"en", "de", "fr", "es"});
  struct Case {
    PackCandidate c;
    const char* lang;
    bool want;
  } cases[] = {
      {narrow, "it", false}, {narrow, "auto", false}, {narrow, "de-AT", true},
      {cand("no", {"no"}), "nb", true}, {cand("tl", {"tl"}), "fil", true},
      {cand("he", {"he"}), "he-x-mixed", true}, {cand("any", {}), "xx", true},
      {cand("en", {"en"}), "", true}, {cand("en", {"en"}), "auto", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.c.id) + " " + c.lang);
    EXPECT_EQ(pack_supports_language(c.c, c.lang), c.want);
  }
}

TEST(LanguagePacks, Choices) {
  std::vector<PackCandidate> cs = {cand("cur", {"en"}), cand("b-de", {"de"}), cand("a-de", {"de"}),
                                   cand("better", {"en", "de"}, true, 0.9f)};
  EXPECT_EQ(pick_pack_for_language(cs, "cur", "en"), PackChoice(KeepCurrent{}));
  EXPECT_EQ(pick_pack_for_language(cs, "unknown", "de"), PackChoice(KeepCurrent{}));
  EXPECT_EQ(pick_pack_for_language(cs, "cur", "de"), PackChoice(Switch{"better"}));
  cs.pop_back();
  EXPECT_EQ(pick_pack_for_language(cs, "cur", "de"), PackChoice(Switch{"a-de"}));  // tie: smaller id

  std::vector<PackCandidate> none = {cand("cur", {"en"}), cand("dictation-he-1", {"he"}, false)};
  EXPECT_EQ(pick_pack_for_language(none, "cur", "he-x-mixed"), PackChoice(Download{std::nullopt, "dictation-he-1"}));
  auto d = pick_pack_for_language(none, "cur", "ja");
  EXPECT_EQ(d, PackChoice(Download{std::nullopt, std::nullopt}));
  EXPECT_EQ(into_model_id(d, "cur"), "cur");

  // A narrow current model gets a broad fallback meanwhile; multilingual first.
  std::vector<PackCandidate> narrow = {cand("cur", {"en", "de", "ja"}, true, 0.5f, 0.5f, {"en", "de"}),
                                       cand("mono", {"en"}, true, 0.99f), cand("multi", {"en", "fr"}, true, 0.1f),
                                       cand("dictation-multi-2", {"en", "ja"}, false)};
  auto fb = pick_pack_for_language(narrow, "cur", "ja");
  EXPECT_EQ(fb, PackChoice(Download{"multi", "dictation-multi-2"}));
  EXPECT_EQ(into_model_id(fb, "cur"), "multi");
  EXPECT_EQ(resolve_model_for_language(cs, "cur", "en", std::string("de")), "a-de");
  EXPECT_EQ(resolve_model_for_language(cs, "cur", "en", std::nullopt), "cur");
}

TEST(LanguagePacks, RepairWritesOnlyAChange) {
  testing::Harness h;
  h.registry->add("en-pack", 100, models::EngineType::TranscribeNative, {"en"});
  h.registry->add("de-pack", 100, models::EngineType::TranscribeNative, {"de"});
  EXPECT_FALSE(repair_language(*h.settings, *h.registry, "startup"));  // empty selection
  EXPECT_EQ(h.settings->writes, 0);
  h.settings->set([](settings::AppSettings& s) {
    s.selected_model = "en-pack";
    s.selected_language = "de";
  });
  EXPECT_EQ(repair_language(*h.settings, *h.registry, "cli"), "de-pack");
  EXPECT_EQ(h.settings->read().selected_model, "de-pack");
  EXPECT_FALSE(repair_language(*h.settings, *h.registry, "cli"));
  EXPECT_EQ(h.settings->writes, 1);
}

}  // namespace
}  // namespace bf::transcription::language_packs
