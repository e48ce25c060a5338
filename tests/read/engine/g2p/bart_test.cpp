// The fallback network against a float64 reference of the same network (written by the fixture
// tool from the network's description), its refusals, its length limit and its load errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;
const fs::path kFx = fs::path(BF_BINARY_DIR) / "fixtures/read";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::shared_ptr<const BartG2p> net(const char* file) {
  auto g = BartG2p::from_archive(slurp(kFx / file));
  EXPECT_TRUE(g) << g.error();
  return g ? std::make_shared<const BartG2p>(std::move(*g)) : nullptr;
}

TEST(BartG2p, MatchesTheReference) {
  auto g = net("bart_random.zip");
  ASSERT_TRUE(g);
  const auto expected = nlohmann::json::parse(slurp(kFx / "bart_expected.json"));
  ASSERT_FALSE(expected.empty());
  for (const auto& [word, want] : expected.items()) {
    auto got = BartG2p::predict(g.get(), word);
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(*got, want.get<std::string>()) << word;
  }
  EXPECT_EQ(BartG2p::predict(g.get(), "NAÏVE"), BartG2p::predict(g.get(), "naive")) << "folded and lower-cased";
}

TEST(BartG2p, RefusalsAndLimits) {
  auto g = net("bart_random.zip");
  ASSERT_TRUE(g);
  for (const char* w : {"a1", "a b", "a_b", "слово", "'-.", ""}) EXPECT_FALSE(BartG2p::predict(g.get(), w)) << w;
  EXPECT_TRUE(BartG2p::predict(g.get(), std::string(62, 'a')));
  EXPECT_FALSE(BartG2p::predict(g.get(), std::string(63, 'a')));
  auto endless = net("bart_endless.zip");
  ASSERT_TRUE(endless);
  auto r = BartG2p::predict(endless.get(), "word");
  ASSERT_TRUE(r);
  EXPECT_EQ(uni::decode(*r).size(), 63u) << "a decoder that never ends stops at 63 symbols";
}

TEST(BartG2p, LoadErrors) {
  auto missing = BartG2p::from_archive(slurp(kFx / "bart_missing.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "g2p fallback: no model.decoder.layers.0.fc2.bias");
  EXPECT_FALSE(BartG2p::from_archive("not a zip"));
  std::string cut = slurp(kFx / "bart_random.zip");
  EXPECT_FALSE(BartG2p::from_archive(cut.substr(0, cut.size() / 3)));
  std::string flipped = cut;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  EXPECT_FALSE(BartG2p::from_archive(flipped)) << "an entry whose checksum fails is refused";
}

// The pipeline hands words and groups the word list cannot read to the network.
TEST(BartG2p, ThePipelineUsesIt) {
  auto g = net("bart_random.zip");
  ASSERT_TRUE(g);
  const EnglishG2p en(test::us(), g);
  EXPECT_EQ(en.phonemize("blorft"), *BartG2p::predict(g.get(), "blorft"));
  // A group read as a whole: the first piece carries the result, the others are silent.
  EXPECT_EQ(en.phonemize("xqzVlorp"), *BartG2p::predict(g.get(), "xqzVlorp"));
  // The word list read "Eight" inside the group before the network read it whole: the word
  // before still hears a vowel ahead.
  EXPECT_EQ(en.phonemize("the xqzEight"), "ði " + *BartG2p::predict(g.get(), "xqzEight"));
  EXPECT_EQ(en.phonemize("the xqzVlorp"), "ðə " + *BartG2p::predict(g.get(), "xqzVlorp"));
  const EnglishG2p without(test::us(), nullptr);
  EXPECT_EQ(without.phonemize("blorft"), "");
}

}  // namespace
}  // namespace bf::read
