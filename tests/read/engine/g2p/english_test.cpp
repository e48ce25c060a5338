// The English tokenizer, tagger and pipeline, on the fixture list.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/tokenizer.hpp"

namespace bf::read {

std::vector<std::string> split_subtokens(std::string_view text);

namespace {

using test::P;
using test::us;
using V = std::vector<std::string>;

V texts(const std::vector<TaggedToken>& t) {
  V v;
  for (const auto& x : t) v.push_back(x.text);
  return v;
}

TEST(Tokenizer, Cases) {
  EXPECT_TRUE(tokenize("").empty());
  EXPECT_TRUE(tokenize(" \t ").empty());
  auto t = tokenize("Hello, world!");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (TaggedToken{"Hello", "", false}));
  EXPECT_EQ(t[1], (TaggedToken{",", ",", true}));
  EXPECT_EQ(t[2], (TaggedToken{"world", "", false}));
  EXPECT_EQ(t[3], (TaggedToken{"!", ".", false}));
  const std::pair<std::string, V> cases[] = {
      {"Dr. Smith arrived at 5pm.", {"Dr.", "Smith", "arrived", "at", "5", "pm", "."}},
      {"U.S. e.g. end.", {"U.S.", "e.g.", "end", "."}},
      {"Wait...", {"Wait", "..."}},
      {"yes—no", {"yes", "—", "no"}},
      {"pre--post", {"pre", "--", "post"}},
      {"1990-2000", {"1990", "-", "2000"}},
      {"well-known don't 1,000 3.14 10:30 1/2 '90s 1990s", {"well-known", "don't", "1,000", "3.14", "10:30", "1/2", "'90s", "1990s"}},
      {"10km 5PM 21st", {"10", "km", "5", "PM", "21st"}},
      {"dogs' 'dogs'", {"dogs'", "'", "dogs", "'"}},
      {"and/or a,b", {"and", "/", "or", "a", ",", "b"}},
      {"me@example.com www.a.b/c https://x.y/z?q=1 site.io/path file.txt", {"me@example.com", "www.a.b/c", "https://x.y/z?q=1", "site.io/path", "file.txt"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(texts(tokenize(in)), want) << in;
  EXPECT_EQ(tokenize("1990-2000")[1].tag, "HYPH");
  EXPECT_EQ(tokenize("Wait...")[1].tag, ":");
  auto q = tokenize("\"Hi\"");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].tag, "``");
  EXPECT_EQ(q[1].tag, "");
  EXPECT_EQ(q[2].tag, "''");
  EXPECT_EQ(tokenize("a \" b")[1].tag, "''") << "a lone straight quote closes";
  EXPECT_FALSE(is_url_or_email("file.txt"));
  EXPECT_FALSE(is_url_or_email("3.14"));
  EXPECT_FALSE(is_url_or_email("e.g."));
}

std::vector<std::string> tags(const std::string& s, const EnglishLexicon& lex) {
  auto t = tokenize(s);
  tag_tokens(t, lex);
  V v;
  for (const auto& x : t) v.push_back(x.text + "/" + x.tag);
  return v;
}

std::string tag_of(const std::string& s, const std::string& word, const EnglishLexicon& lex = *us()) {
  auto t = tokenize(s);
  tag_tokens(t, lex);
  for (const auto& x : t)
    if (x.text == word) return x.tag;
  return "?";
}

TEST(Tagger, Cases) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"I read it", "read", "VBP"},          {"I have read it", "read", "VBN"},
      {"I have never read it", "read", "VBN"}, {"Read the book", "Read", "VB"},
      {"the read", "read", "NN"},            {"He used to go", "used", "VBD"},
      {"It was used to make", "used", "VBN"}, {"He is used to it", "used", "JJ"},
      {"I think that he left", "that", "IN"}, {"the car that was sold", "that", "WDT"},
      {"That is fine", "That", "DT"},        {"yes, that", "that", "DT"},
      {"NASA said it", "NASA", "NNP"},       {"NASA SAID IT TODAY", "NASA", "NN"},
      {"Paris is nice", "Paris", "NN"},      {"We love Paris", "Paris", "NNP"},
      {"grade A", "A", "NN"},                {"at 7 am", "am", "NN"},
      {"5 apples", "5", "CD"},               {"mail me@x.com now", "me@x.com", "ADD"},
      {"I", "I", "PRP"},                     {"the US and IT", "US", "NNP"},
  };
  for (const auto& [s, w, tag] : cases) EXPECT_EQ(tag_of(s, w), tag) << s << " / " << w;
  const auto empty = EnglishLexicon::parse("", false);
  EXPECT_EQ(tag_of("Paris is nice", "Paris", *empty), "NNP");
  EXPECT_EQ(tags("!! ?", *us()), (V{"!/.", "!/.", "?/."})) << "punctuation keeps the tokenizer's tags";
  for (const auto& x : tags("The quick brown fox can't jump 3 times!", *us())) EXPECT_NE(x.back(), '/') << x;
}

TEST(English, SubTokens) {
  const std::pair<std::string, V> cases[] = {
      {"iPhone", {"i", "Phone"}}, {"ABc", {"A", "Bc"}},    {"XMLParser", {"XMLParser"}}, {"rock'n'roll", {"rock'n'roll"}},
      {"'tis", {"'", "tis"}},    {"dogs'", {"dogs", "'"}}, {"a-5", {"a", "-", "5"}},     {"-5", {"-5"}},
      {"1,000.5", {"1,000.5"}},  {"a+b", {"a", "+", "b"}}, {"a'-b", {"a", "-", "b"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_subtokens(in), want) << in;
}

TEST(English, Sentences) {
  const EnglishG2p g(us(), nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"    ", ""},
      {"Hello, world.", P("hello") + ", " + P("world") + "."},
      {"(dog)", "(" + P("dog") + ")"},
      {"\"dog\"", "“" + P("dog") + "”"},
      {"dog - dog", P("dog") + " — " + P("dog")},
      {"$5", "fˈIv dˈɑləɹz"},
      {"$5 6", "fˈIv sˈɪks dˈɑləɹz"},
      {"a2b", "ɐtəbˈi"},
      {"don’t", "dˈOnt"},
      {"x²", "ˌɛkstˈu"},
      {"route66", P("route") + " sˈɪksti sˈɪks"},
      {"eBook", "ˈibˌʊk"},
      {"dogStartRoute", "dˌɔɡstˈɑɹtɹˈut"},
      {"water", "wˈɔTəɹ"},
      {"to the dog", "tə ðə dˈɔɡ"},
      {"to eight", "tʊ ˈAt"},
      {"I read it.", "ˌI ɹˈɛd ˈɪt."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(g.phonemize(in), want) << in;
}

TEST(English, FlushEnglishRun) {
  const EnglishG2p g(us(), nullptr);
  struct C {
    std::string pending, out, want;
  };
  const C cases[] = {{"   ", "abc", "abc"}, {"dog", "abc", "abc " + P("dog")}, {"dog", "abc ", "abc " + P("dog")}, {"dog", "", P("dog")}};
  for (auto c : cases) {
    flush_english_run(g, c.pending, c.out);
    EXPECT_EQ(c.out, c.want);
    EXPECT_TRUE(c.pending.empty());
  }
}

TEST(English, FoldAccents) {
  EXPECT_EQ(fold_accents("naïve Zoë Ørsted ‘x’ Æð"), "naive Zoe Orsted 'x' Æð");
  EXPECT_FALSE(BartG2p::predict(nullptr, "anything"));
}

}  // namespace
}  // namespace bf::read
