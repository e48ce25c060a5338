// Shared pieces of the audio tests: real speech material, an independent resampler
// (libsoxr) for reference signals, and correlation.
#pragma once

#include <soxr.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/virtual_host.hpp"

namespace bf::audio::testing {

inline std::filesystem::path speech_clip_path() {
  return "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
}
inline std::filesystem::path noise_path() { return "/usr/share/sounds/alsa/Noise.wav"; }
inline std::filesystem::path resource_dir() { return BF_SOURCE_DIR; }
// A path in the temporary folder that no other test process uses at the same time.
inline std::filesystem::path unique_temp(const std::string& name) {
  return std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
}

inline std::vector<float> load_mono(const std::filesystem::path& p, std::uint32_t* rate = nullptr) {
  auto w = bf::platform::audio::read_wav_file(p);
  EXPECT_TRUE(w.has_value()) << p;
  if (!w) return {};
  if (rate) *rate = w->sample_rate;
  std::vector<float> out;
  for (std::size_t i = 0; i < w->samples.size(); i += w->channels) out.push_back(w->samples[i]);
  return out;
}

inline std::vector<float> soxr_resample(const std::vector<float>& x, double in_rate, double out_rate) {
  std::vector<float> out(static_cast<std::size_t>(x.size() * out_rate / in_rate + 64));
  std::size_t done = 0;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t e = soxr_oneshot(in_rate, out_rate, 1, x.data(), x.size(), nullptr, out.data(),
                                out.size(), &done, nullptr, &q, nullptr);
  EXPECT_EQ(e, nullptr);
  out.resize(done);
  return out;
}

// Pearson correlation of a[off_a..] and b[off_b..] over n samples.
inline double correlation(const std::vector<float>& a, std::size_t off_a, const std::vector<float>& b,
                          std::size_t off_b, std::size_t n) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[off_a + i];
    mb += b[off_b + i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[off_a + i] - ma, y = b[off_b + i] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  return sab / std::sqrt(saa * sbb + 1e-30);
}

inline std::vector<float> sine(double freq, double rate, std::size_t n, float amp = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2 * M_PI * freq * i / rate));
  return v;
}

inline std::vector<float> interleave_stereo(const std::vector<float>& m) {
  std::vector<float> s;
  s.reserve(m.size() * 2);
  for (float v : m) {
    s.push_back(v);
    s.push_back(v);
  }
  return s;
}

}  // namespace bf::audio::testing
