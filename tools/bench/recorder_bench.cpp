// The recorder's processing cost per second of 48 kHz microphone audio: resampling to
// 16 kHz, noise reduction and voice-activity gating (Silero), alone and chained. The
// counter "rt_fraction" is processing time divided by audio time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/denoiser.hpp"
#include "audio/resampler.hpp"
#include "audio/vad.hpp"
#include "platform/audio/virtual_host.hpp"

namespace {

using namespace bf::audio;

// Ten seconds of 48 kHz audio: the speech clip when installed, a modulated tone otherwise.
const std::vector<float>& input48k() {
  static const std::vector<float> x = [] {
    std::vector<float> v;
    auto w = bf::platform::audio::read_wav_file(
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
    if (w && w->sample_rate == 16000) {
      auto fr = FftResampler::create(16000, 48000);
      std::vector<float> up;
      for (std::size_t off = 0; off + 1024 <= w->samples.size(); off += 1024)
        (void)fr->process(w->samples.data() + off, 1024, up);
      v = up;
    }
    if (v.empty())
      for (int i = 0; i < 480000; ++i)
        v.push_back(0.3f * std::sin(i * 0.05f) * (0.5f + 0.5f * std::sin(i * 0.0001f)));
    v.resize(480000, 0.0f);
    return v;
  }();
  return x;
}

constexpr double kAudioSeconds = 10.0;

void report(benchmark::State& state) {
  state.counters["rt_fraction"] = benchmark::Counter(
      kAudioSeconds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> resample_all(FrameResampler& fr) {
  const auto& x = input48k();
  std::vector<float> out;
  out.reserve(x.size() / 3 + 2048);
  for (std::size_t off = 0; off < x.size(); off += 480) fr.feed(x.data() + off, 480, out);
  fr.flush(out);
  return out;
}

void BM_Resample(benchmark::State& state) {
  auto fr = FrameResampler::create(48000);
  for (auto _ : state) {
    fr->reset();
    benchmark::DoNotOptimize(resample_all(*fr));
  }
  report(state);
}

void BM_Denoise(benchmark::State& state) {
  auto fr = FrameResampler::create(48000);
  const auto x16 = resample_all(*fr);
  for (auto _ : state) {
    Denoiser d;
    std::vector<float> out;
    out.reserve(x16.size());
    for (std::size_t off = 0; off + 480 <= x16.size(); off += 480) d.process_aligned(x16.data() + off, 480, out);
    d.flush(out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

void BM_SileroVad(benchmark::State& state) {
  auto fr = FrameResampler::create(48000);
  const auto x16 = resample_all(*fr);
  auto setup = create_vad(VadBackend::silero, BF_SOURCE_DIR);
  if (!setup) {
    state.SkipWithError(setup.error().full().c_str());
    return;
  }
  for (auto _ : state) {
    setup->vad->reset();
    std::size_t kept = 0;
    for (std::size_t off = 0; off + 480 <= x16.size(); off += 480) {
      auto r = setup->vad->push_frame(std::span<const float>(x16.data() + off, 480));
      if (r && *r) kept += (*r)->size();
    }
    benchmark::DoNotOptimize(kept);
  }
  report(state);
}

void BM_FullChain(benchmark::State& state) {
  auto setup = create_vad(VadBackend::silero, BF_SOURCE_DIR);
  if (!setup) {
    state.SkipWithError(setup.error().full().c_str());
    return;
  }
  auto fr = FrameResampler::create(48000);
  const auto& x = input48k();
  for (auto _ : state) {
    fr->reset();
    setup->vad->reset();
    Denoiser d;
    std::vector<float> r16, dn, frame, kept;
    frame.reserve(480);
    auto to_frames = [&](const std::vector<float>& s) {
      for (float v : s) {
        frame.push_back(v);
        if (frame.size() == 480) {
          auto r = setup->vad->push_frame(frame);
          if (r && *r) kept.insert(kept.end(), (*r)->begin(), (*r)->end());
          frame.clear();
        }
      }
    };
    for (std::size_t off = 0; off < x.size(); off += 480) {
      r16.clear();
      dn.clear();
      fr->feed(x.data() + off, 480, r16);
      d.process_aligned(r16.data(), r16.size(), dn);
      to_frames(dn);
    }
    benchmark::DoNotOptimize(kept.data());
  }
  report(state);
}

BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Denoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SileroVad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
