#include "read/engine/device_player.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/feedback.hpp"
#include "base/log.hpp"

namespace bf::read {

namespace pa = bf::platform::audio;
using bf::audio::Mixer;

namespace {
constexpr const char* T = "brook_fen_read::engine";

// The reading's output stream, shared by its player and its clips: a clip's stop closes it,
// as what the stream still holds must not be heard after a pause or a stop, and the worker
// that plays on it ends then.
class Output {
 public:
  Output(std::shared_ptr<Mixer> m, std::unique_ptr<pa::Stream> s) : mixer_(std::move(m)), stream_(std::move(s)) {}
  void close() {
    std::lock_guard g(mu_);
    if (stream_) mixer_->close(stream_);
  }
  Mixer& mixer() { return *mixer_; }

 private:
  std::mutex mu_;
  std::shared_ptr<Mixer> mixer_;
  std::unique_ptr<pa::Stream> stream_;
};

class DevicePlayback final : public Playback {
 public:
  DevicePlayback(std::shared_ptr<Output> out, std::shared_ptr<Mixer::Source> s, std::uint32_t rate)
      : out_(std::move(out)), src_(std::move(s)), rate_(rate) {}
  ~DevicePlayback() override { out_->mixer().stop(*src_); }
  bool finished() override { return out_->mixer().finished(*src_); }
  bool mixed() override { return out_->mixer().mixed(*src_); }
  Duration position() override {
    if (rate_ == 0) return Duration{0};
    const double frames = out_->mixer().position(*src_);
    return Duration{static_cast<std::int64_t>(frames * 1e9 / rate_)};
  }
  void stop() override {
    out_->mixer().stop(*src_);
    out_->close();
  }

 private:
  std::shared_ptr<Output> out_;
  std::shared_ptr<Mixer::Source> src_;
  std::uint32_t rate_;
};

class OpenedPlayer final : public AudioPlayer {
 public:
  explicit OpenedPlayer(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  // Closing the stream drops what it still holds: a clip that had not finished is cut here,
  // which is what a pause or a stop wants.
  ~OpenedPlayer() override { out_->close(); }
  OutputResult<std::unique_ptr<Playback>> play(float volume, const SentenceAudio& clip, Duration start) override {
    auto src = std::make_shared<Mixer::Source>();
    auto snd = std::make_shared<bf::audio::FeedbackSound>();
    if (clip.samples) snd->samples = *clip.samples;  // copied: the clip stays shared elsewhere
    snd->sample_rate = clip.sample_rate;
    snd->channels = 1;
    if (!std::isfinite(volume)) volume = 0.0f;
    src->volume = std::clamp(volume, 0.0f, 1.0f);
    if (start.count() > 0 && clip.sample_rate > 0) {
      const auto skip = static_cast<unsigned __int128>(start.count()) * clip.sample_rate / 1'000'000'000u;
      src->pos = static_cast<double>(std::min<unsigned __int128>(skip, snd->samples.size()));
    }
    if (clip.sample_rate == 0) snd->samples.clear();
    else src->sound = std::move(snd);
    const std::uint32_t rate = clip.sample_rate;
    out_->mixer().add(src);
    return std::make_unique<DevicePlayback>(out_, std::move(src), rate);
  }

 private:
  std::shared_ptr<Output> out_;
};

}  // namespace

DevicePlayer::DevicePlayer(std::shared_ptr<pa::AudioHost> host, std::shared_ptr<OutputDeviceHolder> device)
    : host_(std::move(host)), device_(device ? std::move(device) : std::make_shared<OutputDeviceHolder>()) {}

OutputResult<std::unique_ptr<AudioPlayer>> DevicePlayer::open() {
  std::optional<std::string> wanted;
  {
    std::lock_guard g(device_->mu);
    wanted = device_->name;
  }
  std::optional<pa::DeviceId> device;
  if (wanted && !wanted->empty() && *wanted != "Default" && *wanted != "default") {
    auto ids = host_->devices();
    if (!ids) return std::unexpected(OutputError{OutputError::Kind::NoDevice, ids.error().full()});
    for (auto id : *ids) {
      if (!host_->supports_output(id)) continue;
      auto n = host_->device_name(id);
      if (n && *n == *wanted) {
        device = id;
        break;
      }
    }
    if (!device) bf::log::warn(T, "read: output device '{}' not found, using default", *wanted);
  }
  if (!device) device = host_->default_output_device();
  if (!device) return std::unexpected(OutputError{OutputError::Kind::NoDevice, "no default output device"});
  auto cfg = host_->default_output_config(*device);
  if (!cfg) return std::unexpected(OutputError{OutputError::Kind::NoDevice, cfg.error().full()});
  // The mixer needs a positive rate and channel count; a device that reports zeros gets the
  // common 48 kHz stereo.
  if (cfg->channels == 0) cfg->channels = 2;
  if (cfg->sample_rate == 0) cfg->sample_rate = 48000;
  auto mixer = std::make_shared<Mixer>(cfg->sample_rate, cfg->channels);
  auto stream = host_->build_output_stream(
      *device, *cfg, [mixer](float* o, std::size_t n) { mixer->render(o, n); },
      [](const std::string& e) { bf::log::warn(T, "read: output stream error: {}", e); });
  if (!stream) return std::unexpected(OutputError{OutputError::Kind::Failed, stream.error().full()});
  if (auto p = (*stream)->play(); !p) return std::unexpected(OutputError{OutputError::Kind::Failed, p.error().full()});
  // A clip's position and end follow what the listener has heard, not what has been mixed:
  // the stream holds its output latency before the device plays it.
  mixer->follow(stream->get());
  return std::make_unique<OpenedPlayer>(std::make_shared<Output>(std::move(mixer), std::move(*stream)));
}

}  // namespace bf::read
