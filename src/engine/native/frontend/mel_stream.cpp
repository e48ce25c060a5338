// The padded signal of compute() as a function of the sample index: the start's reflection
// (or zeros) is known from the first samples on; the end's only once the signal has ended.
// A frame is complete when its window reaches no sample past the end and it lies before the
// frames that the "none" normalisation zeroes at the end (those that start within a hop of it).
#include "engine/native/frontend/mel_stream.hpp"

#include <algorithm>
#include <thread>

namespace transcribe {
namespace {

// Fewer frames than this per worker are not worth a thread.
constexpr std::int64_t kFramesPerWorker = 32;

bool is_pow2(int n) { return n >= 1 && (n & (n - 1)) == 0; }

}  // namespace

bool MelStream::supports(const FrontendConfig& c) {
  return c.hop_length > 0 && c.n_fft >= 2 && c.num_mels >= 1 && c.pad_mode != "none" && c.normalize == "none";
}

MelStream::MelStream(const MelFrontend& fe) : fe_(&fe) {}

void MelStream::reset() {
  samples_.clear();
  feats_.clear();
  sample_base_ = n_samples_ = first_ = next_ = 0;
  ended_ = false;
}

std::int64_t MelStream::signal_frames() const {
  const FrontendConfig& c = fe_->config();
  const std::int64_t n = n_samples_, hop = c.hop_length;
  const std::int64_t T = c.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
  if (T < 2) return 0;
  if (c.pad_mode != "constant" && n <= c.n_fft / 2) return 0;
  return T;
}

const float* MelStream::frame(std::int64_t t) const {
  return feats_.data() + static_cast<std::size_t>(t - first_) * static_cast<std::size_t>(n_mels());
}

template <typename V>
V MelStream::emphasised(std::int64_t s) const {
  const float* x = samples_.data() + (s - sample_base_);
  const float a = fe_->config().pre_emphasis;
  V v = static_cast<V>(x[0]);
  if (a != 0.0f && s > 0) v = static_cast<V>(x[0]) - static_cast<V>(a) * static_cast<V>(x[-1]);
  return v;
}

template <typename V>
void MelStream::compute_frames(std::int64_t from, std::int64_t to, bool ended, int n_threads) {
  const FrontendConfig& c = fe_->config();
  const std::int64_t hop = c.hop_length, P = c.n_fft / 2, n = n_samples_;
  const bool reflect = c.pad_mode != "constant";
  const std::int64_t count = to - from;
  std::vector<V> padded(static_cast<std::size_t>((count - 1) * hop + c.n_fft));
  for (std::size_t j = 0; j < padded.size(); ++j) {
    const std::int64_t s = from * hop + static_cast<std::int64_t>(j) - P;
    V v = 0;
    if (s < 0) {
      if (reflect) v = emphasised<V>(-s);
    } else if (s < n) {
      v = emphasised<V>(s);
    } else if (ended && reflect && s < n + P) {
      v = emphasised<V>(2 * n - 2 - s);
    }
    padded[j] = v;
  }
  const int M = n_mels();
  feats_.resize(static_cast<std::size_t>(to - first_) * M);
  int workers = n_threads;
  if (workers < 1) workers = std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  workers = static_cast<int>(std::clamp<std::int64_t>(count / kFramesPerWorker, 1, workers));
  auto run = [&](int j) {
    MelFrontend::FrameScratch scratch(*fe_);
    const std::int64_t b = from + count * j / workers, e = from + count * (j + 1) / workers;
    for (std::int64_t t = b; t < e; ++t)
      fe_->frame_log_mel(padded.data() + (t - from) * hop, scratch,
                         feats_.data() + static_cast<std::size_t>(t - first_) * M, 1);
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < workers; ++j) threads.emplace_back(run, j);
  run(0);
  for (auto& t : threads) t.join();
  if (ended)
    for (std::int64_t t = std::max(from, n / hop); t < to; ++t)
      std::fill_n(feats_.begin() + static_cast<std::ptrdiff_t>(t - first_) * M, M, 0.0f);
}

void MelStream::push(const float* pcm, std::size_t n, int n_threads) {
  if (ended_ || pcm == nullptr || n == 0) return;
  samples_.insert(samples_.end(), pcm, pcm + n);
  n_samples_ += static_cast<std::int64_t>(n);
  const FrontendConfig& c = fe_->config();
  const std::int64_t hop = c.hop_length, P = c.n_fft / 2;
  // The start's reflection reads sample P; a frame counts only once the signal has two.
  if (n_samples_ <= std::max(P, hop)) return;
  const std::int64_t end = (n_samples_ - std::max(P, hop)) / hop + 1;
  if (end > next_) {
    if (is_pow2(c.n_fft)) compute_frames<double>(next_, end, false, n_threads);
    else compute_frames<float>(next_, end, false, n_threads);
    next_ = end;
  }
  trim_samples();
}

bool MelStream::finish(int n_threads) {
  if (ended_) return signal_frames() > 0;
  ended_ = true;
  const std::int64_t T = signal_frames();
  if (T == 0) return false;
  if (T > next_) {
    if (is_pow2(fe_->config().n_fft)) compute_frames<double>(next_, T, true, n_threads);
    else compute_frames<float>(next_, T, true, n_threads);
    next_ = T;
  }
  return true;
}

void MelStream::drop_before(std::int64_t t) {
  t = std::min(t, next_);
  if (t <= first_) return;
  feats_.erase(feats_.begin(), feats_.begin() + static_cast<std::ptrdiff_t>(t - first_) * n_mels());
  first_ = t;
}

// Kept: what the next frame's window reads, and what the end's reflection reads, each with
// the sample before it for the pre-emphasis.
void MelStream::trim_samples() {
  const FrontendConfig& c = fe_->config();
  const std::int64_t P = c.n_fft / 2;
  const std::int64_t keep = std::max<std::int64_t>(0, std::min(next_ * c.hop_length - P, n_samples_ - P - 1) - 1);
  if (keep <= sample_base_) return;
  samples_.erase(samples_.begin(), samples_.begin() + (keep - sample_base_));
  sample_base_ = keep;
}

}  // namespace transcribe
