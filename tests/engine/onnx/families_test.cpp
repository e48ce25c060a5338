// The seven ONNX families on tiny rigged graphs: each decodes the text its graph was rigged
// for, and the family's own rules (prompts, budgets, name aliases, short audio) hold.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/onnx/canary/canary.hpp"
#include "engine/onnx/cohere/cohere.hpp"
#include "engine/onnx/core/tokens.hpp"
#include "engine/onnx/gigaam/gigaam.hpp"
#include "engine/onnx/moonshine/moonshine.hpp"
#include "engine/onnx/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/onnx/onnx_fixture_dir.hpp"
#include "engine/onnx/parakeet/parakeet.hpp"
#include "engine/onnx/sense_voice/sense_voice.hpp"

namespace bf::onnx {
namespace {

std::vector<float> clip(std::size_t n = 32000) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));
  return x;
}

template <typename T>
T must(Res<T> r) {
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

TEST(SenseVoice, DecodesTheRiggedPathAfterTheFourTags) {
  auto e = must(SenseVoiceEngine::load(fixture_dir() / "sense_voice"));
  auto r = must(e.transcribe(clip(), "en", true));
  EXPECT_EQ(r.text, "hello world don't");
  ASSERT_EQ(r.segments.size(), 4u);
  EXPECT_EQ(r.segments[0].text, "\xE2\x96\x81hello");
  // "hello" is emitted at frame 5: (5 - 4) × 0.06 s.
  EXPECT_EQ(r.segments[0].start_ms, 60);
  EXPECT_EQ(r.segments[0].end_ms, r.segments[1].start_ms);
  EXPECT_EQ(r.segments[3].end_ms, r.segments[3].start_ms + 60);
}

TEST(SenseVoice, ShortAudioLanguagesAndTheBuiltInTable) {
  auto e = must(SenseVoiceEngine::load(fixture_dir() / "sense_voice"));
  EXPECT_EQ(must(e.transcribe(clip(1000), "en", true)).text, "");  // no LFR row: not run
  auto tags_only = must(e.transcribe(clip(1600), "", false));      // one row: the four tags alone
  EXPECT_EQ(tags_only.text, "");
  auto fr = e.transcribe(clip(), "fr", true);
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().display(), "config error: Unknown language: fr");
  EXPECT_EQ(e.language_ids().at("ko"), 12);
  EXPECT_EQ(e.language_ids().at("auto"), 0);
}

TEST(SenseVoice, NanoExportsTakeFeaturesAloneAndBase64Pieces) {
  log::ScopedCapture cap;
  auto e = must(SenseVoiceEngine::load(fixture_dir() / "sense_voice_nano"));
  EXPECT_TRUE(e.is_nano());
  EXPECT_TRUE(cap.contains("FunASR Nano model detected, applying base64 decode to tokens"));
  EXPECT_EQ(must(e.transcribe(clip(), "", true)).text, "hello world don't");
}

TEST(Parakeet, TransducerStepsGiveTextTimesAndSentences) {
  auto e = must(ParakeetEngine::load(fixture_dir() / "parakeet"));
  auto r = must(e.transcribe_samples(clip()));
  EXPECT_EQ(r.text, "hello, world.");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "hello, world.");
  EXPECT_EQ(r.segments[0].start_ms, 0);  // 0.08 − 0.25, raised to 0
  EXPECT_EQ(r.segments[0].end_ms, 320 + 50 - 250);
}

TEST(Parakeet, AtMostTenSymbolsPerFrame) {
  auto e = must(ParakeetEngine::load(fixture_dir() / "parakeet_busy_frame"));
  std::vector<float> w(8000, 0.0f);
  const std::int64_t len = 8000;
  auto r = must(e.transcribe(w, std::span(&len, 1), w.size()));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].timestamps.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(r[0].timestamps[static_cast<size_t>(i)], 0.0f);
  EXPECT_FLOAT_EQ(r[0].timestamps[10], 0.08f);
  EXPECT_FLOAT_EQ(r[0].timestamps[11], 0.08f);
}

