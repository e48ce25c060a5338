#include "audio/recorder.hpp"

#include <algorithm>

#include "audio/denoiser.hpp"
#include "audio/duration_text.hpp"
#include "audio/journal.hpp"
#include "audio/resampler.hpp"
#include "audio/visualizer.hpp"
#include "base/log.hpp"

namespace bf::audio {

std::uint64_t voice_clock_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}
std::shared_ptr<std::atomic<bool>> noise_reduction_switch() {
  static const auto s = std::make_shared<std::atomic<bool>>(false);
  return s;
}

namespace {

constexpr const char* T = kRecorderTarget;

class Recorder {
 public:
  explicit Recorder(RecorderInputs& in) : in_(in), clock_(*in.clock) {}

  Result<void> run() {
    if (in_.device_rate != 16000) {
      auto r = FrameResampler::create(in_.device_rate);
      if (!r) {
        bf::log::error(T, "Failed to create resampler");
        return fail("Failed to create resampler");
      }
      resampler_.emplace(std::move(*r));
    }
    frame_len_ = in_.vad ? in_.vad->frame_size : 480;
    if (frame_len_ == 0) {
      bf::log::error(T, "frame duration too short");
      return fail("frame duration too short");
    }
    meter_ = std::make_unique<Visualizer>(in_.device_rate);
    frame_.reserve(frame_len_);
    while (true) {
      RecvStatus st;
      std::optional<AudioChunk> chunk =
          in_.samples.recv_until(clock_, clock_.now() + std::chrono::milliseconds(50), &st);
      if (st == RecvStatus::closed) return {};
      if (chunk && std::holds_alternative<Wake>(*chunk)) chunk.reset();
      in_hand_ = std::move(chunk);
      journal_.tick(clock_.now());
      while (auto cmd = in_.commands.try_recv()) {
        if (std::holds_alternative<CmdShutdown>(*cmd)) {
          in_.stop_flag->store(true, std::memory_order_relaxed);
          return {};
        }
        if (auto* s = std::get_if<CmdStart>(&*cmd)) start(std::move(*s));
        else stop(std::move(std::get<CmdStop>(*cmd)));
      }
      if (in_hand_) {
        if (auto* b = std::get_if<std::vector<float>>(&*in_hand_)) process_block(*b);
        in_hand_.reset();
      }
    }
  }

 private:
  void start(CmdStart cmd) {
    const auto since = clock_.now() - cmd.sent_at;
    bf::log::debug(T, "Cmd::Start processed {} after send; capture begins with {} chunk",
                   duration_text(since), in_hand_ ? "the in-flight" : "the next available");
    start_instant_ = clock_.now();
    began_ = *start_instant_;
    recorded_frames_ = 0;
    ready_.reset();
    in_.stop_flag->store(false, std::memory_order_relaxed);
    samples_.clear();
    journal_.open(cmd.journal, clock_.now());
    denoiser_.reset();
    if (in_.noise_reduction_enabled && in_.noise_reduction_enabled->load(std::memory_order_relaxed)) {
      denoiser_ = std::make_unique<Denoiser>();
      bf::log::debug(T, "recording with background noise reduced");
    }
    meter_->reset();
    frame_.clear();
    if (resampler_) resampler_->reset();
    recording_ = true;
    use_vad_ = cmd.vad_mode;
    if (use_vad_ != 0 && in_.vad) {
      std::lock_guard g(*in_.vad->mu);
      in_.vad->vad->set_hangover_frames(use_vad_ == 2 ? in_.vad->long_hangover_frames
                                                      : in_.vad->hangover_frames);
      in_.vad->vad->reset();
    }
    ready_ = std::move(cmd.ready);
  }

