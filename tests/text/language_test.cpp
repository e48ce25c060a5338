#include <gtest/gtest.h>

#include "text/language.hpp"

using namespace bf::text;
using Langs = std::vector<std::string>;

TEST(Language, Iso639Table) {
  EXPECT_EQ(find_iso639_1("en")->code3, "eng");
  EXPECT_EQ(find_iso639_1("he")->name, "Hebrew");
  EXPECT_EQ(find_iso639_3("fas")->code1, "fa");
  EXPECT_EQ(find_iso639_1("xx"), nullptr);
  std::size_t rows = 0;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) rows += find_iso639_1(std::string{a, b}) != nullptr;
  EXPECT_EQ(rows, 184u);  // every ISO 639-1 code
}

TEST(Language, DetectionLanguages) {
  EXPECT_EQ(detection_languages({"en-US", "zh_Hant", "xx", "pt"}), (Langs{"eng", "cmn", "por"}));
  EXPECT_EQ(detection_languages({" DE ", "rus", "cmn", "e", "", "-x", "toolong", "zzz"}),
            (Langs{"deu", "rus", "cmn"}));
  // A real language the identifier cannot tell by script is skipped.
  EXPECT_EQ(detection_languages({"ab"}), Langs{});
}

TEST(Language, DetectTextLanguage) {
  struct Case {
    const char* text;
    Langs languages;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Latin is shared by many languages: only a list that leaves one answers.
      {"Hello there, how are you?", {}, std::nullopt},
      {"Hello there, how are you?", {"en", "ru", "he"}, "en"},
      {"Hallo, wie geht's?", {"en", "de"}, std::nullopt},
      // Cyrillic.
      {"Привет, как дела?", {"en", "ru"}, "ru"},
      {"Привет, как дела?", {"ru", "uk"}, std::nullopt},
      {"Привет, как дела?", {}, std::nullopt},
      // Hebrew.
      {"שלום, מה שלומך?", {"en-US", "he"}, "he"},
      {"שלום, מה שלומך?", {"he", "yi"}, std::nullopt},
      // Arabic.
      {"مرحبا كيف حالك", {"ar", "en"}, "ar"},
      {"مرحبا كيف حالك", {"ar", "fa"}, std::nullopt},
      // Han: Mandarin without kana, Japanese with it.
      {"你好，世界", {}, "zh"},
      {"你好，世界", {"zh-CN", "en"}, "zh"},
      {"こんにちは世界", {}, "ja"},
      {"こんにちは世界", {"zh", "en"}, std::nullopt},
      // Devanagari.
      {"नमस्ते दुनिया", {"hi", "en"}, "hi"},
      {"नमस्ते दुनिया", {"hi", "mr"}, std::nullopt},
      // Scripts of one language answer on their own.
      {"안녕하세요", {}, "ko"},
      {"Καλημέρα", {}, "el"},
      // Mixed: no script holds a clear majority.
      {"hello мир", {"en", "ru"}, std::nullopt},
      {"Hello world and more words here мир", {"en", "ru"}, "en"},
      // Empty, letterless, and lists that map to nothing.
      {"", {}, std::nullopt},
      {"123 ... !!!", {"en"}, std::nullopt},
      {"Hello", {"xx", "qqq"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string langs;
    for (const auto& l : c.languages) langs += l + ",";
    EXPECT_EQ(detect_text_language(c.text, c.languages), c.expected) << c.text << " [" << langs << "]";
  }
}