TEST(Parakeet, EqualScoresGoToTheLaterIndex) {
  // The joint scores "hello" (0) and "world" (2) alike on the one emitting step; the blank
  // (4) ties with "world" on every other step and, being later, wins there.
  auto e = must(ParakeetEngine::load(fixture_dir() / "parakeet_tie"));
  EXPECT_EQ(must(e.transcribe_samples(clip())).text, "world");
}

TEST(Parakeet, TextWordsAndSentenceRules) {
  EXPECT_EQ(parakeet_join(" Hello , world ."), "Hello, world.");
  EXPECT_EQ(parakeet_join(" a  b "), "a b");
  std::vector<TimedToken> toks{{" Hi.", 0.1f, 0.2f, false}, {" ", 0.2f, 0.3f, true}, {" How", 0.3f, 0.4f, false},
                               {" are", 0.4f, 0.5f, false}, {" yo", 0.5f, 0.6f, false}, {"u?", 0.6f, 0.7f, false}};
  auto words = merge_word_tokens(toks);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[3].text, "you?");
  auto segs = sentence_segments(words);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "Hi.");
  EXPECT_EQ(segs[1].text, "How are you?");
  EXPECT_EQ(segs[1].start_ms, 300);
  EXPECT_EQ(segs[1].end_ms, 700);
}

// Letters of every script are letters: each family's text rule keeps the one space between
// words, whatever script the next word begins with (RE2's ASCII-only \b once glued them).
TEST(TextRules, EveryScriptKeepsItsWordSpaces) {
  const std::vector<std::vector<std::string>> scripts = {
      {"Привет", "мир"},                     // Cyrillic
      {"Ελληνικά", "λέξη"},                  // Greek
      {"la", "école", "est", "là"},          // accented Latin
      {"你好", "世界", "日本語"},            // CJK
      {"مرحبا", "بالعالم"},                  // Arabic
      {"नमस्ते", "दुनिया"},                  // Devanagari, with combining marks
      {"Ünïcödé", "ß", "Øre", "ñandú"},
  };
  for (const auto& words : scripts) {
    std::string expected, spaced;
    std::vector<std::string> pieces, marked;
    std::vector<std::int64_t> ids;
    CanaryVocabulary canary_vocab;
    for (const auto& w : words) {
      expected += (expected.empty() ? "" : " ") + w;
      spaced += " " + w;
      pieces.push_back(" " + w);
      marked.push_back("\xE2\x96\x81" + w);
      canary_vocab.id_to_token[static_cast<std::int64_t>(ids.size())] = marked.back();
      ids.push_back(static_cast<std::int64_t>(ids.size()));
    }
    SCOPED_TRACE(expected);
    EXPECT_EQ(parakeet_join(spaced), expected);
    EXPECT_EQ(parakeet_join(spaced + " ."), expected + ".");
    EXPECT_EQ(parakeet_join("  " + expected + "  "), " " + expected);
    EXPECT_EQ(pieces_to_text(ids, pieces), expected);                 // cohere
    EXPECT_EQ(join_gigaam_pieces(marked), expected);                 // gigaam, sense voice
    EXPECT_EQ(canary::text_from_ids(ids, canary_vocab), expected);   // canary
  }
  // Non-breaking and ideographic spaces are white space too; a joiner is part of its word.
  EXPECT_EQ(parakeet_join("\xC2\xA0\xD0\xB0\xE3\x80\x80\xD0\xB1"), "\xD0\xB0 \xD0\xB1");
  EXPECT_EQ(parakeet_join("a \xE2\x80\x8D"), "a \xE2\x80\x8D");
}

