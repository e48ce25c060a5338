// Clustering against a brute-force reference, the cut's minimum size, both clustering paths,
// the outcome on realistic voice spreads, the bounded path for long meetings, cancellation and the frame vote that builds turns.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>

#include "speakers/clustering.hpp"

namespace bf::speakers {
namespace {

// Unit embeddings around `centres` (one group per centre), spread by `noise`.
std::vector<VoiceEmbedding> groups(const std::vector<std::size_t>& sizes, float noise, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0, 1);
  std::vector<VoiceEmbedding> out;
  for (std::size_t g = 0; g < sizes.size(); ++g) {
    std::array<float, kEmbeddingDim> centre{};
    for (auto& x : centre) x = nd(rng);
    for (std::size_t i = 0; i < sizes[g]; ++i) {
      VoiceEmbedding e;
      e.window = static_cast<std::uint32_t>(out.size());
      double ss = 0;
      for (std::size_t k = 0; k < kEmbeddingDim; ++k) {
        e.v[k] = centre[k] + noise * nd(rng);
        ss += double(e.v[k]) * e.v[k];
      }
      for (auto& x : e.v) x = static_cast<float>(x / std::sqrt(ss));
      out.push_back(e);
    }
  }
  return out;
}

// Plain agglomerative clustering: every step recomputes every cluster distance from the
// members (centroid: squared distance of the mean vectors; average: mean member distance).
std::vector<MergeStep> reference_linkage(const std::vector<VoiceEmbedding>& e, LinkageMode mode) {
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::size_t> node;
  for (std::size_t i = 0; i < e.size(); ++i) {
    members.push_back({i});
    node.push_back(i);
  }
  auto dist = [&](std::size_t a, std::size_t b) {
    if (mode == LinkageMode::Centroid) {
      double s = 0;
      for (std::size_t k = 0; k < kEmbeddingDim; ++k) {
        double ca = 0, cb = 0;
        for (auto i : members[a]) ca += e[i].v[k];
        for (auto i : members[b]) cb += e[i].v[k];
        double d = ca / double(members[a].size()) - cb / double(members[b].size());
        s += d * d;
      }
      return s;
    }
    double s = 0;
    for (auto i : members[a])
      for (auto j : members[b]) {
        double q = 0;
        for (std::size_t k = 0; k < kEmbeddingDim; ++k) q += std::pow(double(e[i].v[k]) - e[j].v[k], 2);
        s += std::sqrt(q);
      }
    return s / double(members[a].size() * members[b].size());
  };
  std::vector<MergeStep> out;
  std::size_t next = e.size();
  while (members.size() > 1) {
    std::size_t ba = 0, bb = 1;
    double best = dist(0, 1);
    for (std::size_t a = 0; a < members.size(); ++a)
      for (std::size_t b = a + 1; b < members.size(); ++b)
        if (double d = dist(a, b); d < best) {
          best = d;
          ba = a;
          bb = b;
        }
    out.push_back({std::min(node[ba], node[bb]), std::max(node[ba], node[bb]),
                   mode == LinkageMode::Centroid ? std::sqrt(best) : best});
    members[ba].insert(members[ba].end(), members[bb].begin(), members[bb].end());
    node[ba] = next++;
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(bb));
    node.erase(node.begin() + static_cast<std::ptrdiff_t>(bb));
  }
  return out;
}

TEST(Linkage, MatchesTheBruteForceReference) {
  // Groups that merge inside before they meet: neighbours go stale all the time.
  auto e = groups({7, 5, 9, 3, 12, 6}, 0.6f, 3);
  for (auto mode : {LinkageMode::Centroid, LinkageMode::Average}) {
    auto got = build_linkage(e, mode);
    ASSERT_TRUE(got.has_value());
    auto ref = reference_linkage(e, mode);
    ASSERT_EQ(got->size(), ref.size());
    for (std::size_t s = 0; s < ref.size(); ++s) {
      EXPECT_EQ((*got)[s].a, ref[s].a) << s;
      EXPECT_EQ((*got)[s].b, ref[s].b) << s;
      EXPECT_NEAR((*got)[s].height, ref[s].height, 1e-4) << s;
    }
  }
  EXPECT_TRUE(build_linkage(std::span<const VoiceEmbedding>(e.data(), 1), LinkageMode::Centroid)->empty());
}

