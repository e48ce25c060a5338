// Meeting capture's cost per second of audio on the audio thread: the microphone's sample path
// (48 kHz mono, 16 kHz conversion, noise reduction, 16-bit blocks) and the far end's (48 kHz
// stereo mixed to mono by the tap's IO procedure, then the same path without noise reduction).
// The counter "rt_fraction" is processing time divided by audio time. The raw files go to a
// folder of their own that is removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/denoiser.hpp"
#include "scribe/capture/sample_path.hpp"
#include "scribe/capture/tap_stream.hpp"

namespace {

using namespace bf;
using namespace bf::scribe;
namespace fs = std::filesystem;

constexpr double kSeconds = 10.0;

struct Folder {
  fs::path path;
  Folder() {
    char t[] = "/tmp/bf-capture-bench-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void report(benchmark::State& state) {
  state.counters["rt_fraction"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MicrophonePath(benchmark::State& state) {
  const bool denoise = state.range(0) != 0;
  std::vector<float> period(480);
  auto stats = std::make_shared<StreamStats>();
  auto writer = *RawStreamWriter::open(folder().path / "mic.s16", false, 0, stats, Clock::system(), "bench");
  auto rs = std::move(*Resampler::create(48000, writer, stats, denoise ? std::make_unique<audio::Denoiser>() : nullptr));
  std::size_t t = 0;
  for (auto _ : state) {
    for (int p = 0; p < static_cast<int>(kSeconds * 100); ++p) {
      for (auto& x : period) x = 0.3f * std::sin(0.05f * static_cast<float>(t++));
      rs->push(period.data(), period.size(), 1);
    }
  }
  (void)writer->drain(true);
  report(state);
}
BENCHMARK(BM_MicrophonePath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FarEndPath(benchmark::State& state) {
  std::vector<float> cycle(480 * 2);
  auto stats = std::make_shared<StreamStats>();
  auto writer = *RawStreamWriter::open(folder().path / "loopback.s16", false, 0, stats, Clock::system(), "bench");
  std::shared_ptr<Resampler> rs = std::move(*Resampler::create(48000, writer, stats, nullptr));
  TapIoState io;
  io.clock = Clock::system().get();
  io.start_instant = io.clock->now();
  io.mix_buffer.reserve(4096);
  io.sink = [rs](const float* m, std::size_t n) { rs->push(m, n, 1); };
  std::vector<platform::system_audio::InputBuffer> in{{cycle.data(), 2, static_cast<std::uint32_t>(cycle.size() * 4)}};
  std::size_t t = 0;
  for (auto _ : state) {
    for (int p = 0; p < static_cast<int>(kSeconds * 100); ++p) {
      for (std::size_t i = 0; i < 480; ++i) cycle[2 * i] = cycle[2 * i + 1] = 0.3f * std::sin(0.02f * static_cast<float>(t++));
      tap_io_proc(io, &in, {});
    }
  }
  (void)writer->drain(true);
  report(state);
}
BENCHMARK(BM_FarEndPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