TEST(GigaAm, CtcWithTheBlankAfterTheVocabularyAndNoUnknowns) {
  auto e = must(GigaAmEngine::load(fixture_dir() / "gigaam"));
  EXPECT_EQ(e.blank_idx(), 9u);
  EXPECT_EQ(must(e.transcribe(clip())).text, "привет мир");
  EXPECT_EQ(must(e.transcribe(clip(319))).text, "");
  EXPECT_EQ(join_gigaam_pieces(std::vector<std::string>{" don", " 't"}), "don't");
}

TEST(Moonshine, GreedyDecodingFromTheCacheSchedule) {
  auto e = must(MoonshineEngine::load(fixture_dir() / "moonshine", 7));
  // The graph's own cache geometry, not the variant's 8 layers of 52.
  EXPECT_EQ(e.cache().layers, 2u);
  EXPECT_EQ(e.cache().head_dim, 16u);
  EXPECT_EQ(must(e.transcribe(clip())), "hello world \xE2\x82\xAC");
  auto ids = must(e.generate(clip(), 2));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4}));
  auto short_clip = e.transcribe(clip(1599));
  ASSERT_FALSE(short_clip);
  EXPECT_EQ(short_clip.error().display(), "inference error: Audio duration must be between 0.1s and 64s, got 0.0999375s");
  auto empty = e.transcribe({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Audio duration must be between 0.1s and 64s, got 0s");
  EXPECT_EQ(e.decode(std::vector<std::int64_t>{1, 5}), "\xEF\xBF\xBD");
  EXPECT_EQ(e.decode(std::vector<std::int64_t>{1, 99, 3}), "hello");
}

TEST(Moonshine, BudgetsPerVariant) {
  struct Case {
    std::size_t samples;
    std::uint8_t code;
    std::size_t budget;
  } cases[] = {{1600, 7, 1}, {1600, 1, 2}, {1024000, 7, 384}, {160000, 7, 60}, {160000, 1, 130}, {160000, 5, 80}};
  for (const auto& c : cases)
    EXPECT_EQ(MoonshineEngine::budget(c.samples, moonshine_variant(c.code).tokens_per_second), c.budget)
        << c.samples << " code " << int(c.code);
  EXPECT_EQ(moonshine_variant(6).layers, 6u);
  EXPECT_EQ(moonshine_variant(8).head_dim, 52u);
}

TEST(Moonshine, TokenizerJsonRules) {
  auto t = parse_moonshine_tokenizer(R"({"model":{"vocab":{"b":5,"a":5,"c":5.0,"d":-1,"e":"x","f":7}},
      "added_tokens":[{"id":1,"special":true},{"id":7,"special":"true"},{"id":2.0,"special":true}]})");
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->vocab.size(), 2u);
  EXPECT_EQ(t->vocab.at(5), "b");
  EXPECT_EQ(t->special_ids, std::vector<std::uint32_t>{1});
  for (auto bad : {R"({"model":{"vocab":{}}})", R"({"model":{"vocab":{"a":"1"}}})", R"({"vocab":{"a":1}})"}) {
    auto r = parse_moonshine_tokenizer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "config error: No vocabulary found in tokenizer.json");
  }
  auto syntax = parse_moonshine_tokenizer("{\n  \"model\": ]");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message.find(" at line 2 column"), std::string::npos) << syntax.error().message;
}

TEST(Canary, PromptedDecodingGivesTheRiggedText) {
  auto e = must(CanaryEngine::load(fixture_dir() / "canary"));
  EXPECT_EQ(e.variant(), CanaryVariant::Flash);
  EXPECT_EQ(must(e.transcribe(clip(), std::nullopt, false)), "hello, world");
  // A regional tag asks for its primary language instead of failing the window.
  EXPECT_EQ(must(e.transcribe(clip(), "en-US", false)), "hello, world");
  auto fr = e.transcribe(clip(), "fr", false);
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().display(), "config error: Prompt token not found in vocabulary: <|fr|>");
}

TEST(Canary, ADecoderMemoryWithoutFixedLayersFailsEveryWindow) {
  auto e = must(CanaryEngine::load(fixture_dir() / "canary_dynamic_mems"));
  auto r = e.transcribe(clip(), std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "inference error: decoder_mems has dynamic num_layers (-1) or hidden_dim (4); expected fixed");
}