TEST(Clustering, MinimumClusterSize) {
  EXPECT_EQ(min_cluster_size(150, 0.01f), 3u);  // 1.4999999 rounds to 1
  EXPECT_EQ(min_cluster_size(450, 0.01f), 4u);
  EXPECT_EQ(min_cluster_size(1000, 0.01f), 10u);
  EXPECT_EQ(min_cluster_size(250, 0.02f), 5u);
}

std::size_t count_labels(const Labels& l) {
  std::set<std::uint32_t> s(l.begin(), l.end());
  return s.size();
}

TEST(Clustering, AutoAndHeadCountPaths) {
  DiarizeParams autop;
  DiarizeParams two;
  two.head_count = 2;
  // One to five embeddings always give one label, on both paths.
  for (std::size_t n = 1; n <= 5; ++n) {
    auto e = groups({n}, 5.0f, unsigned(n));
    for (const auto& p : {autop, two}) {
      auto l = assign_labels(e, p);
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(*l, Labels(n, 0)) << n;
    }
  }
  EXPECT_TRUE(assign_labels({}, autop)->empty());
  // Two clear groups and a stray pair: the pair joins the nearest big group.
  auto e = groups({10, 12, 2}, 0.2f, 11);
  auto l = assign_labels(e, autop);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(count_labels(*l), 2u);
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ((*l)[i], (*l)[0]);
  for (std::size_t i = 11; i < 22; ++i) EXPECT_EQ((*l)[i], (*l)[10]);
  EXPECT_NE((*l)[0], (*l)[10]);
  // When no Auto cluster reaches the minimum size, everyone is one person.
  auto pairs = groups({2, 2, 2}, 0.05f, 5);
  EXPECT_EQ(*assign_labels(pairs, autop), Labels(6, 0));
  // A head count of 1 gives one person however different the voices are.
  DiarizeParams one;
  one.head_count = 1;
  EXPECT_EQ(*assign_labels(e, one), Labels(e.size(), 0));
  // Fewer groups than asked for: the last cut's labels stay.
  DiarizeParams four;
  four.head_count = 4;
  auto tight = groups({8, 8}, 0.01f, 9);
  EXPECT_EQ(count_labels(*assign_labels(tight, four)), 2u);
  // More groups than asked for: the smallest merges into the nearest.
  auto three = groups({8, 9, 4}, 0.05f, 21);
  auto l2 = assign_labels(three, two);
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(count_labels(*l2), 2u);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ((*l2)[i], i < 8 ? (*l2)[0] : (*l2)[8]);
  EXPECT_NE((*l2)[0], (*l2)[8]);
}

// A meeting of 5-second turns in the half-overlapping 10-second windows of the plan; each
// window has one local speaker per person it hears, with an embedding drawn around that
// person's voice. Pairwise cosines: `within` between two embeddings of one person, about
// `across` between two persons. Real voice embeddings of one speaker sit near 0.6-0.75.
struct Meeting {
  std::vector<int> turn_person;  // truth, one entry per 5-second turn
  std::size_t n = 0;
  std::vector<std::size_t> starts;
  Segmentation seg;
  std::vector<VoiceEmbedding> emb;
};

