// The host-side decoding rules of whisper: the temperature schedule, the picks, the timestamp
// constraints and the split of a window's ids into timed segments.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>

#include <gtest/gtest.h>

#include "engine/native/encdec/whisper/whisper.hpp"

namespace {

namespace w = transcribe::whisper;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A small vocabulary: text 0..9, eot 10, no-timestamps 11, timestamps from 12 (0.02 s each) to 400.
constexpr int32_t kEot = 10, kNoTs = 11, kTs = 12, kV = 400;
int32_t T(double s) { return kTs + static_cast<int32_t>(std::lround(s / 0.02)); }

transcribe::Tokenizer tokenizer() {
  std::vector<std::string> pieces(kV);
  for (int i = 0; i < 10; ++i) pieces[static_cast<size_t>(i)] = i == 0 ? " " : " w" + std::to_string(i);
  pieces[1] = " Hello";
  pieces[2] = " world";
  transcribe::Tokenizer t;
  transcribe::SpecialIds sp;
  sp.eos = kEot;
  t.set_pieces(pieces, sp);
  return t;
}

TEST(WhisperRules, TemperatureSchedules) {
  const auto d = w::temperature_schedule(0.0f, 0.2f);
  ASSERT_EQ(d.size(), 6u);
  EXPECT_FLOAT_EQ(d[5], 1.0f);
  const auto t = w::temperature_schedule(0.3f, 0.3f);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FLOAT_EQ(t[2], 0.9f);
  EXPECT_EQ(w::temperature_schedule(1.5f, 0.2f), std::vector<float>{1.5f});
  EXPECT_EQ(w::temperature_schedule(0.0f, 0.0f), std::vector<float>{0.0f});
}

TEST(WhisperRules, PicksAndProbabilities) {
  const std::vector<float> flat(8, 1.0f);
  float lp = 0;
  EXPECT_EQ(w::pick_greedy(flat.data(), flat.data() + flat.size(), &lp), 0);
  EXPECT_NEAR(lp, -std::log(8.0), 1e-6);
  const std::vector<float> none(4, -kInf);
  EXPECT_EQ(w::pick_greedy(none.data(), none.data() + 4, &lp), 0);
  EXPECT_EQ(lp, -kInf);
  // Sampled picks repeat with the seed and spread over the allowed ids only.
  const std::vector<float> l = {0.0f, 0.5f, -kInf, 1.0f, 0.2f};
  std::mt19937 a(7), b(7);
  std::vector<double> scratch;
  for (int i = 0; i < 50; ++i) {
    const int32_t x = w::sample_token(l.data(), 5, a, &scratch, 1.0f);
    EXPECT_EQ(x, w::sample_token(l.data(), 5, b, nullptr, 1.0f));
    EXPECT_NE(x, 2);
  }
  // The log-probability multiplies the logits by the temperature.
  const float got = w::token_logprob(l.data(), l.data() + 5, 3, 0.5f);
  const double z = std::log(std::exp(0.0) + std::exp(0.25) + std::exp(0.5) + std::exp(0.1));
  EXPECT_NEAR(got, 0.5 - z, 1e-6);
  EXPECT_EQ(w::token_compression_ratio({}, 51865), 0.0f);
  // Ids past 50256 are never text, whatever the vocabulary holds.
  w::Attempt at;
  for (int32_t id : {50256, 50257, 59000}) w::push_token(at, id, 60000, 61000);
  EXPECT_EQ(at.ids.size(), 3u);
  EXPECT_EQ(at.text_ids, std::vector<int32_t>{50256});
}

// Which ids stay possible after the rules, given the ids so far.
std::vector<int32_t> allowed(const std::vector<int32_t>& ids, int max_initial = 50) {
  std::vector<float> row(kV, 0.0f);
  row[1] = 5.0f;  // text and the end strongly preferred: the timestamp-mass rule stays out of the way
  row[kEot] = 8.0f;
  w::apply_timestamp_rules(row.data(), ids, true, kNoTs, kTs, kV, kEot, max_initial);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < kV; ++i)
    if (std::isfinite(row[static_cast<size_t>(i)])) out.push_back(i);
  return out;
}

