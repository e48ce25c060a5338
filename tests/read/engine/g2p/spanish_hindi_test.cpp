// The Spanish and Hindi front ends on the worked words and sentences of their rules.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/hindi.hpp"
#include "read/engine/g2p/spanish.hpp"

namespace bf::read {
namespace {

using V = std::vector<std::string>;

std::string joined(const V& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(Spanish, Words) {
  const std::pair<std::string, std::string> cases[] = {
      {"hoy", "ˈoɪ"},          {"rey", "rˈA"},           {"muy", "mˈuj"},         {"ser", "sˈer"},
      {"tengo", "tˈɛŋGo"},     {"méxico", "mˈɛxiko"},    {"cliente", "kliˈente"}, {"cuando", "kwˌanDo"},
      {"hablar", "aBlˈaɾ"},    {"ciudad", "θjuDˈaD"},    {"universidad", "ˌuniBˌeɾsiDˈaD"},
      {"de", "De"},            {"rápidamente", "rˈapiDamˈente"}, {"tv", "tBˈ"},
  };
  for (const auto& [w, want] : cases) EXPECT_EQ(spanish_phonemize(w), want) << w;
}

TEST(Spanish, Sentences) {
  const std::pair<std::string, std::string> cases[] = {
      {"ciudad", "θjuðˈad"},
      {"ciudad antigua", "θjuðˈað antˈiɣwa"},
      {"un vaso", "ˈum bˈaso"},
      {"Hablar", "aβlˈaɾ"},
      {"¿Qué?", "¿kˈe?"},
      {"1.000.000", "ˈun miʎˈon"},
      {"5km", spanish_front_end("cincokm")},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(spanish_front_end(s), want) << s;
  EXPECT_EQ(spanish_front_end("3,14"), spanish_front_end("tres coma catorce"));
  EXPECT_EQ(spanish_front_end("1,05"), spanish_front_end("uno coma cero cinco"));
  EXPECT_EQ(spanish_front_end("1.5"), spanish_front_end("uno punto cinco"));
  EXPECT_EQ(spanish_front_end("5%"), spanish_front_end("cinco por ciento"));
  EXPECT_EQ(spanish_front_end("$"), spanish_front_end("dólares"));
  // Too large for the number words: digit by digit (mended; the rule would say "cero").
  EXPECT_EQ(spanish_front_end("99999999999999999999"), spanish_front_end(joined(V(20, "nueve"))));
}

TEST(Spanish, NumberWords) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "cero"}, {21, "veintiuno"}, {100, "cien"}, {101, "ciento uno"}, {21000, "veintiún mil"},
      {31000, "treinta y un mil"}, {101000, "ciento un mil"}, {1000000, "un millón"},
      {2000000000, "dos mil millones"}, {1000000000000, "un millón millones"}, {1999, "mil novecientos noventa y nueve"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(joined(spanish_number_words(n)), want) << n;
}

TEST(Hindi, Words) {
  const std::pair<std::string, std::string> cases[] = {
      {"कमला", "kˈʌmlˌaː"}, {"समय", "sˈʌmˌɛj"}, {"हिंदी", "hˈi\u0303di"}, {"धर्म", "dʰˈʌrm"},
      {"पत्थर", "pˈʌtʰːəɾ"}, {"क्या", "kːjaː"},  {"हंस", "hˈʌns"},  {"क्", ""}, {"ः", ""},
  };
  for (const auto& [w, want] : cases) EXPECT_EQ(hindi_phonemize(w), want) << w;
}

TEST(Hindi, Sentences) {
  const EnglishG2p en(test::us(), nullptr);
  EXPECT_EQ(hindi_front_end("। ।  ।", &en), "");
  EXPECT_EQ(hindi_front_end("राम-श्याम", &en), hindi_phonemize("राम") + hindi_phonemize("श्याम"));
  EXPECT_EQ(hindi_front_end("राम - श्याम", &en), hindi_phonemize("राम") + " " + hindi_phonemize("श्याम"));
  EXPECT_EQ(hindi_front_end("5%", &en), hindi_phonemize("पाँच") + " " + hindi_phonemize("प्रतिशत"));
  EXPECT_EQ(hindi_front_end("1,00,000", &en), hindi_front_end("एक लाख", &en));
  EXPECT_EQ(hindi_front_end("1५", &en), hindi_front_end("पंद्रह", &en)) << "ASCII and Devanagari digits form one number";
  EXPECT_EQ(hindi_front_end("hello नमस्ते", &en), test::P("hello") + " " + hindi_phonemize("नमस्ते"));
  EXPECT_EQ(hindi_front_end("don't", &en), "dˈOnt");
  EXPECT_EQ(hindi_front_end("क,ख", &en), "kˈʌ, kʰˈʌ");
  EXPECT_EQ(hindi_front_end("क ,ख", &en), "kˈʌ, kʰˈʌ");
  // A digit run too long for the number words is read digit by digit (mended: no saturation).
  EXPECT_EQ(hindi_front_end("99999999999999999999999", &en), hindi_front_end(joined(V(23, "नौ")), &en));
}

TEST(Hindi, NumberWords) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "शून्य"}, {100, "एक सौ"}, {250000, "दो लाख पचास हज़ार"}, {1000000000, "एक सौ करोड़"}, {99, "निन्यानवे"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(joined(hindi_number_words(n)), want) << n;
}

}  // namespace
}  // namespace bf::read
