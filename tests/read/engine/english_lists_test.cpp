// The English word lists as the program carries them (converted from the CMU pronouncing
// dictionary at build time), read through the read engine's English front end: weak function
// words, stress that moves with the part of speech, and the abbreviations whose reading the
// next word decides.
#include <gtest/gtest.h>

#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/kokoro_voice.hpp"

namespace bf::read {
namespace {

std::shared_ptr<const EnglishG2p> english(bool british) {
  auto en = english_resources(british);
  EXPECT_TRUE(en) << en.error();
  return en ? *en : nullptr;
}

TEST(EnglishLists, FunctionWordsAreWeakInsideAPhraseAndStrongWhereNothingFollows) {
  for (bool british : {false, true}) {
    SCOPED_TRACE(british ? "British" : "American");
    auto en = english(british);
    ASSERT_TRUE(en);
    const auto& lex = en->lexicon();
    for (const char* w : {"of", "for", "from", "and", "was", "can", "them", "than", "at"}) {
      SCOPED_TRACE(w);
      WordContext inside;
      inside.next_vowel = false;
      auto weak = lex.resolve_word(w, "IN", std::nullopt, inside);
      auto strong = lex.resolve_word(w, "IN", std::nullopt, WordContext{});
      ASSERT_TRUE(weak && strong);
      EXPECT_EQ(weak->find("ˈ"), std::string::npos) << *weak << ": stressed inside a phrase";
      EXPECT_NE(strong->find("ˈ"), std::string::npos) << *strong << ": unstressed where nothing follows";
    }
    // Through the pipeline: "of" in "a cup of tea" is weak, at the end of "what is it made of" strong.
    EXPECT_NE(en->phonemize("a cup of tea").find(" əv "), std::string::npos) << en->phonemize("a cup of tea");
    EXPECT_NE(en->phonemize("what is it made of").find("ˈʌv"), std::string::npos) << en->phonemize("what is it made of");
  }
}

TEST(EnglishLists, StressMovesWithThePartOfSpeech) {
  for (bool british : {false, true}) {
    SCOPED_TRACE(british ? "British" : "American");
    auto en = english(british);
    ASSERT_TRUE(en);
    for (const char* w : {"record", "present", "object", "permit", "conduct", "rebel", "contrast"}) {
      SCOPED_TRACE(w);
      auto noun = en->lexicon().resolve_word(w, "NN", std::nullopt, WordContext{});
      auto verb = en->lexicon().resolve_word(w, "VB", std::nullopt, WordContext{});
      ASSERT_TRUE(noun && verb);
      ASSERT_NE(*noun, *verb);
      // The noun is stressed on its first syllable, the verb on its second.
      EXPECT_LT(noun->find("ˈ"), verb->find("ˈ")) << *noun << " / " << *verb;
    }
  }
}

TEST(EnglishLists, TitleOrStreetIsDecidedByTheNextWord) {
  const struct {
    const char* text;
    const char* reads;  // the word the abbreviation stands for here
    const char* not_;
  } cases[] = {
      {"Dr. Smith called.", "doctor", "drive"},
      {"She lives on Elm Dr. now.", "drive", "doctor"},
      {"It ends at Elm Dr.", "drive", "doctor"},
      {"St. Louis is far.", "saint", "street"},
      {"Walk down Baker St. today.", "street", "saint"},
      {"Dr Watson wrote.", "doctor", "drive"},
  };
  for (bool british : {false, true}) {
    auto en = english(british);
    ASSERT_TRUE(en);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(british ? "British: " : "American: ") + c.text);
      const std::string got = en->phonemize(c.text);
      const std::string want = en->phonemize(c.reads), other = en->phonemize(c.not_);
      ASSERT_FALSE(want.empty());
      EXPECT_NE(got.find(want), std::string::npos) << got;
      EXPECT_EQ(got.find(other), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace bf::read