TEST(Canary, PromptsAndVocabularyLines) {
  std::string text;
  const char* pieces[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
                          "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
                          "<|endoftext|>"};
  for (int i = 0; i < 12; ++i) text += std::string(pieces[i]) + " " + std::to_string(100 + i) + "\n";
  auto v = canary::parse_vocab(text + "\n  \xE2\x96\x81hello 42\r\na b 7\n");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->token_to_id.at("\xE2\x96\x81hello"), 42);
  EXPECT_EQ(v->token_to_id.at("a b"), 7);
  EXPECT_EQ(v->eos_id, 111);
  struct Case {
    std::string source, target;
    bool itn;
    std::int64_t at4, at5, at7;
  } cases[] = {{"en", "en", false, 103, 103, 108}, {"de", "de", true, 104, 104, 107}, {"de", "en", false, 104, 103, 108}};
  for (const auto& c : cases) {
    auto p = canary::build_prompt(*v, c.source, c.target, true, c.itn);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 9u);
    EXPECT_EQ((*p)[3], c.at4);
    EXPECT_EQ((*p)[4], c.at5);
    EXPECT_EQ((*p)[5], 105);
    EXPECT_EQ((*p)[6], c.at7);
  }
  EXPECT_EQ(canary::parse_vocab("<|endoftext|> 1\n\nnospace\n").error().message,
            "Invalid vocab line 3: missing space separator");
  EXPECT_EQ(canary::parse_vocab("foo x\n").error().message, "Invalid token ID on line 1: invalid digit found in string");
  EXPECT_EQ(canary::parse_vocab("a 1\n").error().message, "Vocabulary missing required <|endoftext|> token");
  CanaryVocabulary small{{{",", 2}}, {{1, "\xE2\x96\x81Hello"}, {2, ","}, {3, "\xE2\x96\x81world"}, {4, "<|en|>"}}, 0};
  EXPECT_EQ(canary::text_from_ids(std::vector<std::int64_t>{4, 1, 2, 3, 9}, small), "Hello, world");
}

TEST(Canary, TenThousandPiecesMakeAV2ModelThatAsksForNormalisedText) {
  TempDir d;
  auto dir = copy_fixture(d, "canary");
  {
    std::ofstream out(dir / "vocab.txt", std::ios::app);
    for (int i = 0; i < 10000; ++i) out << "p" << i << " " << 1000 + i << "\n";
  }
  auto e = CanaryEngine::load(dir);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->variant(), CanaryVariant::V2);
  EXPECT_EQ(must(e->transcribe(clip(), "de", true)), "hello, world");
}

TEST(MoonshineStreaming, FiveGraphsGiveTheRiggedText) {
  auto e = must(MoonshineStreamingEngine::load(fixture_dir() / "moonshine_streaming", Quantization::FP32, 0));
  EXPECT_EQ(must(e.transcribe(clip())), "hello world.");
  EXPECT_EQ(must(e.transcribe({})), "");
  // 0.1 s allows one token.
  EXPECT_EQ(must(e.generate(clip(1600))), std::vector<std::int64_t>{3});
  EXPECT_EQ(e.text(std::vector<std::int64_t>{3, 4, 6, 5, 99}), "hello world.");
}

TEST(MoonshineStreaming, ConfigurationAndTokenizerFiles) {
  auto c = parse_streaming_config(R"({"depth":2,"decoder_dim":4,"vocab_size":9})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_seq_len, 448u);
  EXPECT_EQ(parse_streaming_config(R"({"depth":2,"decoder_dim":4,"vocab_size":9,"max_seq_len":0})")->max_seq_len, 448u);
  for (auto bad : {R"({"decoder_dim":4,"vocab_size":9})", R"([1,2])", R"({"depth":2,"decoder_dim":4,"vocab_size":32000.0})"}) {
    auto r = parse_streaming_config(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
  }
  std::string bin("\x00\x02hi\x81\x01", 6);
  bin += std::string(129, 'x');
  bin += "\x05" "ab";  // runs past the end: dropped
  auto toks = parse_tokenizer_bin(bin);
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0], "");
  EXPECT_EQ(toks[1], "hi");
  EXPECT_EQ(toks[2].size(), 129u);
}