Meeting realistic_meeting(int persons, double within, double across, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0, 1);
  auto unit = [](std::array<float, kEmbeddingDim>& v) {
    double ss = 0;
    for (float x : v) ss += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(ss));
  };
  auto random_unit = [&] {
    std::array<float, kEmbeddingDim> v;
    for (float& x : v) x = nd(rng);
    unit(v);
    return v;
  };
  auto mix = [&](double share, const std::array<float, kEmbeddingDim>& a, const std::array<float, kEmbeddingDim>& b) {
    std::array<float, kEmbeddingDim> v;
    for (std::size_t k = 0; k < kEmbeddingDim; ++k) v[k] = float(std::sqrt(share) * a[k] + std::sqrt(1 - share) * b[k]);
    unit(v);
    return v;
  };
  const auto common = random_unit();
  std::vector<std::array<float, kEmbeddingDim>> voice;
  for (int p = 0; p < persons; ++p) voice.push_back(mix(across / within, common, random_unit()));

  Meeting m;
  const std::size_t turns = 41;
  std::uniform_int_distribution<int> pick(0, persons - 1);
  for (std::size_t t = 0; t < turns; ++t)
    m.turn_person.push_back(t < std::size_t(persons) ? int(t) : pick(rng));
  m.n = turns * kWindowStep;
  m.starts = plan_windows(m.n);
  const std::size_t f = 589;
  m.seg = {f, std::vector<std::uint8_t>(m.starts.size() * f, 0)};
  for (std::size_t w = 0; w < m.starts.size(); ++w) {
    std::vector<int> local;  // persons heard in this window, in order
    for (std::size_t j = 0; j < f; ++j) {
      std::size_t t = std::min(turns - 1, (m.starts[w] + j * kFrameStep + kFrameSpan / 2) / kWindowStep);
      int p = m.turn_person[t];
      auto it = std::find(local.begin(), local.end(), p);
      if (it == local.end()) it = local.insert(local.end(), p);
      m.seg.masks[w * f + j] = std::uint8_t(1u << (it - local.begin()));
    }
    for (std::size_t s = 0; s < local.size(); ++s) {
      VoiceEmbedding e;
      e.window = std::uint32_t(w);
      e.speaker = std::uint8_t(s);
      e.v = mix(within, voice[std::size_t(local[s])], random_unit());
      m.emb.push_back(e);
    }
  }
  return m;
}

TEST(Clustering, FindsThePersonsAndTheirTurnsOnRealisticSpreads) {
  struct Case {
    int persons;
    double within, across;
  };
  const Case cases[] = {
      {2, 0.60, 0.10}, {3, 0.60, 0.15}, {4, 0.62, 0.10}, {2, 0.65, 0.20},
      {3, 0.68, 0.20}, {4, 0.70, 0.15}, {5, 0.72, 0.10}, {3, 0.75, 0.25},
  };
  for (const auto& c : cases)
    for (unsigned seed = 1; seed <= 4; ++seed) {
      auto m = realistic_meeting(c.persons, c.within, c.across, seed * 101 + unsigned(c.persons));
      std::ostringstream what;
      what << c.persons << " persons, within " << c.within << ", across " << c.across << ", seed " << seed;
      DiarizeParams autop, counted;
      counted.head_count = std::uint32_t(c.persons);
      for (const auto& p : {autop, counted}) {
        auto labels = assign_labels(m.emb, p);
        ASSERT_TRUE(labels.has_value()) << what.str();
        auto t = reconstruct_turns(m.n, m.starts, m.seg, m.emb, *labels, p.turn_gap);
        EXPECT_EQ(t.people_seconds.size(), std::size_t(c.persons)) << what.str() << (p.head_count ? " (head count)" : " (auto)");
        // The truth's turns, joined where one person goes on; persons numbered as first heard.
        std::vector<SpeakerTurn> want;
        for (std::size_t i = 0; i < m.turn_person.size(); ++i) {
          double t0 = double(i * kWindowStep) / 16000, t1 = double((i + 1) * kWindowStep) / 16000;
          auto person = std::uint32_t(m.turn_person[i]);
          if (!want.empty() && want.back().person == person) want.back().end = t1;
          else want.push_back({t0, t1, person});
        }
        EXPECT_EQ(t.turns.size(), want.size()) << what.str() << (p.head_count ? " (head count)" : " (auto)");
        if (t.turns.size() != want.size()) continue;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(t.turns[i].person, want[i].person) << what.str() << " turn " << i;
          EXPECT_NEAR(t.turns[i].start, want[i].start, 0.05) << what.str() << " turn " << i;
          // The last frame of the grid ends before the audio does.
          EXPECT_NEAR(t.turns[i].end, want[i].end, i + 1 == want.size() ? 0.1 : 0.05) << what.str() << " turn " << i;
        }
      }
    }
}

TEST(Clustering, LongMeetingsClusterASubsetAndAssignTheRest) {
  auto e = groups({130, 70}, 0.2f, 17);
  DiarizeParams p;
  auto bounded = assign_labels(e, p, nullptr, 40);
  auto exact = assign_labels(e, p);
  ASSERT_TRUE(bounded.has_value() && exact.has_value());
  EXPECT_EQ(*bounded, *exact);
  EXPECT_EQ(count_labels(*bounded), 2u);
}

