#include <gguf.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/native/support/engine_log.hpp"
#include "engine/native/tokenizer/tokenizer.hpp"
#include "engine/native/tokenizer/unicode.hpp"

namespace {

using transcribe::Tokenizer;

transcribe::TokenizerData vocab(const char* model, std::vector<std::string> tokens,
                                std::vector<std::string> merges = {}) {
  transcribe::TokenizerData d;
  d.model = model;
  d.tokens = std::move(tokens);
  if (!merges.empty()) d.merges = std::move(merges);
  return d;
}

// Collects the engine log while alive.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    transcribe::set_log_sink([](int, const char* t, void* u) {
      static_cast<LogCapture*>(u)->lines.push_back(t);
    }, this);
  }
  ~LogCapture() { transcribe::set_log_sink(nullptr, nullptr); }
};

struct Gguf {
  gguf_context* ctx = gguf_init_empty();
  ~Gguf() { gguf_free(ctx); }
  Gguf& str(const char* k, const char* v) {
    gguf_set_val_str(ctx, k, v);
    return *this;
  }
  Gguf& strs(const char* k, const std::vector<std::string>& v) {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    gguf_set_arr_str(ctx, k, p.data(), p.size());
    return *this;
  }
  Gguf& floats(const char* k, std::vector<float> v) {
    gguf_set_arr_data(ctx, k, GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
  }
  Gguf& ints(const char* k, std::vector<int32_t> v) {
    gguf_set_arr_data(ctx, k, GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
  }
};

TEST(Tokenizer, LoadChecksEveryKey) {
  const std::vector<std::string> pieces = {"a", "b", "ab"};
  const struct {
    const char* name;
    std::function<void(Gguf&)> build;
    int32_t status;
  } cases[] = {
      {"complete", [&](Gguf& g) { g.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", pieces)
                                     .floats("tokenizer.ggml.scores", {0, 1, 2}).ints("tokenizer.ggml.token_type", {1, 1, 3})
                                     .strs("tokenizer.ggml.merges", {"a b"}); }, 0},
      {"no model", [&](Gguf& g) { g.strs("tokenizer.ggml.tokens", pieces); }, 4},
      {"model not a string", [&](Gguf& g) { gguf_set_val_i32(g.ctx, "tokenizer.ggml.model", 1); g.strs("tokenizer.ggml.tokens", pieces); }, 4},
      {"wordpiece", [&](Gguf& g) { g.str("tokenizer.ggml.model", "wordpiece").strs("tokenizer.ggml.tokens", pieces); }, 2},
      {"pre not a string", [&](Gguf& g) { g.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", pieces); gguf_set_val_u32(g.ctx, "tokenizer.ggml.pre", 2); }, 4},
      {"no tokens", [&](Gguf& g) { g.str("tokenizer.ggml.model", "bpe"); }, 4},
      {"empty tokens", [&](Gguf& g) { g.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", {}); }, 4},
      {"tokens not strings", [&](Gguf& g) { g.str("tokenizer.ggml.model", "bpe").ints("tokenizer.ggml.tokens", {1}); }, 4},
      {"scores one short", [&](Gguf& g) { g.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces).floats("tokenizer.ggml.scores", {0, 1}); }, 4},
      {"scores as ints", [&](Gguf& g) { g.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces).ints("tokenizer.ggml.scores", {0, 1, 2}); }, 4},
      {"types one long", [&](Gguf& g) { g.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces).ints("tokenizer.ggml.token_type", {1, 1, 1, 1}); }, 4},
      {"merges not strings", [&](Gguf& g) { g.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", pieces).ints("tokenizer.ggml.merges", {1}); }, 4},
      {"unsigned special id", [&](Gguf& g) { g.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", pieces); gguf_set_val_u32(g.ctx, "tokenizer.ggml.eos_token_id", 2); }, 0},
      {"special id as text", [&](Gguf& g) { g.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", pieces).str("tokenizer.ggml.bos_token_id", "1"); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gguf g;
    c.build(g);
    Tokenizer t;
    EXPECT_EQ(t.load(g.ctx), c.status);
  }
  Tokenizer t;
  EXPECT_EQ(t.load(static_cast<const gguf_context*>(nullptr)), 1);
}

TEST(Tokenizer, LoadReadsNamesIdsAndMerges) {
  Gguf g;
  g.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", {"a", "b c", "x", "a"})
      .strs("tokenizer.ggml.merges", {"a b c", "a x", "a x"}).ints("tokenizer.ggml.token_type", {1, 3, 1, 1});
  gguf_set_val_i32(g.ctx, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_u32(g.ctx, "tokenizer.ggml.blank_token_id", 1);
  Tokenizer t;
  ASSERT_EQ(t.load(g.ctx), 0);
  EXPECT_EQ(t.pretokenizer(), "qwen2");
  EXPECT_EQ(t.kind(), Tokenizer::byte_level);
  EXPECT_EQ(t.merge_rank("a", "b c"), 0);  // cut at the first space
  EXPECT_EQ(t.merge_rank("a", "x"), 1);    // a repeated merge keeps its first rank
  EXPECT_EQ(t.find_token("a"), 0);         // a repeated piece keeps its lower id
  EXPECT_EQ(t.eos_id(), 2);
  EXPECT_EQ(t.blank_id(), 1);
  EXPECT_EQ(t.bos_id(), -1);
  EXPECT_TRUE(t.is_control(1));
  EXPECT_FALSE(t.is_control(0));
  EXPECT_FALSE(t.is_control(99));
  EXPECT_TRUE(t.can_encode());
}

TEST(Tokenizer, MergeWithoutSeparatorIsRefusedAndNamed) {
  for (const std::string bad : {"ab", " ab"}) {
    Gguf g;
    g.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", {"a"}).strs("tokenizer.ggml.merges", {"a b", bad});
    LogCapture log;
    Tokenizer t;
    EXPECT_EQ(t.load(g.ctx), 4);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "tokenizer.load: merge 1 has no space separator: \"" + bad + "\"");
  }
}

TEST(Tokenizer, DecodesEachKind) {
  Tokenizer sp;
  ASSERT_EQ(sp.load(vocab("unigram", {"\xE2\x96\x81Hello", "<0x21>", "<0x4a>", "<0xZZ>", "a\xE2\x96\x81" "b"})), 0);
  const std::vector<int32_t> ids = {0, 1, -1, 2, 7, 3, 4};
  EXPECT_EQ(sp.decode(ids), " Hello!J<0xZZ>a b");
  EXPECT_EQ(sp.decode(nullptr, 3), "");
  EXPECT_EQ(sp.decode(ids.data(), 0), "");
  EXPECT_EQ(sp.token_text(-1), "");
  EXPECT_EQ(sp.token_text(5), "");
  EXPECT_EQ(sp.token_text(1), "<0x21>");

  Tokenizer bl;
  ASSERT_EQ(bl.load(vocab("gpt2", {"\xC4\xA0hi", "\xC4\x80", "\xE6\x97\xA5", "\xC3\xA9"})), 0);
  EXPECT_EQ(bl.decode(std::vector<int32_t>{0}), " hi");
  EXPECT_EQ(bl.decode(std::vector<int32_t>{1}), std::string(1, '\0'));
  EXPECT_EQ(bl.decode(std::vector<int32_t>{2}), "\xE6\x97\xA5");  // outside the alphabet: copied
  EXPECT_EQ(bl.decode(std::vector<int32_t>{3}), "\xE9");          // U+00E9 stands for byte 0xE9

  Tokenizer raw;
  ASSERT_EQ(raw.set_pieces({"ab", "\xFF", "c"}, {-1, -1, 2, -1}), 0);
  EXPECT_EQ(raw.decode(std::vector<int32_t>{0, 1, 2, 3}), "ab\xFF" "c");
  EXPECT_EQ(raw.eos_id(), 2);
  EXPECT_EQ(raw.set_pieces({}, {}), 1);
  EXPECT_EQ(raw.n_tokens(), 3);
}

TEST(Tokenizer, FindTokenFallsBackToAddedPieces) {
  Tokenizer t;
  ASSERT_EQ(t.set_pieces({"a", "b"}, {}), 0);
  t.set_token_id("<|en|>", 7);
  t.set_token_id("<|en|>", 9);
  t.set_token_id("a", 5);
  EXPECT_EQ(t.find_token("<|en|>"), 9);
  EXPECT_EQ(t.find_token("a"), 0);
  EXPECT_EQ(t.find_token("zz"), -1);
}

// Every byte as a piece, plus merged pieces, so any text can be spelled.
transcribe::TokenizerData byte_level_vocab(const char* pre) {
  transcribe::TokenizerData d;
  d.model = "gpt2";
  d.pre = pre;
  for (int b = 0; b < 256; ++b) d.tokens.push_back(transcribe::unicode::byte_to_text(static_cast<uint8_t>(b)));
  d.merges = std::vector<std::string>{"\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d", "H e", "He l", "Hel l", "Hell o", "1 2", "12 3"};
  for (const char* p : {"\xC4\xA0w", "or", "\xC4\xA0wor", "ld", "He", "Hel", "Hell", "Hello", "12", "123"}) d.tokens.push_back(p);
  return d;
}

TEST(Tokenizer, EncodesWithMergesByRank) {
  transcribe::TokenizerData d;
  d.model = "gpt2";
  d.tokens = {"\xC4\xA0", "w", "o", "r", "l", "d", "\xC4\xA0wor", "ld", "\xC4\xA0w", "or"};
  d.merges = std::vector<std::string>{"\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d"};
  Tokenizer t;
  ASSERT_EQ(t.load(d), 0);
  std::vector<int32_t> ids = {99};
  ASSERT_EQ(t.encode(" world", ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{6, 7}));
  ASSERT_EQ(t.encode("", ids), 0);
  EXPECT_TRUE(ids.empty());
  // Equal ranks: the leftmost pair merges first.
  Tokenizer tie;
  ASSERT_EQ(tie.load(vocab("gpt2", {"a", "aa"}, {"a a"})), 0);
  ASSERT_EQ(tie.encode("aaa", ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 0}));
}

TEST(Tokenizer, RoundTripsTextThroughEveryPretokenizer) {
  const std::string texts[] = {
      "Hello world, it's 12345 ok!",
      "  leading and trailing  ",
      "line one\n\nline two\r\n\ttabbed",
      "Grüße aus Köln — 世界 🎉 I'M HERE",
  };
  for (const char* pre : {"qwen2", "granite", "gpt2", "something-new"}) {
    SCOPED_TRACE(pre);
    Tokenizer t;
    ASSERT_EQ(t.load(byte_level_vocab(pre)), 0);
    for (const auto& text : texts) {
      std::vector<int32_t> ids;
      ASSERT_EQ(t.encode(text, ids), 0);
      EXPECT_EQ(t.decode(ids), text);
    }
  }
  Tokenizer t;
  ASSERT_EQ(t.load(byte_level_vocab("qwen2")), 0);
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("Hello world 123", ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{t.find_token("Hello"), t.find_token("\xC4\xA0wor"), t.find_token("ld"),
                                       t.find_token("\xC4\xA0"), t.find_token("1"), t.find_token("2"), t.find_token("3")}));
  Tokenizer g;
  ASSERT_EQ(g.load(byte_level_vocab("granite")), 0);
  ASSERT_EQ(g.encode("123", ids), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{g.find_token("123")});
}

// Every family's text comes from these decoders and then only loses its leading space: words
// of every script keep their single spaces, through sentencepiece pieces and byte-level BPE.
TEST(Tokenizer, WordsOfEveryScriptKeepTheirSpaces) {
  const std::vector<std::vector<std::string>> scripts = {
      {"Привет", "мир"}, {"Ελληνικά", "λέξη"}, {"la", "école", "est", "là"},
      {"你好", "世界"},   {"مرحبا", "بالعالم"}, {"नमस्ते", "दुनिया"},
  };
  Tokenizer bl;
  ASSERT_EQ(bl.load(byte_level_vocab("qwen2")), 0);
  for (const auto& words : scripts) {
    std::string expected;
    std::vector<std::string> pieces;
    std::vector<int32_t> ids;
    for (const auto& w : words) {
      expected += " " + w;
      ids.push_back(static_cast<int32_t>(pieces.size()));
      pieces.push_back("\xE2\x96\x81" + w);
    }
    SCOPED_TRACE(expected);
    Tokenizer sp;
    ASSERT_EQ(sp.load(vocab("unigram", pieces)), 0);
    EXPECT_EQ(sp.decode(ids), expected);
    std::vector<int32_t> bids;
    ASSERT_EQ(bl.encode(expected, bids), 0);
    EXPECT_EQ(bl.decode(bids), expected);
  }
}

TEST(Tokenizer, RawBytesVocabularyMergesByTokenId) {
  // Pieces are byte strings; a pair merges when its concatenation is a piece, lower ids first.
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  pieces.push_back("ab");   // 256
  pieces.push_back("abc");  // 257
  pieces.push_back("bc");   // 258: merged later than "ab"
  pieces.push_back(" x");   // 259
  Tokenizer t;
  ASSERT_EQ(t.set_pieces(pieces, {}), 0);
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("abc x\xC3\xA9", ids), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{257, 259, 0xC3, 0xA9}));
  EXPECT_EQ(t.decode(ids), "abc x\xC3\xA9");
}

TEST(Tokenizer, EncodeRefusals) {
  LogCapture log;
  std::vector<int32_t> ids;
  Tokenizer raw_from_file;  // "char" without tokenizer.ggml.pre: qwen2, not usable with raw bytes
  ASSERT_EQ(raw_from_file.load(vocab("char", {"a"})), 0);
  EXPECT_EQ(raw_from_file.encode("a", ids), 1);
  EXPECT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(), "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");

  Tokenizer sp;
  ASSERT_EQ(sp.load(vocab("unigram", {"a"})), 0);
  EXPECT_EQ(sp.encode("a", ids), 2);
  EXPECT_FALSE(sp.can_encode());

  Tokenizer no_merges;
  ASSERT_EQ(no_merges.load(vocab("gpt2", {"a"})), 0);
  EXPECT_EQ(no_merges.encode("a", ids), 4);
  EXPECT_EQ(log.lines.back(), "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");

  Tokenizer gap;
  ASSERT_EQ(gap.load(vocab("gpt2", {"a", "b"}, {"a b"})), 0);
  EXPECT_EQ(gap.encode("abz", ids), 4);
  EXPECT_EQ(log.lines.back(), "tokenizer.encode: byte-fallback piece not in vocab (\"z\")");

  Tokenizer raw_gap;
  ASSERT_EQ(raw_gap.set_pieces({"a"}, {}), 0);
  EXPECT_EQ(raw_gap.encode("aa\x01", ids), 4);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 0}));  // emitted before the gap stay
  EXPECT_EQ(log.lines.back(), "tokenizer.encode: byte 0x01 not in vocab");

  Tokenizer unknown_pre;
  ASSERT_EQ(unknown_pre.load(byte_level_vocab("llama-bpe")), 0);
  ASSERT_EQ(unknown_pre.encode("hi", ids), 0);
  EXPECT_EQ(log.lines.back(), "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2");
  EXPECT_THROW(unknown_pre.encode("bad \xC3", ids), std::invalid_argument);
}

}  // namespace
