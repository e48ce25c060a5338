// The whole separation on a synthetic far end: two espeak-ng voices taking turns, run through
// the rigged segmenter and voice model, must give two persons whose turns follow the voices.
#include <gtest/gtest.h>

#include <map>

#include "speakers/fixtures.hpp"
#include "speakers/speakers.hpp"

namespace bf::speakers {
namespace {

using test::fixture;

SpeakerModels load(const char* seg = "segment.onnx", const char* voice = "voice.onnx") {
  auto m = SpeakerModels::load(fixture(seg), fixture(voice), 1);
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(*m);
}

// Share of the spoken time (by 10 ms steps) whose detected person is the one mapped to its
// voice, the mapping being the best of the two.
double agreement(const DiarizeResult& r, const std::vector<test::SpokenTurn>& spoken) {
  auto person_at = [&](double t) -> int {
    for (const auto& turn : r.turns)
      if (t >= turn.start && t < turn.end) return static_cast<int>(turn.person);
    return -1;
  };
  std::map<std::pair<int, int>, double> hits;  // (voice, person) -> seconds
  double total = 0;
  for (const auto& s : spoken)
    for (double t = s.t0; t < s.t1; t += 0.01) {
      hits[{s.voice, person_at(t)}] += 0.01;
      total += 0.01;
    }
  double straight = hits[{0, 0}] + hits[{1, 1}], crossed = hits[{0, 1}] + hits[{1, 0}];
  return std::max(straight, crossed) / total;
}

TEST(Diarize, TwoSyntheticVoicesGiveTheirTurns) {
  auto samples = test::two_voices();
  auto spoken = test::two_voices_schedule();
  ASSERT_GE(samples.size(), 320000u);
  auto models = load();
  std::atomic<bool> cancel{false};
  for (std::optional<std::uint32_t> head : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    DiarizeParams p;
    p.head_count = head;
    auto r = diarize(models, samples, p, cancel);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->people_count, 2u) << (head ? "count" : "auto");
    EXPECT_GE(agreement(*r, spoken), 0.95) << (head ? "count" : "auto");
    // One turn per spoken turn, within a third of a second of where the voice spoke; the
    // first voice heard is person 0.
    ASSERT_EQ(r->turns.size(), spoken.size());
    for (std::size_t i = 0; i < spoken.size(); ++i) {
      EXPECT_EQ(r->turns[i].person, static_cast<std::uint32_t>(spoken[i].voice)) << i;
      EXPECT_NEAR(r->turns[i].start, spoken[i].t0, 0.3) << i;
      EXPECT_NEAR(r->turns[i].end, spoken[i].t1, 0.3) << i;
    }
    ASSERT_EQ(r->people_seconds.size(), 2u);
    for (int v = 0; v < 2; ++v) {
      double said = 0;
      for (const auto& s : spoken)
        if (s.voice == v) said += s.t1 - s.t0;
      // Speaking time counts speech frames only, so the pauses inside a turn are left out.
      EXPECT_GT(r->people_seconds[static_cast<std::size_t>(v)], 0.75 * said) << v;
      EXPECT_LT(r->people_seconds[static_cast<std::size_t>(v)], said + 0.3) << v;
    }
    EXPECT_GE(r->embedding_count, 10u);
  }
}

}  // namespace
}  // namespace bf::speakers