TEST(WhisperRules, TimestampPatterns) {
  // The first id is a timestamp no later than 1.00 s.
  auto a = allowed({});
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), T(0.0));
  EXPECT_EQ(a.back(), T(1.0));
  // After T0 Hello T1.2: a timestamp from 1.20 s on, or the end of text.
  a = allowed({T(0.0), 1, T(1.2)});
  EXPECT_EQ(a.front(), kEot);
  EXPECT_TRUE(std::find(a.begin(), a.end(), T(1.2)) != a.end());
  EXPECT_TRUE(std::find(a.begin(), a.end(), T(1.18)) == a.end());
  // After T0 Hello T1.2 T1.2: no timestamp at all; later ones must pass 1.20 s.
  a = allowed({T(0.0), 1, T(1.2), T(1.2)});
  EXPECT_TRUE(std::none_of(a.begin(), a.end(), [](int32_t i) { return i >= kTs; }));
  a = allowed({T(0.0), 1, T(1.2), T(1.2), 2});
  EXPECT_TRUE(std::find(a.begin(), a.end(), T(1.2)) == a.end());
  EXPECT_TRUE(std::find(a.begin(), a.end(), T(1.22)) != a.end());
  // Without timestamps nothing changes.
  std::vector<float> row(kV, 0.0f);
  w::apply_timestamp_rules(row.data(), {}, false, kNoTs, kTs, kV, kEot, 50);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](float v) { return v == 0.0f; }));
}

TEST(WhisperRules, SegmentsAndSeek) {
  const auto tok = tokenizer();
  struct Case {
    const char* what;
    std::vector<int32_t> ids;
    std::vector<std::tuple<std::string, int64_t, int64_t>> segments;
    size_t id_lists;
    int32_t seek;
  };
  const Case cases[] = {
      {"single ending", {T(0), 1, T(1.2), T(1.2), 2, T(2.4)}, {{"Hello", 1000, 2200}, {"world", 2200, 3400}}, 2, 3000},
      {"double ending", {T(0), 1, T(1.2), T(1.2), 2, T(2.4), T(2.4)}, {{"Hello", 1000, 2200}, {"world", 2200, 3400}}, 2, 240},
      {"no timestamps", {1, 2}, {{"Hello world", 1000, 31000}}, 1, 3000},
      {"empty slice", {T(0), 0, T(0.5), T(0.5), 2, T(1.0)}, {{"world", 1500, 2000}}, 2, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = w::split_segments(c.ids, tok, 1000, 3000, true, kTs, kV);
    ASSERT_EQ(r.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(r.segments[i].text, std::get<0>(c.segments[i]));
      EXPECT_EQ(r.segments[i].start_ms, std::get<1>(c.segments[i]));
      EXPECT_EQ(r.segments[i].end_ms, std::get<2>(c.segments[i]));
    }
    EXPECT_EQ(r.id_lists.size(), c.id_lists);
    EXPECT_EQ(r.seek_advance, c.seek);
  }
  const auto d = w::split_segments({T(0), 1, T(1.2), T(1.2), 2, T(2.4), T(2.4)}, tok, 0, 3000, true, kTs, kV);
  EXPECT_EQ(d.id_lists[1], (std::vector<int32_t>{T(1.2), 2, T(2.4), T(2.4)}));
  EXPECT_TRUE(w::split_segments({1, 2}, tok, 0, 3000, false, kTs, kV).segments.empty());
  EXPECT_EQ(w::render_raw_text(tok, {T(0), 1, kTs + 150}, kTs), "<|0.00|> Hello<|3.00|>");
}

}  // namespace