TEST(Clustering, CancelStopsBetweenSteps) {
  std::atomic<bool> cancel{true};
  auto e = groups({30, 30}, 0.3f, 2);
  for (auto mode : {LinkageMode::Centroid, LinkageMode::Average}) {
    auto r = build_linkage(e, mode, &cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DiarizeErrorKind::Cancelled);
  }
  DiarizeParams two;
  two.head_count = 2;
  EXPECT_FALSE(assign_labels(e, two, &cancel).has_value());
  EXPECT_FALSE(assign_labels(e, DiarizeParams{}, &cancel, 10).has_value());
}

// One window (or two) with the given masks, every local speaker labelled as given.
struct Plan {
  std::size_t n;
  std::vector<std::size_t> starts;
  Segmentation seg;
  std::vector<VoiceEmbedding> emb;
  Labels labels;
};

Plan plan(std::size_t n, std::vector<std::size_t> starts) {
  Plan p{n, std::move(starts), {589, {}}, {}, {}};
  p.seg.masks.assign(p.starts.size() * 589, 0);
  return p;
}
void speak(Plan& p, std::size_t w, std::size_t from, std::size_t to, std::uint8_t mask) {
  for (std::size_t f = from; f < to; ++f) p.seg.masks[w * 589 + f] = mask;
}
void label(Plan& p, std::uint32_t w, std::uint8_t speaker, std::uint32_t l) {
  VoiceEmbedding e;
  e.window = w;
  e.speaker = speaker;
  p.emb.push_back(e);
  p.labels.push_back(l);
}
Turns turns_of(const Plan& p) { return reconstruct_turns(p.n, p.starts, p.seg, p.emb, p.labels, 0.5); }

TEST(Turns, GapsHalfCoverageAndNumbering) {
  for (auto [gap, count] : {std::pair<std::size_t, std::size_t>{29, 1}, {30, 2}}) {
    Plan p = plan(160000, {0});
    speak(p, 0, 0, 100, 1);
    speak(p, 0, 100 + gap, 200 + gap, 1);
    label(p, 0, 0, 0);
    auto t = turns_of(p);
    ASSERT_EQ(t.turns.size(), count) << gap;
    EXPECT_DOUBLE_EQ(t.turns.front().start, 0.0);
    EXPECT_DOUBLE_EQ(t.turns.back().end, double(200 + gap) * 270 / 16000);
    ASSERT_EQ(t.people_seconds.size(), 1u);
    EXPECT_DOUBLE_EQ(t.people_seconds[0], std::round(200.0 * 270 / 16000 * 10) / 10);
  }
  {
    // Frames covered by two windows, one silent: active / covered = 0.5, no speaker.
    Plan p = plan(240000, {0, 80000});
    speak(p, 1, 200, 400, 1);  // global frames 496..695; window 0 covers up to 588
    label(p, 1, 0, 0);
    auto t = turns_of(p);
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_DOUBLE_EQ(t.turns[0].start, 589.0 * 270 / 16000);  // where window 0 ends
    EXPECT_DOUBLE_EQ(t.turns[0].end, 696.0 * 270 / 16000);
  }
  {
    // Persons are numbered by their first turn, whatever their cluster number.
    Plan p = plan(160000, {0});
    speak(p, 0, 0, 50, 2);
    speak(p, 0, 100, 150, 1);
    speak(p, 0, 200, 250, 3);  // both speak: both vote, the lower label wins the tie
    label(p, 0, 0, 0);
    label(p, 0, 1, 1);
    auto t = turns_of(p);
    ASSERT_EQ(t.turns.size(), 3u);
    EXPECT_EQ(t.turns[0].person, 0u);
    EXPECT_EQ(t.turns[1].person, 1u);
    EXPECT_EQ(t.turns[2].person, 1u);
  }
  {
    // Speech without any embedding gives no turns.
    Plan p = plan(320000, {0, 80000, 160000});
    speak(p, 0, 0, 589, 3);
    EXPECT_TRUE(turns_of(p).turns.empty());
  }
}

}  // namespace
}  // namespace bf::speakers