  void process_block(const std::vector<float>& b) {
    const auto block_ms = b.size() * 1000 / in_.device_rate;
    if (!first_block_seen_) {
      bf::log::debug(T, "first audio chunk arrived {} after stream start ({}ms of audio)",
                     duration_text(clock_.now() - in_.stream_started), block_ms);
      first_block_seen_ = true;
    }
    if (!recording_) return;
    if (auto levels = meter_->push(b.data(), b.size()); levels && in_.level_callback && *in_.level_callback)
      (*in_.level_callback)(*levels);
    recorded_frames_ += b.size();
    resample(b.data(), b.size());
    if (start_instant_) {
      bf::log::debug(T, "first captured chunk ({}ms of audio) processed {} after Cmd::Start",
                     block_ms, duration_text(clock_.now() - *start_instant_));
      (void)ready_.send(Ready{});
      ready_.reset();
      start_instant_.reset();
    }
  }

  void resample(const float* x, std::size_t n) {
    if (!resampler_) {
      to_frames(x, n);
      return;
    }
    out_.clear();
    resampler_->feed(x, n, out_);
    to_frames(out_.data(), out_.size());
  }

  // Noise reduction runs on the 16 kHz stream before it is cut into frames, aligned with
  // its input, so that the recording keeps its length and its last word.
  void to_frames(const float* x, std::size_t n) {
    if (!denoiser_) {
      cut_frames(x, n);
      return;
    }
    den_out_.clear();
    denoiser_->process_aligned(x, n, den_out_);
    cut_frames(den_out_.data(), den_out_.size());
  }

