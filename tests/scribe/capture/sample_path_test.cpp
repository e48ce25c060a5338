#include "scribe/capture/sample_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/denoiser.hpp"
#include "base/log.hpp"
#include "capture_fixture.hpp"

namespace bf::scribe {
namespace {

using testing::raw_samples;
using testing::slurp;
using testing::TempDir;

struct Path {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  std::shared_ptr<RawStreamWriter> writer;
  std::unique_ptr<Resampler> rs;
  fs::path file() const { return dir.path() / "mic.s16"; }

  explicit Path(std::uint32_t rate, bool denoise = false, std::uint64_t gap = 0) {
    writer = *RawStreamWriter::open(file(), false, gap, stats, clock, "test");
    rs = std::move(*Resampler::create(rate, writer, stats, denoise ? std::make_unique<audio::Denoiser>() : nullptr));
  }
  std::vector<std::int16_t> on_disk() {
    EXPECT_TRUE(writer->drain());
    return raw_samples(slurp(file()));
  }
};

TEST(SamplePath, StoresTruncatedClampedSamplesAt16k) {
  Path p(16000);
  std::vector<float> s(320, 0.0f);
  s[0] = 1.0f, s[1] = -1.0f, s[2] = 1.5f, s[3] = -2.0f, s[4] = 0.5f, s[5] = -0.5f, s[6] = NAN;
  p.rs->push(s.data(), s.size(), 1);
  auto got = p.on_disk();
  ASSERT_EQ(got.size(), 320u);
  EXPECT_EQ((std::vector<std::int16_t>(got.begin(), got.begin() + 7)),
            (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 0}));
  EXPECT_EQ(p.stats->samples_written.load(), 320u);
  EXPECT_EQ(p.stats->level.load(), 2000u);  // the peak before clamping
}

TEST(SamplePath, ConvertsEachAcceptedFormatAndMixesDown) {
  Path p(16000);
  std::vector<std::int16_t> i16(320, -32768);
  p.rs->push_i16(i16.data(), i16.size(), 1);
  std::vector<std::uint16_t> u16(320, 0);
  u16[0] = 65535;
  p.rs->push_u16(u16.data(), u16.size(), 1);
  std::vector<std::int32_t> i32(320, 2147483647);
  p.rs->push_i32(i32.data(), i32.size(), 1);
  std::vector<float> stereo(640, 0.0f);
  for (std::size_t f = 0; f < 320; ++f) stereo[2 * f] = 0.5f, stereo[2 * f + 1] = -0.5f;
  p.rs->push(stereo.data(), stereo.size(), 2);
  std::vector<float> quad(4 * 320, 1.0f);
  p.rs->push(quad.data(), quad.size(), 4);
  auto got = p.on_disk();
  ASSERT_EQ(got.size(), 5 * 320u);
  EXPECT_EQ(got[0], -32767);       // -1.0
  EXPECT_EQ(got[320], 32766);      // 65535 -> 32767/32768
  EXPECT_EQ(got[321], -32767);     // 0 -> -1.0
  EXPECT_EQ(got[640], 32767);      // 2^31-1 -> 1.0
  EXPECT_EQ(got[960], 0);          // (0.5, -0.5)
  EXPECT_EQ(got[1280], 32767);     // (1, 1, 1, 1)
}

TEST(SamplePath, TimeMarksLevelsAndPause) {
  Path p(16000);
  std::vector<float> loud(160, 0.5f), quiet(160, 0.0f);
  // A zero-channel callback stamps the marks and does nothing else.
  p.rs->push(loud.data(), loud.size(), 0);
  auto first = p.stats->first_sample();
  ASSERT_TRUE(first);
  EXPECT_TRUE(p.stats->last_callback());
  EXPECT_EQ(p.stats->level.load(), 0u);
  // 160 frames per callback complete a block every second callback.
  p.clock->advance(std::chrono::milliseconds(10));
  p.rs->push(loud.data(), loud.size(), 1);
  EXPECT_EQ(p.stats->level.load(), 0u);
  EXPECT_FALSE(p.stats->last_signal());
  p.rs->push(loud.data(), loud.size(), 1);
  EXPECT_EQ(p.stats->level.load(), 500u);
  EXPECT_EQ(p.stats->peak_level.load(), 500u);
  EXPECT_EQ(p.stats->last_signal(), p.clock->now());
  EXPECT_EQ(p.stats->first_sample(), first);
  // Silence moves the callback mark, never the signal mark.
  const auto signal_at = *p.stats->last_signal();
  p.clock->advance(std::chrono::milliseconds(10));
  p.rs->push(quiet.data(), 160, 1);
  p.rs->push(quiet.data(), 160, 1);
  EXPECT_EQ(p.stats->last_signal(), signal_at);
  EXPECT_EQ(p.stats->last_callback(), p.clock->now());
  EXPECT_EQ(p.stats->level.load(), 0u);
  EXPECT_EQ(p.stats->peak_level.load(), 500u);
  // An RMS of exactly 0.004 is no signal.
  std::vector<float> edge(320, 0.004f);
  p.clock->advance(std::chrono::milliseconds(10));
  p.rs->push(edge.data(), 320, 1);
  EXPECT_EQ(p.stats->last_signal(), signal_at);
  // Paused: measured, not written.
  const auto before = p.stats->samples_written.load();
  p.stats->paused = true;
  p.rs->push(loud.data(), 160, 1);
  p.rs->push(loud.data(), 160, 1);
  EXPECT_EQ(p.stats->samples_written.load(), before);
  EXPECT_EQ(p.stats->level.load(), 500u);
  p.stats->paused = false;
  EXPECT_EQ(p.on_disk().size(), before);
}

TEST(SamplePath, WritesOutAboutTwiceASecond) {
  Path p(16000);
  std::vector<float> s(160, 0.1f);  // 10 ms callbacks
  std::size_t grew_at = 0;
  for (std::size_t i = 1; i <= 200; ++i) {
    p.clock->advance(std::chrono::milliseconds(10));
    p.rs->push(s.data(), s.size(), 1);
    if (grew_at == 0 && p.writer->queued_end() > 0) grew_at = i;
  }
  EXPECT_EQ(grew_at, 45u);
  EXPECT_EQ(p.writer->queued_end(), 4 * 7200u);  // four write-outs of 0.45 s
}

TEST(SamplePath, ConvertsRatesInWholeChunks) {
  struct Case {
    std::uint32_t rate;
    std::size_t block_out;
  } cases[] = {{48000, 342}, {44100, 480}, {32000, 512}, {8000, 2048}};
  for (const auto& c : cases) {
    Path p(c.rate);
    std::vector<float> s(512, 0.0f);
    for (int i = 0; i < 40; ++i) p.rs->push(s.data(), s.size(), 1);
    const std::uint64_t last = p.stats->samples_written.load();
    // 20 chunks of 1024: floor(20*1024 / in_fft) output blocks, then whole 320 blocks.
    const std::uint64_t g = std::gcd<std::uint64_t>(c.rate, 16000);
    const std::uint64_t k = (1024 + c.rate / g - 1) / (c.rate / g);
    const std::uint64_t in_fft = k * (c.rate / g);
    const std::uint64_t out = (20 * 1024 / in_fft) * c.block_out;
    EXPECT_EQ(last, out / 320 * 320) << c.rate;
  }
}

TEST(SamplePath, AFailedWriteLeavesSilenceInItsPlaceAndNamesTheError) {
  TempDir d;
  auto clock = std::make_shared<ManualClock>();
  auto stats = std::make_shared<StreamStats>();
  // /dev/full takes positioned writes and fails each with "No space left on device".
  auto w = RawStreamWriter::open("/dev/full", true, 0, stats, clock, "full");
  ASSERT_TRUE(w);
  {
    std::lock_guard g((*w)->mu);
    (*w)->pending.assign(100, 7);
    (*w)->write_pending_locked();
  }
  auto r = (*w)->drain();
  EXPECT_FALSE(r);
  ASSERT_TRUE(stats->error());
  EXPECT_EQ(*stats->error(), "write: No space left on device");

  // On a real file: a block lost in the middle stays zeros and later samples keep their place.
  auto stats2 = std::make_shared<StreamStats>();
  const fs::path f = d.path() / "x.s16";
  auto w2 = *RawStreamWriter::open(f, false, 3, stats2, clock, "x");
  {
    std::lock_guard g(w2->mu);
    w2->write_pending_locked();        // the gap: 3 zeros at 0..2
    w2->pending.assign(2, 5);
    w2->write_pending_locked();        // samples 3..4
  }
  ASSERT_TRUE(w2->drain());
  // Simulate a lost block: the writer moves on without it.
  {
    std::lock_guard g(w2->mu);
    w2->pending.assign(4, 9);
  }
  ASSERT_TRUE(w2->drain(true));
  EXPECT_EQ(raw_samples(slurp(f)), (std::vector<std::int16_t>{0, 0, 0, 5, 5, 9, 9, 9, 9}));
  {
    std::lock_guard g(w2->mu);
    w2->pending.assign(4, 1);
    w2->write_pending_locked();  // after the final drain: dropped
  }
  EXPECT_EQ(slurp(f).size(), 18u);
}

TEST(SamplePath, AFullQueueDropsTheBlockWithoutBlockingAndKeepsTime) {
  TempDir d;
  auto clock = std::make_shared<ManualClock>();
  auto stats = std::make_shared<StreamStats>();
  const fs::path f = d.path() / "q.s16";
  auto w = *RawStreamWriter::open(f, false, 0, stats, clock, "q");
  log::ScopedCapture logs;
  w->hold(true);  // a disk that does not keep up
  {
    std::lock_guard g(w->mu);
    for (std::size_t i = 0; i < RawStreamWriter::kQueueBlocks + 3; ++i) {
      w->pending.assign(1000, static_cast<std::int16_t>(i + 1));
      w->write_pending_locked();
    }
  }
  EXPECT_EQ(stats->dropped_blocks.load(), 3u);
  w->hold(false);
  ASSERT_TRUE(w->drain(true));
  auto got = raw_samples(slurp(f));
  ASSERT_EQ(got.size(), (RawStreamWriter::kQueueBlocks + 3) * 1000);
  // The blocks that were queued sit at their own places; the three dropped ones are zeros.
  for (std::size_t b = 0; b < RawStreamWriter::kQueueBlocks + 3; ++b) {
    const std::int16_t want = b < RawStreamWriter::kQueueBlocks ? static_cast<std::int16_t>(b + 1) : 0;
    EXPECT_EQ(got[b * 1000], want) << b;
    EXPECT_EQ(got[b * 1000 + 999], want) << b;
  }
  EXPECT_TRUE(logs.contains("3 block(s) left as silence"));
}

TEST(SamplePath, NoiseReductionKeepsTheLength) {
  Path p(16000, true);
  std::vector<float> s(320);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.3f);
  for (int i = 0; i < 10; ++i) p.rs->push(s.data(), s.size(), 1);
  EXPECT_EQ(p.on_disk().size(), 3200u);
}

TEST(SamplePath, StreamErrorsAreKept) {
  StreamStats st;
  log::ScopedCapture logs;
  stream_error(st, "device gone");
  EXPECT_EQ(st.error(), "device gone");
  EXPECT_TRUE(logs.contains("scribe capture stream error: device gone"));
}

}  // namespace
}  // namespace bf::scribe
