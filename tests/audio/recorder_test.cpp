#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/support.hpp"
#include "base/log.hpp"

namespace bf::audio {
namespace {

// An inner detector that counts its calls and fails or answers as told.
class Probe final : public VoiceActivityDetector {
 public:
  explicit Probe(bool failing) : failing_(failing) {}
  Result<std::optional<std::span<const float>>> push_frame(std::span<const float> f) override {
    ++calls;
    if (failing_) return fail("probe failure");
    return std::optional<std::span<const float>>(f);
  }
  std::size_t frame_size() const override { return 480; }
  Result<bool> is_voice(std::span<const float>) override { return !failing_; }
  void reset() override {}
  std::atomic<int> calls{0};

 private:
  bool failing_;
};

// The recorder thread with a fake device in front of it: the device calls the real
// capture callback with the test's periods and, between them, with empty periods.
class Rig {
 public:
  Rig(std::uint32_t rate, std::optional<SharedVad> vad = std::nullopt, bool ticking = true)
      : clock_(std::make_shared<ManualClock>()), stop_(std::make_shared<std::atomic<bool>>(false)) {
    auto [stx, srx] = make_channel<AudioChunk>();
    auto [ctx, crx] = make_channel<Cmd>();
    cmd_ = std::move(ctx);
    cb_ = std::make_unique<CaptureCallback<float>>(false, 0, 1, stx, stop_);
    RecorderInputs in;
    in.device_rate = rate;
    in.vad = std::move(vad);
    in.samples = std::move(srx);
    in.commands = std::move(crx);
    in.level_callback = std::make_shared<LevelCallback>([this](const std::vector<float>&) { ++levels; });
    in.sample_callback = std::make_shared<SampleCallback>([this](std::span<const float> s) {
      streamed.insert(streamed.end(), s.begin(), s.end());
    });
    in.stop_flag = stop_;
    in.noise_reduction_enabled = noise_;
    in.clock = clock_;
    loop_ = std::thread([in = std::make_shared<RecorderInputs>(std::move(in))]() mutable {
      (void)recorder_loop(std::move(*in));
    });
    if (ticking)
      ticker_ = std::thread([this] {
        while (ticking_) {
          play({});
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }
  ~Rig() {
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
    cmd_.send(CmdShutdown{});
    play({});
    cb_.reset();
    loop_.join();
  }
  void play(const std::vector<float>& x, std::size_t period = 480) {
    std::lock_guard g(mu_);
    if (x.empty()) (*cb_)(x.data(), 0);
    for (std::size_t off = 0; off < x.size(); off += period)
      (*cb_)(x.data() + off, std::min(period, x.size() - off));
  }
  Receiver<Ready> start(std::uint8_t mode) {
    auto [tx, rx] = make_channel<Ready>();
    cmd_.send(CmdStart{std::move(tx), clock_->now(), mode, {}});
    return std::move(rx);
  }
  std::vector<float> stop() {
    auto [tx, rx] = make_channel<std::vector<float>>();
    cmd_.send(CmdStop{std::move(tx)});
    return *rx.recv();
  }
  Receiver<std::vector<float>> stop_async() {
    auto [tx, rx] = make_channel<std::vector<float>>();
    cmd_.send(CmdStop{std::move(tx)});
    return std::move(rx);
  }
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<std::atomic<bool>> noise_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> levels{0};
  std::vector<float> streamed;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  Sender<Cmd> cmd_;
  std::mutex mu_;
  std::unique_ptr<CaptureCallback<float>> cb_;
  std::thread loop_, ticker_;
  std::atomic<bool> ticking_{true};
};

SharedVad shared(std::unique_ptr<VoiceActivityDetector> v) {
  SharedVad s;
  s.frame_size = v->frame_size();
  s.mu = std::make_shared<std::mutex>();
  s.vad = std::move(v);
  s.hangover_frames = 15;
  s.long_hangover_frames = 55;
  return s;
}

TEST(Recorder, LengthFollowsTheResamplerGeometry) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, expected;
  };
  // 48 kHz, 1 s: 16000 + 171 come out, rounded up to whole 480-sample frames.
  // 16 kHz: no resampler, the input rounded up to whole frames.
  for (const Case& c : {Case{48000, 48000, 16320}, Case{16000, 1000, 1440}, Case{44100, 44100, 16320}}) {
    Rig rig(c.rate);
    rig.start(0);
    rig.play(testing::sine(440, c.rate, c.in));
    // Blocks still queued at the stop are drained without metering; wait for a spectrum.
    for (int i = 0; i < 2000 && rig.levels.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(rig.levels.load(), 0) << c.rate;
    auto rec = rig.stop();
    EXPECT_EQ(rec.size(), c.expected) << c.rate;
    EXPECT_EQ(rig.streamed, rec) << c.rate;
  }
}

TEST(Recorder, RestartDiscardsAndDropsTheOldReadySender) {
  // No idle periods: the recorder serves commands only when a block arrives, so both
  // restarts below are taken together.
  Rig rig(16000, std::nullopt, false);
  auto first = rig.start(0);
  rig.play(std::vector<float>(480, 0.25f));
  EXPECT_TRUE(first.recv());
  auto second = rig.start(0);
  auto third = rig.start(0);
  rig.play(std::vector<float>(480, 0.5f));
  EXPECT_FALSE(second.recv());  // dropped without a message
  EXPECT_TRUE(third.recv());
  auto rx = rig.stop_async();
  std::optional<std::vector<float>> rec;
  for (int i = 0; i < 2000 && !rec; ++i) {
    rig.play({});  // the device's next period answers the stop
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec = rx.try_recv();
  }
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 480u);
  EXPECT_EQ((*rec)[0], 0.5f);
}

TEST(Recorder, GatingModes) {
  auto silent_probe = std::make_unique<Probe>(false);
  Probe* p = silent_probe.get();
  {
    Rig rig(16000, shared(std::move(silent_probe)));
    rig.start(0);  // no gating: the detector is never asked
    rig.play(std::vector<float>(4800, 0.1f));
    EXPECT_EQ(rig.stop().size(), 4800u);
    EXPECT_EQ(p->calls.load(), 0);
  }
  auto failing = std::make_unique<Probe>(true);
  Probe* f = failing.get();
  Rig rig(16000, shared(std::move(failing)));
  rig.start(1);
  auto x = testing::sine(300, 16000, 4800);
  rig.play(x);
  EXPECT_EQ(rig.stop(), x);  // a failing detector keeps everything
  EXPECT_EQ(f->calls.load(), 10);
}

TEST(Recorder, StopWithoutEndMarkerTimesOutOnTheClock) {
  bf::log::ScopedCapture logs;
  Rig rig(16000, std::nullopt, false);  // a device that stops calling back
  rig.start(0);
  rig.play(std::vector<float>(480, 0.3f));
  auto rx = rig.stop_async();
  std::optional<std::vector<float>> rec;
  // Each step waits until the stop is waiting on the clock again, then moves it on.
  for (int i = 0; i < 400 && !rec; ++i) {
    if (!rig.clock_->advance_when_waiting(std::chrono::milliseconds(100))) break;
    rec = rx.try_recv();
  }
  if (!rec) rec = rx.recv();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 480u);
  EXPECT_EQ((*rec)[0], 0.3f);
  EXPECT_TRUE(logs.contains("Timed out waiting for EndOfStream from audio callback"));
}

TEST(Recorder, NoiseReductionKeepsLengthAndTheLastWord) {
  // A stretch of speech that ends while the voice is loud.
  auto speech = testing::load_mono(testing::speech_clip_path());
  std::size_t loudest = 16000;
  double best = 0;
  for (std::size_t off = 16000; off + 160 < speech.size(); off += 160) {
    double e = 0;
    for (std::size_t i = off; i < off + 160; ++i) e += speech[i] * speech[i];
    if (e > best) best = e, loudest = off + 160;
  }
  std::vector<float> x(speech.begin() + static_cast<std::ptrdiff_t>(loudest - 4790),
                       speech.begin() + static_cast<std::ptrdiff_t>(loudest));
  Rig rig(16000);
  *rig.noise_ = true;
  rig.start(0);
  rig.play(x);
  auto rec = rig.stop();
  ASSERT_EQ(rec.size(), 4800u);  // 4790 samples in whole frames, as without noise reduction
  // The output is aligned with the input up to its last samples.
  EXPECT_GT(testing::correlation(rec, 0, x, 0, 4790), 0.8);
  EXPECT_GT(testing::correlation(rec, 4790 - 150, x, 4790 - 150, 150), 0.7);
}

}  // namespace
}  // namespace bf::audio
