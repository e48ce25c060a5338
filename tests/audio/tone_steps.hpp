// A clip of tone steps for measuring what a recording kept of what was played: quiet, then
// kSteps tones of kStepSecs each at one frequency per step, then quiet. Counting the 10 ms
// windows of each step in a recording shows whether its start or its end went missing.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bf::audio::testing::tone_steps {

inline constexpr int kSteps = 10;
inline constexpr double kStepSecs = 0.15;
inline constexpr double kQuietSecs = 0.3;
inline double step_freq(int k) { return 500.0 + 250.0 * k; }

// The first `steps` steps between quiet of `quiet` seconds.
inline std::vector<float> step_clip(int steps = kSteps, double quiet = kQuietSecs) {
  std::vector<float> out(static_cast<std::size_t>(quiet * 16000), 0.0f);
  for (int k = 0; k < steps; ++k)
    for (int i = 0; i < static_cast<int>(kStepSecs * 16000); ++i)
      out.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * step_freq(k) * i / 16000.0)));
  out.resize(out.size() + static_cast<std::size_t>(quiet * 16000), 0.0f);
  return out;
}

// How many 10 ms windows of the recording carry each step's tone.
inline std::vector<int> step_windows(const std::vector<float>& rec) {
  constexpr std::size_t W = 160;
  std::vector<int> count(kSteps, 0);
  for (std::size_t at = 0; at + W <= rec.size(); at += W) {
    double energy = 0;
    for (std::size_t i = 0; i < W; ++i) energy += rec[at + i] * rec[at + i];
    if (energy / W < 0.01) continue;  // quiet (the tone alone gives 0.125)
    int best = -1;
    double best_p = 0;
    for (int k = 0; k < kSteps; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < W; ++i) {
        const double ph = 2 * M_PI * step_freq(k) * static_cast<double>(i) / 16000.0;
        re += rec[at + i] * std::cos(ph);
        im += rec[at + i] * std::sin(ph);
      }
      const double p = re * re + im * im;
      if (p > best_p) best_p = p, best = k;
    }
    if (best >= 0) ++count[best];
  }
  return count;
}

// The clip as 16-bit samples, as a player reads it from a file.
inline std::vector<std::int16_t> step_clip_pcm16(int steps = kSteps, double quiet = kQuietSecs) {
  std::vector<std::int16_t> out;
  for (float v : step_clip(steps, quiet)) out.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
  return out;
}

inline std::string windows_text(const std::vector<int>& windows) {
  std::string out;
  for (int w : windows) out += std::to_string(w) + " ";
  return out;
}

}  // namespace bf::audio::testing::tone_steps
