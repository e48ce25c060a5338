// The stress rule, the word list's rules and the number reader, on the hand-made fixture list.
#include <gtest/gtest.h>

#include <zlib.h>

#include "fixture.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/stress.hpp"

namespace bf::read {
namespace {

using test::P;
using test::us;
using test::gb;
using O = std::optional<std::string>;

TEST(Stress, AdjustStress) {
  struct C {
    O in;
    std::optional<double> level;
    O want;
  };
  const C cases[] = {
      {"kæt", 2, "kˈæt"},  {"kæt", 0.5, "kˌæt"}, {"kˌæt", 1, "kˈæt"}, {"ˈkæt", -2, "kæt"}, {"ˈkæt", -0.5, "ˌkæt"},
      {"ˌkæt", -0.5, "ˌkæt"}, {"nt", 2, "nt"},   {std::nullopt, 2, std::nullopt}, {"kˈæt", std::nullopt, "kˈæt"},
      {"ˈaˌb", -1, "ˌab"}, {"kæt", 0, "kˌæt"},
  };
  for (const auto& c : cases) EXPECT_EQ(adjust_stress(c.in, c.level), c.want) << c.in.value_or("none");
  EXPECT_EQ(place_stress_marks("kætˈ"), "kætˈ");
  EXPECT_EQ(place_stress_marks("ˈstrIk"), "strˈIk");
  EXPECT_EQ(place_stress_marks("ˌˈkæt"), "kˈˌæt") << "marks before one vowel are ordered by code point";
}

TEST(Lexicon, CaseVariantsTagsAndContext) {
  const auto& L = *us();
  WordContext none;
  EXPECT_EQ(L.resolve_word("Hello", "NN", 0.5, none), "həlˈO");
  EXPECT_TRUE(L.contains("IoT"));
  EXPECT_FALSE(L.contains("IOT"));
  EXPECT_FALSE(L.contains("iot"));
  EXPECT_EQ(L.resolve_word("read", "VBD", std::nullopt, none), "ɹˈɛd");
  EXPECT_EQ(L.resolve_word("read", "NN", std::nullopt, none), "ɹˈid");
  EXPECT_EQ(L.resolve_word("be", "VB", std::nullopt, WordContext{false, std::nullopt}), "bˈi");
  EXPECT_EQ(L.resolve_word("be", "VB", std::nullopt, WordContext{false, true}), "bi");
  EXPECT_EQ(L.resolve_word("XYZ", "NN", 2, none), "ˌɛkswˌIzˈi");
  EXPECT_EQ(L.resolve_word("NASA", "NN", 2, none), "nˈæsə");
  EXPECT_EQ(L.resolve_word("NASA", "NNP", 2, none), "nˈæsə");
  EXPECT_EQ(L.resolve_word("NATO", "NNP", 2, none), "ˌɛnˌAtˌiˈO") << "an NNP entry without primary stress is spelled";
  EXPECT_EQ(L.resolve_word("NATO", "NN", 2, none), "nˈAtO");
  EXPECT_EQ(L.resolve_word("the", "DT", std::nullopt, WordContext{false, true}), "ði");
  EXPECT_EQ(L.resolve_word("the", "DT", std::nullopt, WordContext{false, false}), "ðə");
  EXPECT_EQ(L.resolve_word("to", "TO", std::nullopt, WordContext{false, true}), "tʊ");
  EXPECT_EQ(L.resolve_word("to", "TO", std::nullopt, WordContext{false, false}), "tə");
  EXPECT_EQ(L.resolve_word("to", "TO", std::nullopt, none), "tˈu");
  EXPECT_EQ(L.resolve_word("used", "VBD", std::nullopt, WordContext{true, false}), "jˈust");
  EXPECT_EQ(L.resolve_word("used", "VBD", std::nullopt, none), "jˈuzd");
  EXPECT_EQ(L.resolve_word("a", "DT", std::nullopt, none), "ɐ");
  EXPECT_EQ(L.resolve_word("%", "NN", std::nullopt, none), "pəɹsˈɛnt");
  EXPECT_EQ(L.resolve_word(".", "ADD", std::nullopt, none), "dˌɑt");
  EXPECT_EQ(L.resolve_word(".", "NN", std::nullopt, none), std::nullopt);
  EXPECT_EQ(L.resolve_word("vs.", "IN", std::nullopt, none), "vˈɜɹsəs");
}

TEST(Lexicon, DottedAbbreviationsAreSpelled) {
  const auto& L = *us();
  EXPECT_EQ(L.resolve_word("U.S.", "NNP", 2, {}), "jˌuˈɛs") << "spelled even though u.s. is listed";
  EXPECT_EQ(L.resolve_word("e.g", "NN", std::nullopt, {}), "ˌiʤˈi");
  EXPECT_EQ(L.resolve_word("etc.", "NN", std::nullopt, {}), "ˌɛtsˈɛtəɹə");
}

TEST(Lexicon, DerivedForms) {
  EXPECT_EQ(us()->resolve_word("podcasts", "NNS", std::nullopt, {}), "pˈɔdkˌæsts");
  EXPECT_EQ(us()->resolve_word("tweeting", "VBG", std::nullopt, {}), "twˈiɾɪŋ");
  EXPECT_EQ(gb()->resolve_word("tweeting", "VBG", std::nullopt, {}), "twˈiːtɪŋ");
  EXPECT_EQ(us()->resolve_word("blogged", "VBD", std::nullopt, {}), std::nullopt) << "a doubled consonant is not undone";
  const std::tuple<std::string, bool, O> ed[] = {
      {"bˈɛd", false, "bˈɛdᵻd"}, {"bˈɛd", true, "bˈɛdɪd"},  {"fˈɪt", false, "fˈɪɾᵻd"},
      {"fˈɪt", true, "fˈɪtɪd"},  {"lˈɪft", false, "lˈɪftᵻd"}, {"t", false, "tɪd"}, {"sˈi", false, "sˈid"},
      {"kˈæp", false, "kˈæpt"},
  };
  for (const auto& [in, british, want] : ed) EXPECT_EQ(append_ed(in, british), want) << in;
  EXPECT_EQ(append_ing(O("fˈɑːðə"), true), std::nullopt);
  EXPECT_EQ(append_s(O("dˈɔɡ"), false), "dˈɔɡz");
  EXPECT_EQ(append_s(O("bˈʌs"), false), "bˈʌsᵻz");
  EXPECT_EQ(append_s(O("bˈʌs"), true), "bˈʌsɪz");
  EXPECT_EQ(append_s(O(""), false), std::nullopt);
}

std::string deflate(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A damaged list is a load error, never a process stop.
TEST(Lexicon, DamagedListsAreErrors) {
  auto ok = lexicon_from_deflate(deflate("hello\thəlˈO\n"), false);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->plain_pronunciation("hello"), "həlˈO");
  auto bad = lexicon_from_deflate("\xff\xfe garbage", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "English word list is valid DEFLATE");
  auto latin1 = lexicon_from_deflate(deflate("caf\xe9\tkæf\n"), false);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "English word list is UTF-8");
  auto cut = deflate("hello\thəlˈO\nworld\twˈɜɹld\n");
  EXPECT_FALSE(lexicon_from_deflate(cut.substr(0, cut.size() / 2), false));
}

TEST(Lexicon, EmbeddedListsLoad) {
  for (bool british : {false, true}) {
    auto l = load_english_lexicon(british);
    ASSERT_TRUE(l) << l.error();
    EXPECT_GT((*l)->size(), 200000u);
    EXPECT_EQ((*l)->plain_pronunciation("hello"), british ? "həlˈQ" : "həlˈO");
    EXPECT_EQ((*l)->plain_pronunciation("tweet"), british ? "twˈiːt" : "twˈit");
    EXPECT_TRUE((*l)->is_tagged("read"));
    EXPECT_EQ((*l)->plain_pronunciation("W"), british ? "dˈʌbᵊljuː" : "dˈʌbᵊljˌu");
  }
}

std::string J(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

TEST(Numbers, Readings) {
  const auto& L = *us();
  const std::string pt = *adjust_stress(P("point"), -2.0);
  const std::string cents = "sˈɛnts", dollars = "dˈɑləɹz";
  struct C {
    const char* text;
    std::optional<char32_t> cur;
    bool ws;
    O want;
  };
  const C cases[] = {
      {"-5", {}, true, J({P("minus"), P("five")})},
      {"-1990", {}, true, J({P("minus"), P("one"), P("thousand"), P("nine"), P("hundred"), P("ninety")})},
      {"1st", {}, true, P("first")},
      {"22nd", {}, true, J({P("twenty"), P("second")})},
      {"100th", {}, true, J({P("one"), P("hundredth")})},
      {"1,000th", {}, true, J({P("one"), P("thousandth")})},
      {"1990", U'$', true, J({P("one"), P("thousand"), P("nine"), P("hundred"), P("ninety"), dollars})},
      {"5.50", U'$', true, J({P("five"), dollars, P("and"), P("fifty"), cents})},
      {"0.99", U'$', true, J({P("ninety"), P("nine"), cents})},
      {"1", U'$', true, J({P("one"), P("dollar")})},
      {"5.5", U'$', true, J({P("five"), dollars, P("and"), P("five"), cents})},
      {"0", U'$', true, J({P("zero"), dollars})},
      {"2.50", U'£', true, J({P("two"), "pˈWndz", P("and"), P("fifty"), P("pence")})},
      {"1.01", U'£', true, J({P("one"), P("pound"), P("and"), P("one"), P("pence")})},
      {"5.123", U'$', true, J({P("five"), pt, P("one"), P("two"), P("three")})},
      {"0.50", {}, true, J({P("zero"), pt, P("five")})},
      {".50", {}, true, J({pt, P("five"), P("zero")})},
      {"1990", {}, true, J({P("nineteen"), P("ninety")})},
      {"1990s", {}, true, J({P("nineteen"), P("ninety")}) + "z"},
      {"1905", {}, true, J({P("nineteen"), P("oh"), P("five")})},
      {"1900", {}, true, J({P("nineteen"), P("hundred")})},
      {"2000", {}, true, J({P("two"), P("thousand")})},
      {"2007", {}, true, J({P("two"), P("thousand"), P("seven")})},
      {"2010", {}, true, J({P("twenty"), P("ten")})},
      {"305", {}, false, J({P("three"), "O", P("five")})},
      {"345", {}, false, J({P("three"), P("forty"), P("five")})},
      {"300", {}, false, J({P("three"), P("hundred")})},
      // Four digits are a year before digit groups are tried, so 2024 reads as one.
      {"2024", {}, false, J({P("twenty"), P("twenty"), P("four")})},
      {"20245", {}, false, J({P("two"), P("zero"), P("two"), P("four"), P("five")})},
      {"035", {}, false, J({P("zero"), P("three"), P("five")})},
      {"3.14", {}, false, J({P("three"), P("fourteen")})},
      {"1.05", {}, false, J({P("one"), P("zero"), P("five")})},
      {"1.2.3", {}, false, J({P("one"), P("two"), P("three")})},
      {"10.20", {}, false, J({P("ten"), P("twenty")})},
  };
  for (const auto& c : cases) EXPECT_EQ(L.read_number(c.text, c.cur, c.ws), c.want) << c.text;
}

// Values the number words cannot say are read digit by digit, never as a wrong number.
TEST(Numbers, TooLargeValuesAreReadDigitByDigit) {
  const auto& L = *us();
  std::string big = "1" + std::string(21, '0');
  std::vector<std::string> words{P("one")};
  for (int i = 0; i < 21; ++i) words.push_back(P("zero"));
  std::string want;
  for (const auto& w : words) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(L.read_number(big, std::nullopt, true), want);
  const std::string forty(40, '9');
  auto r = L.read_number(forty, std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->begin(), r->end(), ' '), 39) << *r;
  EXPECT_EQ(L.read_number("999999999999999999999", std::nullopt, true)->substr(0, P("nine").size()), P("nine"));
  EXPECT_NE(L.read_number("999999999999999999999", std::nullopt, true)->find("θˈWzənd"), std::string::npos)
      << "just below 10^21 is still read as a number";
}

}  // namespace
}  // namespace bf::read
