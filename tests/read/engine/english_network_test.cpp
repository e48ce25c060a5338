// The English fallback networks the program carries, through the read engine's English front
// end: both dialects load one, words no list knows are spoken instead of skipped, and on
// dictionary words kept out of training the guesses stay close to the dictionary.
#include <gtest/gtest.h>

#include <sstream>

#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/unicode.hpp"
#include "read/engine/kokoro_voice.hpp"

namespace bf::read {
namespace {

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(EnglishNetwork, ASentenceOfMadeUpAndRareWordsHasNoSilentWord) {
  // Made-up words first (no list knows them), then rare ones and a possessive name.
  const std::vector<std::string> made_up = {"zorblattic", "quimfrazzle", "snorgled", "glimmerwocks", "fnarp"};
  const std::string sentence = "The zorblattic quimfrazzle snorgled past Dzhugashvili's vexillological glimmerwocks, fnarp.";
  for (bool british : {false, true}) {
    SCOPED_TRACE(british ? "British" : "American");
    auto en = english_resources(british);
    ASSERT_TRUE(en) << en.error();
    ASSERT_NE((*en)->fallback(), nullptr) << "the dialect's network did not load";
    for (const auto& w : made_up) EXPECT_FALSE((*en)->lexicon().knows(w)) << w << " is in the list: not made up";
    for (const auto& w : words_of(sentence)) {
      std::string bare = w;
      while (!bare.empty() && (bare.back() == ',' || bare.back() == '.')) bare.pop_back();
      EXPECT_NE((*en)->phonemize(bare), "") << bare << " is silent";
    }
    const auto spoken = words_of((*en)->phonemize(sentence));
    std::size_t voiced = 0;
    for (const auto& w : spoken) voiced += uni::decode(w).size() > 1;
    EXPECT_GE(voiced, words_of(sentence).size()) << (*en)->phonemize(sentence);
  }
}

TEST(EnglishNetwork, HeldOutDictionaryWordsComeOutCloseToTheDictionary) {
  // Every hundredth word the trainer held out (tools/g2p_train), none of them trained on.
  const char* held_out[] = {"abashed",  "appearing",   "binge",       "bulged",       "comity",     "defame",   "druck",
                            "exasperation", "gawker",  "harmonizes",  "inadequate",   "kearse",     "leiss",    "matlack",
                            "morison",  "oberholtzer", "pennbancorp", "prius",        "reverberated", "schou",  "snodgrass",
                            "sudanese", "trubey",      "viral",       "zorzi"};
  for (bool british : {false, true}) {
    SCOPED_TRACE(british ? "British" : "American");
    auto en = english_resources(british);
    ASSERT_TRUE(en) << en.error();
    ASSERT_NE((*en)->fallback(), nullptr);
    std::size_t errors = 0, length = 0;
    std::string misses;
    for (const char* w : held_out) {
      auto want = (*en)->lexicon().plain_pronunciation(w);
      ASSERT_TRUE(want) << w;
      auto got = BartG2p::predict((*en)->fallback(), w);
      ASSERT_TRUE(got) << w;
      const auto d = edit_distance(uni::decode(*got), uni::decode(*want));
      errors += d;
      length += uni::decode(*want).size();
      if (d) misses += std::string(w) + ": " + *got + " for " + *want + "\n";
    }
    const double per = static_cast<double>(errors) / static_cast<double>(length);
    RecordProperty(british ? "british_phoneme_error_rate" : "american_phoneme_error_rate", std::to_string(per));
    // The trained networks come out near 0.16 on all held-out words; a broken one near 1.
    EXPECT_LT(per, 0.3) << misses;
  }
}

}  // namespace
}  // namespace bf::read
