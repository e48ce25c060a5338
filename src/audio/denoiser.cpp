#include "audio/denoiser.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace bf::audio {

struct Denoiser::State {
  SpeexPreprocessState* pp = nullptr;
  std::vector<spx_int16_t> block = std::vector<spx_int16_t>(kBlock);
  State() {
    pp = speex_preprocess_state_init(static_cast<int>(kBlock), 16000);
    int on = 1;
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int off = 0;
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    int suppress = -30;
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  }
  ~State() { speex_preprocess_state_destroy(pp); }
};

Denoiser::Denoiser() : st_(std::make_unique<State>()) { pending_.reserve(kBlock); }
Denoiser::~Denoiser() = default;

void Denoiser::run_block() {
  for (std::size_t i = 0; i < kBlock; ++i) {
    const float v = std::clamp(pending_[i], -1.0f, 1.0f) * 32767.0f;
    st_->block[i] = static_cast<spx_int16_t>(std::lround(v));
  }
  speex_preprocess_run(st_->pp, st_->block.data());
  for (std::size_t i = 0; i < kBlock; ++i)
    ready_.push_back(std::clamp(static_cast<float>(st_->block[i]) / 32767.0f, -1.0f, 1.0f));
  pending_.clear();
}

void Denoiser::process(const float* in, std::size_t n, std::vector<float>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    pending_.push_back(in[i]);
    ++total_in_;
    if (pending_.size() == kBlock) run_block();
    if (!ready_.empty()) {
      out.push_back(ready_.front());
      ready_.pop_front();
      ++consumed_;
    } else {
      out.push_back(0.0f);
    }
  }
}

void Denoiser::process_aligned(const float* in, std::size_t n, std::vector<float>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    pending_.push_back(in[i]);
    ++total_in_;
    if (pending_.size() == kBlock) run_block();
  }
  aligned_ = true;
  while (!ready_.empty() && consumed_ < kInnerDelay) {
    ready_.pop_front();
    ++consumed_;
  }
  consumed_ += ready_.size();
  out.insert(out.end(), ready_.begin(), ready_.end());
  ready_.clear();
}

void Denoiser::flush(std::vector<float>& out) {
  if (total_in_ == 0) return;
  // Silence pushes the last real input through the partial block and the inner delay.
  const std::uint64_t wanted = total_in_ + kInnerDelay;
  while (consumed_ + ready_.size() < wanted) {
    pending_.resize(kBlock, 0.0f);
    run_block();
  }
  while (aligned_ && !ready_.empty() && consumed_ < kInnerDelay) {
    ready_.pop_front();
    ++consumed_;
  }
  const std::size_t give = std::min<std::size_t>(wanted - consumed_, ready_.size());
  out.insert(out.end(), ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(give));
  ready_.clear();
  pending_.clear();
  total_in_ = consumed_ = 0;
  st_ = std::make_unique<State>();
}

}  // namespace bf::audio
