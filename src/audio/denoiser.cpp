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
    if (pending_.size() == kBlock) run_block();
    if (!ready_.empty()) {
      out.push_back(ready_.front());
      ready_.pop_front();
    } else {
      out.push_back(0.0f);
      ++owed_;
    }
  }
}

void Denoiser::flush(std::vector<float>& out) {
  if (!pending_.empty()) {
    pending_.resize(kBlock, 0.0f);
    run_block();
  }
  // The owed results come first in the queue; what follows them stands for the padding.
  std::size_t give = std::min(owed_, ready_.size());
  for (std::size_t i = 0; i < give; ++i) {
    out.push_back(ready_.front());
    ready_.pop_front();
  }
  ready_.clear();
  owed_ = 0;
  st_ = std::make_unique<State>();
}

}  // namespace bf::audio
