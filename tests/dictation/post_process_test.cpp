// The post-processing pipeline: the Chinese conversion against OpenCC's own command line,
// the script helpers, and what the pipeline records about the steps that changed the text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "dictation/post_process.hpp"
#include "fake_pipeline_ports.hpp"

namespace bf::dictation {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "bf-post-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What OpenCC's command-line tool makes of `text` with the configuration.
std::string opencc_cli(const std::string& config, const std::string& text) {
  TempDir d;
  auto in = d.path / "in.txt";
  auto out = d.path / "out.txt";
  std::ofstream(in, std::ios::binary) << text;
  std::string cmd = "opencc -c " + config + ".json -i '" + in.string() + "' -o '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ChineseConversion, EqualsTheCommandLineOutput) {
  const std::vector<std::string> sentences = {
      "我们今天在软件里打开鼠标设置。",
      "这个程序的内存和硬盘都不够用了",
      "头发发现了一个问题，后来他干了一杯酒。",
      "请把打印机连接到网络上, then print 2 copies.",
      "台湾的計程車與大陸的出租车",
      "",
  };
  for (const auto& s : sentences) {
    auto tw = convert_chinese("s2tw", s);
    ASSERT_TRUE(tw) << tw.error().full();
    EXPECT_EQ(*tw, opencc_cli("s2tw", s)) << s;
    auto sp = convert_chinese("tw2sp", *tw);
    ASSERT_TRUE(sp) << sp.error().full();
    EXPECT_EQ(*sp, opencc_cli("tw2sp", *tw)) << *tw;
  }
  EXPECT_FALSE(convert_chinese("no-such-conversion", "x"));
}

TEST(Script, DominantScriptNeedsMoreThanHalf) {
  struct Case {
    std::string text;
    std::optional<std::string> script;
  };
  const std::vector<Case> cases = {
      {"hello world", "latin"},
      {"abc где", std::nullopt},  // three and three
      {"Привет, мир", "cyrillic"},
      {"日本語のテキスト", "cjk"},
      {"한국어", "hangul"},
      {"123 !?", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_script(c.text), c.script) << c.text;
  EXPECT_EQ(detect_script("שלום עולם hi"), "hebrew");    // 8 Hebrew of 10
  EXPECT_EQ(detect_script("שלום big world"), "latin");   // 4 Hebrew of 12
  EXPECT_EQ(detect_script("שלום word"), std::nullopt);   // 4 of 8: not more than half
}

TEST(Script, ExpectedScriptByPrimarySubtag) {
  EXPECT_EQ(expected_script("he"), "hebrew");
  EXPECT_EQ(expected_script("zh-Hant"), "cjk");
  EXPECT_EQ(expected_script("pt_BR"), "latin");
  EXPECT_EQ(expected_script("sr-Latn"), "cyrillic");
  EXPECT_EQ(expected_script("EN"), std::nullopt);  // case-sensitive
  EXPECT_EQ(expected_script("fil"), std::nullopt);
  EXPECT_EQ(expected_script(""), std::nullopt);
}

TEST(Script, StripZeroWidthRemovesOnlyThoseFour) {
  EXPECT_EQ(strip_zero_width("\u200Ba\u200Cb\u200D c\uFEFF "), "ab c ");
  EXPECT_EQ(strip_zero_width("  plain  "), "  plain  ");
}

struct Pipeline : ::testing::Test {
  TempDir dir;
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path);
  PostProcessContext app;
  Pipeline() { app.settings = store; }
  void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(store->update_settings(f)); }
};

TEST_F(Pipeline, ZhHantConvertsAndOtherChineseTagsDoNot) {
  set([](auto& s) {
    s.auto_fix_transcripts = false;
    s.selected_language = "zh-Hant";
  });
  auto r = post_process_transcription(app, "软件和鼠标", false, false, false);
  EXPECT_NE(r.text, "软件和鼠标");
  EXPECT_EQ(r.text, opencc_cli("s2tw", "软件和鼠标"));
  EXPECT_EQ(r.language, "zh-Hant");
  EXPECT_EQ(r.post_processed_text, r.text);

  for (std::string tag : {"zh", "zh-CN", "zh-hant"}) {
    set([&](auto& s) { s.selected_language = tag; });
    auto p = post_process_transcription(app, "软件和鼠标", false, false, false);
    EXPECT_EQ(p.text, "软件和鼠标") << tag;
    EXPECT_EQ(p.post_processed_text, std::nullopt) << tag;
  }
}

TEST_F(Pipeline, EffectiveLanguageComesFromTheModelAndTheAltPair) {
  set([](auto& s) {
    s.selected_language = "fr";
    s.alt_input_language = "zh-Hans";
    s.selected_model = "m";
  });
  // No model loaded: the selected one is asked; not in the catalog: the language in force as it stands.
  auto models = std::make_shared<testing::FakeSpeechModels>();
  app.speech_models = models;
  EXPECT_EQ(post_process_transcription(app, "x", false, false, false).language, "fr");
  auto alt = post_process_transcription(app, "軟體", false, true, false);
  EXPECT_EQ(alt.language, "zh-Hans");
  EXPECT_EQ(alt.text, opencc_cli("tw2sp", "軟體"));
  EXPECT_EQ(models->asked, (std::vector<std::string>{"m", "m"}));
  // The loaded model is asked in its place, and its own tag of the language is the one in force.
  models->loaded = "loaded";
  models->languages = [](std::string_view id) -> std::optional<ModelLanguages> {
    if (id != "loaded") return std::nullopt;
    return ModelLanguages{{"en", "fr-FR"}, false};
  };
  EXPECT_EQ(post_process_transcription(app, "x", false, false, false).language, "fr-FR");
  EXPECT_EQ(models->asked.back(), "loaded");
}

TEST_F(Pipeline, PostProcessedTextOnlyWhenAStepChangedTheText) {
  auto same = post_process_transcription(app, "hello  world", false, false, false);
  EXPECT_EQ(same.text, "hello  world");
  EXPECT_EQ(same.post_processed_text, std::nullopt);
  EXPECT_FALSE(same.translated);

  auto punct = post_process_transcription(app, "hello comma world period", false, false, false);
  EXPECT_EQ(punct.text, "hello, world.");
  EXPECT_EQ(punct.post_processed_text, "hello, world.");
  EXPECT_EQ(punct.post_process_prompt, std::nullopt);

  set([](auto& s) { s.spoken_punctuation_enabled = false; });
  EXPECT_EQ(post_process_transcription(app, "hello comma", false, false, false).text, "hello comma");

  auto blank = post_process_transcription(app, "   ", true, false, false);
  EXPECT_EQ(blank.text, "   ");
  EXPECT_EQ(blank.post_processed_text, std::nullopt);
}

}  // namespace
}  // namespace bf::dictation