TEST(MoonshineStreaming, TheOrtFileIsPreferredAndAMissingComponentNamesIt) {
  TempDir d;
  auto dir = copy_fixture(d, "moonshine_streaming");
  log::ScopedCapture cap;
  ASSERT_TRUE(MoonshineStreamingEngine::load_component(dir, Quantization::FP32, 0, "frontend"));
  EXPECT_TRUE(cap.contains("Loading streaming model component: " + (dir / "frontend.onnx").string()));
  // A ".ort" file beside it is chosen first (this one is not in the runtime's own format, so
  // it then fails to open).
  std::filesystem::copy_file(dir / "frontend.onnx", dir / "frontend.ort");
  auto ort = MoonshineStreamingEngine::load_component(dir, Quantization::FP32, 0, "frontend");
  ASSERT_FALSE(ort);
  EXPECT_EQ(ort.error().kind, ErrorKind::Inference);
  EXPECT_TRUE(cap.contains("Loading streaming model component: " + (dir / "frontend.ort").string()));
  auto none = MoonshineStreamingEngine::load_component(dir, Quantization::INT8, 0, "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "model not found: " + (dir / "absent.int8.ort").string());
}

TEST(Cohere, PromptedDecodingUnderEitherNaming) {
  for (auto folder : {"cohere", "cohere_hf", "cohere_int4"}) {
    auto e = CohereEngine::load(fixture_dir() / folder);
    ASSERT_TRUE(e) << folder << ": " << e.error().display();
    EXPECT_EQ(must(e->transcribe(clip(), {})), "Hello!") << folder;
  }
  auto hf = must(CohereEngine::load(fixture_dir() / "cohere_hf"));
  EXPECT_EQ(hf.decoder_inputs(), (std::vector<std::string>{"input_ids", "past_key_values.key", "past_key_values.value",
                                                           "encoder_kv_cache.key", "encoder_kv_cache.value",
                                                           "cache_position"}));
}

TEST(Cohere, LanguagesTranslationAndEmptyAudio) {
  auto e = must(CohereEngine::load(fixture_dir() / "cohere"));
  EXPECT_EQ(e.eos_id(), 3);
  EXPECT_EQ(e.prompt_language("fr"), "fr");
  EXPECT_EQ(e.prompt_language("de"), "en");
  EXPECT_EQ(e.prompt_language("zh-Hant"), "en");  // zh, which this vocabulary lacks
  EXPECT_EQ(e.prompt_language(std::nullopt), "en");
  EXPECT_EQ(e.prompt_language("auto"), "en");
  log::ScopedCapture cap;
  EXPECT_EQ(must(e.transcribe({}, {std::nullopt, true})), "");
  EXPECT_TRUE(cap.contains("Cohere ONNX export does not support local translation; ignoring translate=true"));
  EXPECT_EQ(must(e.transcribe(clip(), {"fr", true})), "Hello!");
}

TEST(Cohere, MissingPromptPiecesAreSkippedWithAWarning) {
  std::unordered_map<std::string, std::size_t> ids{{"<|a|>", 4}, {"<|c|>", 6}};
  log::ScopedCapture cap;
  const std::string pieces[] = {"<|a|>", "<|nodiarize|>", "<|c|>"};
  EXPECT_EQ(CohereEngine::build_prompt(pieces, ids), (std::vector<std::int64_t>{4, 6}));
  EXPECT_TRUE(cap.contains("Prompt token not found in vocab: <|nodiarize|>"));
}

}  // namespace
}  // namespace bf::onnx
