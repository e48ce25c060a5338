// A signal fed to MelStream in pieces gives, frame by frame, the bits MelFrontend::compute
// gives over the whole signal, while the stream forgets what it no longer needs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/frontend/mel_stream.hpp"

namespace {

using transcribe::FrontendConfig;
using transcribe::MelFrontend;
using transcribe::MelStream;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

FrontendConfig config(int n_fft, const char* pad, float pre_emphasis, bool ceil) {
  FrontendConfig c;
  c.num_mels = 24;
  c.n_fft = n_fft;
  c.pad_mode = pad;
  c.pre_emphasis = pre_emphasis;
  c.ceil_frame_count = ceil;
  c.normalize = "none";
  return c;
}

// Feeds x in pieces of the given sizes (repeated), keeping only the last `keep` frames, and
// collects every frame as it appears; the frames after finish() are collected too.
std::vector<std::vector<float>> stream_frames(const MelFrontend& fe, const std::vector<float>& x,
                                              const std::vector<std::size_t>& pieces, std::int64_t keep,
                                              bool& finished) {
  MelStream ms(fe);
  std::vector<std::vector<float>> out;
  auto collect = [&] {
    for (std::int64_t t = static_cast<std::int64_t>(out.size()); t < ms.frames(); ++t) {
      EXPECT_GE(t, ms.first_kept());
      out.emplace_back(ms.frame(t), ms.frame(t) + ms.n_mels());
    }
    ms.drop_before(ms.frames() - keep);
  };
  for (std::size_t at = 0, i = 0; at < x.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], x.size() - at);
    ms.push(x.data() + at, n, i % 2 == 0 ? 1 : 3);
    at += n;
    // The frame count compute() gives for what has arrived.
    std::vector<float> whole;
    int mels = 0, frames = 0;
    const bool refused = fe.compute(x.data(), at, whole, mels, frames, 1);
    EXPECT_EQ(ms.signal_frames(), refused ? 0 : frames) << "after " << at << " samples";
    collect();
  }
  finished = ms.finish(2);
  collect();
  return out;
}

TEST(MelStream, PiecesGiveTheFeaturesOfTheWholeSignal) {
  struct Case {
    const char* name;
    FrontendConfig c;
    std::size_t samples;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"reflect, 512, pre-emphasis, 20 ms pieces", config(512, "reflect", 0.97f, false), 16000, {320}},
      {"reflect, 400 (mixed radix), odd pieces", config(400, "reflect", 0.97f, false), 12345, {1, 7, 333, 1601}},
      {"constant padding, ceil count", config(512, "constant", 0.97f, true), 9999, {160, 161, 159}},
      {"no pre-emphasis, one large piece then small", config(512, "reflect", 0.0f, false), 20000, {17920, 5}},
      {"hop-sized pieces", config(512, "reflect", 0.97f, true), 8000, {160}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MelFrontend fe(k.c);
    const auto x = noise(k.samples, 5);
    std::vector<float> whole;
    int mels = 0, frames = 0;
    ASSERT_FALSE(fe.compute(x.data(), x.size(), whole, mels, frames, 4));
    bool finished = false;
    const auto got = stream_frames(fe, x, k.pieces, 3, finished);
    EXPECT_TRUE(finished);
    ASSERT_EQ(static_cast<int>(got.size()), frames);
    for (int t = 0; t < frames; ++t)
      for (int m = 0; m < mels; ++m)
        ASSERT_EQ(got[t][m], whole[static_cast<std::size_t>(m) * frames + t]) << "frame " << t << " mel " << m;
  }
}

TEST(MelStream, TooShortASignalGivesNoFramesLikeTheWholeCompute) {
  MelFrontend fe(config(512, "reflect", 0.97f, false));
  const auto x = noise(200, 3);
  std::vector<float> whole;
  int mels = 0, frames = 0;
  EXPECT_TRUE(fe.compute(x.data(), x.size(), whole, mels, frames, 1));
  bool finished = true;
  EXPECT_TRUE(stream_frames(fe, x, {50}, 1, finished).empty());
  EXPECT_FALSE(finished);
}

TEST(MelStream, OnlyPlainLogFeaturesOfCentredFramesQualify) {
  EXPECT_TRUE(MelStream::supports(config(512, "reflect", 0.97f, false)));
  EXPECT_TRUE(MelStream::supports(config(400, "constant", 0.0f, true)));
  FrontendConfig c = config(512, "none", 0.97f, false);
  EXPECT_FALSE(MelStream::supports(c));
  for (const char* n : {"per_feature", "per_utterance", "global"}) {
    c = config(512, "reflect", 0.97f, false);
    c.normalize = n;
    EXPECT_FALSE(MelStream::supports(c)) << n;
  }
}

}  // namespace