  void cut_frames(const float* x, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, frame_len_ - frame_.size());
      frame_.insert(frame_.end(), x, x + take);
      x += take;
      n -= take;
      if (frame_.size() == frame_len_) {
        handle_frame(frame_);
        frame_.clear();
      }
    }
  }

  void keep(std::span<const float> s) {
    samples_.insert(samples_.end(), s.begin(), s.end());
    journal_.append(s);
    if (in_.sample_callback && *in_.sample_callback) (*in_.sample_callback)(s);
  }

  void handle_frame(const std::vector<float>& raw) {
    std::span<const float> frame(raw);
    if (use_vad_ != 0 && in_.vad) {
      std::lock_guard g(*in_.vad->mu);
      auto r = in_.vad->vad->push_frame(frame);
      if (!r) {
        keep(frame);
      } else if (!r->has_value()) {
        if (in_.voice) in_.voice->seen.store(true, std::memory_order_relaxed);
      } else {
        if (in_.voice) {
          in_.voice->seen.store(true, std::memory_order_relaxed);
          in_.voice->last_ms.store(voice_clock_ms(clock_), std::memory_order_relaxed);
        }
        keep(**r);
      }
      return;
    }
    keep(frame);
  }

  // A source with latency (a monitor or network source, a Bluetooth headset, a server that
  // hands over audio in large blocks) delivers what it heard well after it heard it. Until the
  // recording holds as much audio as the time it ran, what arrives was captured before the
  // stop and belongs to it; only then is the capture asked for its end marker.
  void catch_up(Clock::time_point stop_at) {
    if (in_hand_) {
      if (auto* b = std::get_if<std::vector<float>>(&*in_hand_)) {
        recorded_frames_ += b->size();
        resample(b->data(), b->size());
      }
      in_hand_.reset();
    }
    if (!recording_ || stop_at <= began_) return;
    // Beyond a day the count would only overflow; no source lags that much anyway.
    const auto ran = std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(stop_at - began_).count(), 86'400'000'000);
    const std::uint64_t want = static_cast<std::uint64_t>(ran) * in_.device_rate / 1000000;
    const std::uint64_t slack = in_.device_rate / 50;  // a live source's last period or two
    const std::uint64_t behind = want > recorded_frames_ ? want - recorded_frames_ : 0;
    if (behind <= slack) return;
    bf::log::debug(T, "the microphone is {}ms behind at the stop; taking what it still hands over",
                   behind * 1000 / in_.device_rate);
    // A source that is still behind after this long is not lagging but losing audio.
    const auto give_up = stop_at + std::chrono::seconds(3);
    while (recorded_frames_ + slack < want) {
      if (clock_.now() >= give_up) {
        bf::log::debug(T, "the microphone is still {}ms behind; stopping without it",
                       (want - recorded_frames_) * 1000 / in_.device_rate);
        return;
      }
      RecvStatus st;
      auto c = in_.samples.recv_until(clock_, std::min(give_up, clock_.now() + std::chrono::seconds(2)), &st);
      if (!c && st == RecvStatus::timeout && clock_.now() >= give_up) continue;
      if (!c) {
        bf::log::warn(T, "the microphone stopped handing over audio {}ms short of the stop",
                      (want - recorded_frames_) * 1000 / in_.device_rate);
        return;
      }
      if (auto* b = std::get_if<std::vector<float>>(&*c)) {
        recorded_frames_ += b->size();
        resample(b->data(), b->size());
      }
    }
  }

  void stop(CmdStop cmd) {
    ready_.reset();
    catch_up(clock_.now());
    in_.stop_flag->store(true, std::memory_order_relaxed);
    while (true) {
      RecvStatus st;
      auto c = in_.samples.recv_until(clock_, clock_.now() + std::chrono::seconds(2), &st);
      if (!c) {
        bf::log::warn(T, "Timed out waiting for EndOfStream from audio callback");
        break;
      }
      if (std::holds_alternative<EndOfStream>(*c)) break;
      if (std::holds_alternative<Wake>(*c)) continue;
      const auto& b = std::get<std::vector<float>>(*c);
      resample(b.data(), b.size());
    }
    if (resampler_) {
      out_.clear();
      resampler_->flush(out_);
      to_frames(out_.data(), out_.size());
    }
    // The denoiser lags its input; what it still holds is the end of the last word.
    if (denoiser_) {
      den_out_.clear();
      denoiser_->flush(den_out_);
      cut_frames(den_out_.data(), den_out_.size());
    }
    if (!frame_.empty()) {
      frame_.resize(frame_len_, 0.0f);
      handle_frame(frame_);
      frame_.clear();
    }
    if (use_vad_ != 0 && in_.vad) {
      std::optional<VadDebugState> d;
      {
        std::lock_guard g(*in_.vad->mu);
        d = in_.vad->vad->debug_state();
      }
      if (d)
        bf::log::debug(T,
                       "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, "
                       "onset_counter={}, hangover_counter={}",
                       d->withheld_frames, d->withheld_frames * in_.vad->frame_size * 1000 / 16000,
                       d->voiced, d->in_speech, d->onset_counter, d->hangover_counter);
    }
    // Written out before the reply: whoever takes the recording may read the journal back.
    journal_.close();
    std::vector<float> rec = std::move(samples_);
    samples_ = {};
    (void)cmd.reply.send(std::move(rec));
    in_.stop_flag->store(false, std::memory_order_relaxed);
    start_instant_.reset();
    recording_ = false;
  }

  RecorderInputs& in_;
  Clock& clock_;
  bool recording_ = false;
  std::uint8_t use_vad_ = 0;
  Sender<Ready> ready_;
  std::optional<Clock::time_point> start_instant_;
  Clock::time_point began_{};
  std::uint64_t recorded_frames_ = 0;  // device-rate frames of this recording taken in
  bool first_block_seen_ = false;
  std::vector<float> samples_;
  JournalWriter journal_;
  std::unique_ptr<Denoiser> denoiser_;
  std::vector<float> den_out_;
  std::optional<FrameResampler> resampler_;
  std::vector<float> frame_;
  std::vector<float> out_;
  std::size_t frame_len_ = 480;
  std::unique_ptr<Visualizer> meter_;
  std::optional<AudioChunk> in_hand_;
};

}  // namespace

Result<void> recorder_loop(RecorderInputs in) { return recorder_loop_in_place(in); }

Result<void> recorder_loop_in_place(RecorderInputs& in) {
  Recorder r(in);
  return r.run();
}

}  // namespace bf::audio
