#include "audio/vad.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/support.hpp"

namespace bf::audio {
namespace {

// An inner detector that answers from a script: 'v' voiced, '.' unvoiced, 'x' an error.
class Scripted final : public VoiceActivityDetector {
 public:
  explicit Scripted(std::string s, std::size_t f = 4) : script(std::move(s)), frame(f) {}
  Result<std::optional<std::span<const float>>> push_frame(std::span<const float> f) override {
    auto v = is_voice(f);
    if (!v) return fail(v.error());
    return *v ? std::optional<std::span<const float>>(f) : std::nullopt;
  }
  std::size_t frame_size() const override { return frame; }
  Result<bool> is_voice(std::span<const float>) override {
    const char c = script[pos++ % script.size()];
    if (c == 'x') return fail("scripted failure");
    return c == 'v';
  }
  void reset() override { pos = 0; }
  std::string script;
  std::size_t frame;
  std::size_t pos = 0;
};

// Feeds frames numbered 0, 1, ... and returns the numbers of the frames that came out.
std::vector<int> run(SmoothedVad& vad, std::size_t frames, int first = 0) {
  std::vector<int> out;
  for (std::size_t i = 0; i < frames; ++i) {
    std::vector<float> f(4, static_cast<float>(first + static_cast<int>(i)));
    auto r = vad.push_frame(f);
    EXPECT_TRUE(r.has_value());
    if (r && *r)
      for (std::size_t k = 0; k < (*r)->size(); k += 4) out.push_back(static_cast<int>((**r)[k]));
  }
  return out;
}

TEST(SmoothedVad, OnsetPreRollAndHangover) {
  struct Case {
    std::string script;
    std::uint32_t prefill, hangover, onset;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      // A single voiced frame never starts speech with onset 2.
      {"..v..v..", 3, 2, 2, {}},
      // Onset at frame 4: the ring (prefill 3 + 1) comes out, then the hangover of 2.
      {"...vv.....", 3, 2, 2, {1, 2, 3, 4, 5, 6}},
      // The onset counter restarts after an unvoiced frame.
      {"v.vv....", 1, 0, 2, {2, 3}},
      // A new onset right after the end re-sends frames already sent.
      {"vv.vv...", 3, 0, 2, {0, 1, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SmoothedVad vad(std::make_unique<Scripted>(c.script), c.prefill, c.hangover, c.onset);
    EXPECT_EQ(run(vad, c.script.size()), c.kept) << c.script;
  }
}

TEST(SmoothedVad, DebugStateAndErrors) {
  SmoothedVad vad(std::make_unique<Scripted>("vv..x"), 15, 0, 2);
  run(vad, 2);
  EXPECT_EQ(vad.debug_state()->withheld_frames, 0u);
  EXPECT_TRUE(vad.debug_state()->in_speech);
  run(vad, 1, 2);  // with no hangover the first unvoiced frame ends speech
  auto d = *vad.debug_state();
  EXPECT_FALSE(d.in_speech);
  EXPECT_EQ(d.withheld_frames, 1u);
  EXPECT_EQ(d.voiced, 0u);
  run(vad, 1, 3);
  std::vector<float> f(4, 0.0f);
  auto r = vad.push_frame(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scripted failure");
}

TEST(CreateVad, FrameCountsFollowTheFrameSize) {
  EXPECT_EQ(vad_frames(450, 480), 15u);
  EXPECT_EQ(vad_frames(60, 480), 2u);
  EXPECT_EQ(vad_frames(1650, 480), 55u);
  EXPECT_EQ(vad_frames(450, 256), 29u);
  EXPECT_EQ(vad_frames(60, 256), 4u);
  EXPECT_EQ(vad_frames(1650, 256), 104u);
  auto e = create_vad(VadBackend::earshot, testing::resource_dir());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vad->frame_size(), 256u);
  EXPECT_EQ(e->long_hangover_frames, 104u);
  auto missing = create_vad(VadBackend::silero, "/nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to resolve VAD path: "));
}

TEST(SileroVad, RejectsWrongFrameLengths) {
  auto s = SileroVad::create(testing::resource_dir() / "resources/models/silero_vad_v4.onnx");
  ASSERT_TRUE(s) << s.error().full();
  for (std::size_t n : {479u, 481u}) {
    std::vector<float> f(n, 0.0f);
    auto r = (*s)->is_voice(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("expected 480 samples, got {}", n));
  }
  auto bad = SileroVad::create(testing::speech_clip_path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to create VAD: "));
}

// Fraction of 30 ms frames of `x` (16 kHz) that Silero calls speech.
double silero_speech_fraction(const std::vector<float>& x) {
  auto s = SileroVad::create(testing::resource_dir() / "resources/models/silero_vad_v4.onnx");
  EXPECT_TRUE(s);
  int voiced = 0, frames = 0;
  for (std::size_t off = 0; off + 480 <= x.size(); off += 480, ++frames)
    voiced += *(*s)->is_voice(std::span<const float>(x.data() + off, 480));
  return static_cast<double>(voiced) / frames;
}

TEST(SileroVad, HearsSpeechAndNotNoise) {
  auto speech = testing::load_mono(testing::speech_clip_path());
  std::uint32_t rate = 0;
  auto noise = testing::soxr_resample(testing::load_mono(testing::noise_path(), &rate), 48000, 16000);
  EXPECT_GT(silero_speech_fraction(speech), 0.5);
  EXPECT_LT(silero_speech_fraction(noise), 0.05);
  EXPECT_EQ(silero_speech_fraction(std::vector<float>(16000, 0.0f)), 0.0);
}

TEST(EarshotVad, ClampsLoudFramesAndRefusesNonFinite) {
  EarshotVad a, b;
  auto loud = testing::sine(300, 16000, 256, 1.5f);
  auto clamped = loud;
  for (auto& v : clamped) v = std::clamp(v, -1.0f, 1.0f);
  EXPECT_FLOAT_EQ(*a.probability(loud), *b.probability(clamped));
  auto kept = a.push_frame(loud);
  ASSERT_TRUE(kept);
  if (*kept) {
    EXPECT_EQ((**kept)[0], loud[0]);
  }
  auto nan = loud;
  nan[3] = std::nanf("");
  EXPECT_EQ(a.is_voice(nan).error().message(), "Earshot VAD input contained a non-finite sample");
  EXPECT_EQ(a.is_voice(std::vector<float>(255)).error().message(), "expected 256 samples, got 255");
}

TEST(EarshotVad, SeparatesSpeechFromSilence) {
  auto speech = testing::load_mono(testing::speech_clip_path());
  EarshotVad v;
  std::vector<float> quiet(16000, 0.0f);
  int q = 0, s = 0, n = 0;
  for (std::size_t off = 0; off + 256 <= quiet.size(); off += 256) q += *v.is_voice(std::span<const float>(quiet.data() + off, 256));
  for (std::size_t off = 0; off + 256 <= speech.size(); off += 256, ++n) s += *v.is_voice(std::span<const float>(speech.data() + off, 256));
  EXPECT_EQ(q, 0);
  EXPECT_GT(static_cast<double>(s) / n, 0.3);
}

}  // namespace
}  // namespace bf::audio
