// Log-mel features of a signal that arrives in pieces, as a live stream feeds it. Each frame
// is computed once, as soon as every sample its analysis window reads has arrived, and has
// the bits MelFrontend::compute gives that frame over the whole signal; when the signal ends,
// the frames the end padding reaches follow the whole-signal rules too. Only centred frames
// (reflect or constant padding) with plain log features qualify: utterance statistics and
// the log10 forms depend on the whole signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/native/frontend/mel_frontend.hpp"

namespace transcribe {

class MelStream {
 public:
  static bool supports(const FrontendConfig& c);
  // `fe` must outlive the stream and satisfy supports().
  explicit MelStream(const MelFrontend& fe);

  void reset();
  // Appends samples and computes the frames they complete, on up to n_threads workers
  // (below 1: min(hardware threads, 8)).
  void push(const float* pcm, std::size_t n, int n_threads);
  // The signal has ended: computes the rest of the whole signal's frames. False when the
  // whole signal is too short for compute(); no frames follow then.
  bool finish(int n_threads);

  // Frames computed so far, counted from the start of the signal.
  std::int64_t frames() const { return next_; }
  std::int64_t first_kept() const { return first_; }
  // The frames compute() would give for the samples pushed so far (0 where it refuses).
  std::int64_t signal_frames() const;
  std::int64_t samples_pushed() const { return n_samples_; }
  int n_mels() const { return fe_->config().num_mels; }
  // The n_mels values of frame t, first_kept() <= t < frames().
  const float* frame(std::int64_t t) const;
  // Forgets the frames before t, and the samples no later frame reads.
  void drop_before(std::int64_t t);

 private:
  template <typename V>
  void compute_frames(std::int64_t from, std::int64_t to, bool ended, int n_threads);
  template <typename V>
  V emphasised(std::int64_t s) const;
  void trim_samples();

  const MelFrontend* fe_;
  std::vector<float> samples_;  // raw samples from sample_base_ on
  std::int64_t sample_base_ = 0, n_samples_ = 0;
  std::vector<float> feats_;  // frame-major, frames [first_, next_)
  std::int64_t first_ = 0, next_ = 0;
  bool ended_ = false;
};

}  // namespace transcribe
