#include "audio/visualizer.hpp"

#include <kissfft/kiss_fft.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace bf::audio {

struct Visualizer::Fft {
  kiss_fft_cfg cfg = nullptr;
  std::vector<kiss_fft_cpx> in, out;
  ~Fft() { kiss_fft_free(cfg); }
};

Visualizer::Visualizer(std::uint32_t rate) : rate_(static_cast<float>(rate)) {
  const double target = std::round(static_cast<double>(rate_) / 30.0);
  n_ = 256;
  for (std::size_t c : {512u, 1024u, 2048u})
    if (std::abs(static_cast<double>(c) - target) < std::abs(static_cast<double>(n_) - target)) n_ = c;
  window_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i)
    window_[i] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) /
                                         static_cast<float>(n_)));
  const float f_min = std::min(rate_ / 2.0f, 400.0f);
  const float f_max = std::min(rate_ / 2.0f, 4000.0f);
  const float span = f_max - f_min;
  const std::uint32_t half = static_cast<std::uint32_t>(n_ / 2);
  for (int b = 0; b < 16; ++b) {
    const float p0 = static_cast<float>(b) / 16.0f, p1 = static_cast<float>(b + 1) / 16.0f;
    const float lo = f_min + p0 * p0 * span;
    const float hi = f_min + p1 * p1 * span;
    const auto lo_bin = static_cast<std::uint32_t>(lo * static_cast<float>(n_) / rate_);
    const auto hi_bin = static_cast<std::uint32_t>(hi * static_cast<float>(n_) / rate_);
    bands_[b] = {std::min(lo_bin, half), std::min(hi_bin > lo_bin ? hi_bin : lo_bin + 1, half)};
  }
  buffer_.reserve(2 * n_);
  fft_ = std::make_unique<Fft>();
  fft_->cfg = kiss_fft_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
  fft_->in.resize(n_);
  fft_->out.resize(n_);
}

Visualizer::~Visualizer() = default;

std::optional<std::vector<float>> Visualizer::push(const float* block, std::size_t n) {
  buffer_.insert(buffer_.end(), block, block + n);
  if (buffer_.size() < n_) return std::nullopt;
  float mean = 0;
  for (std::size_t i = 0; i < n_; ++i) mean += buffer_[i];
  mean /= static_cast<float>(n_);
  for (std::size_t i = 0; i < n_; ++i) fft_->in[i] = {(buffer_[i] - mean) * window_[i], 0.0f};
  kiss_fft(fft_->cfg, fft_->in.data(), fft_->out.data());
  std::vector<float> levels(16, 0.0f);
  for (int b = 0; b < 16; ++b) {
    const auto [s, e] = bands_[b];
    if (!(s < e && e <= n_ / 2)) continue;
    float p = 0;
    for (std::uint32_t k = s; k < e; ++k) p += fft_->out[k].r * fft_->out[k].r + fft_->out[k].i * fft_->out[k].i;
    p /= static_cast<float>(e - s);
    const float db = p > 1e-12f ? 20.0f * std::log10(std::sqrt(p) / static_cast<float>(n_)) : -80.0f;
    float v = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
    v = std::clamp(std::pow(v * 1.3f, 0.7f), 0.0f, 1.0f);
    levels[b] = v;
  }
  for (int b = 1; b < 15; ++b)
    levels[b] = 0.15f * levels[b - 1] + 0.7f * levels[b] + 0.15f * levels[b + 1];
  buffer_.clear();
  return levels;
}

void MicLevelEmitter::emit(const std::vector<float>& levels) {
  if (!overlay_in_use(overlay_)) return;
  const auto wall = clock_->wall_now().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const std::uint64_t elapsed = now > last_ms_ ? now - last_ms_ : 0;
  if (elapsed <= 32) return;
  last_ms_ = now;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // A float converts to JSON through double; nlohmann then prints the shortest form of the
  // double, so use the float's own shortest decimal instead.
  for (float v : levels) {
    if (!std::isfinite(v)) arr.push_back(nullptr);
    else arr.push_back(nlohmann::ordered_json::parse(fmt::format("{}", v)));
  }
  if (sink_) sink_->emit("mic-level", arr);
}

}  // namespace bf::audio
