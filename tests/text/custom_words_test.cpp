#include <gtest/gtest.h>

#include "text/custom_words.hpp"

using namespace bf::text;

TEST(CustomWords, PhoneticCode) {
  struct Case { const char* key; const char* code; };
  for (auto c : std::initializer_list<Case>{{"smith", "s530"}, {"smyth", "s530"}, {"robert", "r163"},
                                             {"rupert", "r163"}, {"pfister", "p123"}, {"ashcraft", "a261"},
                                             {"a", "a000"}, {"lee", "l000"}}) {
    EXPECT_EQ(phonetic_code(c.key), c.code) << c.key;
  }
}

TEST(CustomWords, EditDistance) {
  EXPECT_EQ(edit_distance(U"kubernetis", U"kubernetes"), 1u);
  EXPECT_EQ(edit_distance(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(edit_distance(U"", U"abc"), 3u);
  EXPECT_EQ(edit_distance(U"same", U"same"), 0u);
}

TEST(CustomWords, Corrections) {
  struct Case {
    std::vector<std::string> words;
    double threshold;
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      // Two-word window, suffix kept.
      {{"ChatGPT"}, 0.18, "I asked chat gpt.", "I asked ChatGPT."},
      {{"ChatGPT"}, 0.18, "CHAT GPT", "CHATGPT"},
      {{"ChatGPT"}, 0.18, "Chat gpt", "ChatGPT"},
      // The first word of the window has trailing punctuation: no join.
      {{"ChatGPT"}, 0.18, "chat, gpt", "chat, gpt"},
      // One substitution in ten letters: score 0.1.
      {{"Kubernetes"}, 0.18, "we use kubernetis now", "we use Kubernetes now"},
      {{"Kubernetes"}, 0.18, "cubernetes", "Kubernetes"},
      // Exact matches need a score strictly below the threshold.
      {{"Kubernetes"}, 0.0, "kubernetes", "kubernetes"},
      // The "&" key.
      {{"AT&T"}, 0.18, "call at and t today", "call AT&T today"},
      {{"AT&T"}, 0.18, "att", "AT&T"},
      // Words with letters outside ASCII never match and never form a window.
      {{"Zürich"}, 0.18, "zurich zürich", "zurich zürich"},
      {{"Zurich"}, 0.18, "zürich", "zürich"},
      // A long custom word can match only a window close enough in length.
      // ("york stock exchange" is three deletions from the 20-letter key: score 0.15.)
      {{"New York Stock Exchange"}, 0.18, "new york stock exchange", "new New York Stock Exchange"},
      {{"New York Stock Exchange"}, 0.18, "new york stock", "new york stock"},
      {{"Visual Studio Code"}, 0.18, "visual studio code", "Visual Studio Code"},
      // Prefix and suffix of the window survive.
      {{"Brook Fen"}, 0.18, "(brook fenn)!", "(Brook Fen)!"},
      // Phonetic help: "smyth" scores 0.2 * 0.3 against "smith".
      {{"Smith"}, 0.18, "mr smyth", "mr Smith"},
      {{"Smith"}, 0.05, "mr smyth", "mr smyth"},
      // No keys: white space is still normalised.
      {{"Ça va"}, 0.18, "a\n\nb   c", "a b c"},
      // A bare mark after a word is not glued to the custom word.
      {{"Chat"}, 0.18, "I use chat — daily", "I use Chat — daily"},
      {{"Chat"}, 0.18, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_custom_words(c.in, c.words, c.threshold), c.out) << c.in;
  }
}

TEST(CustomWords, EarlierKeyWinsOnEqualScores) {
  // "teh" is one substitution from both keys.
  EXPECT_EQ(apply_custom_words("tex", {"Tea", "Ted"}, 0.5), "Tea");
  EXPECT_EQ(apply_custom_words("tex", {"Ted", "Tea"}, 0.5), "Ted");
}
