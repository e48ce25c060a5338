#include "audio/feedback.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/duration_text.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/audio/virtual_host.hpp"

namespace bf::audio {

namespace {
constexpr const char* T = "brook_fen_lib::audio_feedback";
constexpr auto kIdle = std::chrono::seconds(300);
}  // namespace

Result<std::shared_ptr<const FeedbackSound>> decode_feedback_sound(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto wav = pa::parse_wav(bytes);
  if (!wav) return fail(fmt::format("{}: {}", path.string(), wav.error().full()));
  if (wav->sample_rate == 0) return fail(fmt::format("{}: sample rate is 0", path.string()));
  auto s = std::make_shared<FeedbackSound>();
  const std::size_t C = std::max<std::uint16_t>(1, wav->channels);
  const std::uint32_t R = wav->sample_rate;
  s->channels = static_cast<std::uint16_t>(C);
  s->sample_rate = R;
  std::vector<float>& x = wav->samples;
  x.resize(x.size() - x.size() % C);
  const std::size_t pad = static_cast<std::size_t>(R) * 150 / 1000 + R / 25;
  const std::size_t before = R >= 25 ? C * (R / 25) : 0;
  const std::size_t after = C * pad - before;
  s->samples.reserve(before + x.size() + after);
  s->samples.assign(before, 0.0f);
  s->samples.insert(s->samples.end(), x.begin(), x.end());
  s->samples.resize(s->samples.size() + after, 0.0f);
  return std::shared_ptr<const FeedbackSound>(std::move(s));
}

std::optional<std::filesystem::path> feedback_sound_path(const std::filesystem::path& resource_dir,
                                                         const std::optional<std::filesystem::path>& data_dir,
                                                         SoundTheme theme, bool is_stop) {
  if (theme == SoundTheme::custom) {
    if (!data_dir) return std::nullopt;
    return *data_dir / (is_stop ? "custom_stop.wav" : "custom_start.wav");
  }
  return resource_dir / fmt::format("resources/{}_{}.wav", sound_theme_name(theme), is_stop ? "stop" : "start");
}

// ---- mixer ----------------------------------------------------------------------------

void Mixer::add(std::shared_ptr<Source> s) {
  std::lock_guard g(mu_);
  sources_.push_back(std::move(s));
}

void Mixer::render(float* out, std::size_t frames) {
  std::vector<std::function<void()>> pulled;
  {
    std::lock_guard g(mu_);
    const std::size_t oc = channels_;
    for (auto& s : sources_) {
      if (s->on_first_pull) {
        pulled.push_back(std::move(s->on_first_pull));
        s->on_first_pull = nullptr;
      }
      if (!s->sound) {
        s->done = true;
        continue;
      }
      const auto& snd = *s->sound;
      const std::size_t sc = snd.channels;
      const std::size_t n = snd.samples.size() / sc;
      const double step = static_cast<double>(snd.sample_rate) / rate_;
      for (std::size_t f = 0; f < frames && !s->done; ++f) {
        const std::size_t i0 = static_cast<std::size_t>(s->pos);
        if (i0 >= n) {
          s->done = true;
          break;
        }
        const double frac = s->pos - static_cast<double>(i0);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        auto at = [&](std::size_t c) {
          const float a = snd.samples[i0 * sc + c], b = snd.samples[i1 * sc + c];
          return static_cast<float>(a + (b - a) * frac);
        };
        if (!s->started) {
          s->started = true;
          s->first_out = rendered_ + f;
          s->start_pos = s->pos;
        }
        ++s->written;
        for (std::size_t c = 0; c < oc; ++c) {
          float v;
          if (oc == 1 && sc > 1) {
            v = 0;
            for (std::size_t k = 0; k < sc; ++k) v += at(k);
            v /= static_cast<float>(sc);
          } else {
            v = at(c % sc);
          }
          out[f * oc + c] += v * s->volume;
        }
        s->pos += step;
        if (static_cast<std::size_t>(s->pos) >= n) s->done = true;
      }
    }
    std::erase_if(sources_, [](const auto& s) { return s->done; });
    rendered_ += frames;
  }
  cv_.notify_all();
  for (auto& f : pulled) f();
}

std::uint64_t Mixer::heard_locked() {
  std::uint64_t h = rendered_;
  if (output_)
    if (auto p = output_->frames_played()) h = std::min(*p, rendered_);
  heard_ = std::max(heard_, h);
  return heard_;
}

bool Mixer::played_out_locked(const Source& s) {
  // A stopped source, or one that never reached the output, has nothing left to be heard.
  return s.stopped || s.written == 0 || heard_locked() >= s.first_out + s.written;
}

void Mixer::follow(pa::Stream* output) {
  std::lock_guard g(mu_);
  output_ = output;
}

void Mixer::close(std::unique_ptr<pa::Stream>& output) {
  follow(nullptr);
  output.reset();
  abandon();
}

bool Mixer::finished(const Source& s) {
  std::lock_guard g(mu_);
  return s.done && played_out_locked(s);
}

bool Mixer::mixed(const Source& s) {
  std::lock_guard g(mu_);
  return s.done;
}

double Mixer::position(const Source& s) {
  std::lock_guard g(mu_);
  if (!s.started || !s.sound) return s.pos;
  const std::uint64_t h = heard_locked();
  if (h <= s.first_out) return s.start_pos;
  const double step = static_cast<double>(s.sound->sample_rate) / rate_;
  return s.start_pos + static_cast<double>(std::min(h - s.first_out, s.written)) * step;
}

void Mixer::stop(Source& s) {
  {
    std::lock_guard g(mu_);
    s.done = true;
    s.stopped = true;
  }
  cv_.notify_all();
}

void Mixer::abandon() {
  {
    std::lock_guard g(mu_);
    for (auto& s : sources_) s->done = true;
    sources_.clear();
  }
  cv_.notify_all();
}

void Mixer::Player::wait() {
  if (!src_) return;
  std::unique_lock lock(mixer_->mu_);
  mixer_->cv_.wait(lock, [&] { return src_->done; });
  // Mixed is not yet heard: the output's buffer still holds the sound's end (a start sound
  // would be cut by the mute that follows it). Each render wakes this; an output that stops
  // playing holds it back no longer than the limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!mixer_->played_out_locked(*src_) && std::chrono::steady_clock::now() < limit)
    mixer_->cv_.wait_for(lock, std::chrono::milliseconds(5));
}

// ---- the sound thread -----------------------------------------------------------------

FeedbackSounds::FeedbackSounds(std::shared_ptr<pa::AudioHost> host, std::shared_ptr<Clock> clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

FeedbackSounds::~FeedbackSounds() {
  {
    std::lock_guard g(mu_);
    tx_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

void FeedbackSounds::play(const AudioSettings& settings, const std::filesystem::path& path, bool wait) {
  auto sound = decode_feedback_sound(path);
  if (!sound) {
    bf::log::error(T, "Failed to play sound '{}': {}", path.string(), sound.error().message());
    return;
  }
  Request req;
  std::optional<Receiver<std::shared_ptr<Mixer::Player>>> reply_rx;
  if (wait) {
    auto [tx, rx] = make_channel<std::shared_ptr<Mixer::Player>>();
    req.reply = std::move(tx);
    reply_rx.emplace(std::move(rx));
  }
  req.device_name = settings.selected_output_device;
  req.sound = *sound;
  // A gain above 1 would clip the sound and could hurt; a stored value outside 0..1 is a
  // slip of the interface.
  const float v = settings.audio_feedback_volume;
  req.volume = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f;
  bool sent;
  {
    std::lock_guard g(mu_);
    if (!tx_) {
      auto [tx, rx] = make_channel<Request>();
      tx_ = std::move(tx);
      thread_ = spawn_named("feedback-sounds",
                            [this, rx = std::make_shared<Receiver<Request>>(std::move(rx))] {
                              thread_main(std::move(*rx));
                            });
    }
    sent = tx_->send(std::move(req));
  }
  if (!sent) {
    bf::log::error(T, "feedback: the sound thread is gone");
    return;
  }
  if (!reply_rx) return;
  auto player = reply_rx->recv_until(*clock_, clock_->now() + std::chrono::seconds(5));
  if (player && *player) (*player)->wait();
}

void FeedbackSounds::thread_main(Receiver<Request> rx) {
  struct Output {
    std::string key;
    std::unique_ptr<pa::Stream> stream;
    std::shared_ptr<Mixer> mixer;
    Clock::time_point last_used;  // the last sound started on it
  };
  std::optional<Output> out;
  auto stream_error = stream_error_;
  auto drop_output = [&] {
    if (!out) return;
    out->mixer->close(out->stream);
    out.reset();
  };
  while (true) {
    RecvStatus st;
    auto req = rx.recv_until(*clock_, clock_->now() + std::chrono::seconds(30), &st);
    if (st == RecvStatus::closed) {
      drop_output();
      return;
    }
    if (!req) {
      const auto now = clock_->now();
      if (out && now >= out->last_used && now - out->last_used >= kIdle) {
        drop_output();
        bf::log::debug(T, "feedback: output stream closed after {} idle", duration_text(kIdle));
      }
      continue;
    }
    // Which output the request needs.
    std::optional<pa::DeviceId> device;
    std::string key;
    bool use_default = !req->device_name || *req->device_name == "Default";
    if (!use_default) {
      bool found = false;
      if (auto ids = host_->devices()) {
        for (auto id : *ids) {
          if (!host_->supports_output(id)) continue;
          auto n = host_->device_name(id);
          if (n && *n == *req->device_name) {
            device = id;
            key = "device:" + *req->device_name;
            found = true;
            break;
          }
        }
      }
      if (!found) {
        bf::log::warn(T, "Device '{}' not found, using default device", *req->device_name);
        use_default = true;
      }
    }
    if (use_default) {
      device = host_->default_output_device();
      std::string name;
      if (device)
        if (auto n = host_->device_name(*device)) name = *n;
      key = "default:" + name;
    }
    const bool had_error = stream_error->exchange(false);
    const auto now = clock_->now();
    // A clock that reads earlier than the last sound counts as no time passed.
    const bool fresh_enough = out && (now < out->last_used || now - out->last_used < kIdle);
    if (!(out && !had_error && fresh_enough && out->key == key)) {
      drop_output();
      Result<pa::StreamConfig> cfg = device ? host_->default_output_config(*device)
                                            : Result<pa::StreamConfig>(fail("no output device"));
      Result<std::unique_ptr<pa::Stream>> stream = fail(cfg ? "" : cfg.error().full());
      std::shared_ptr<Mixer> mixer;
      if (cfg) {
        mixer = std::make_shared<Mixer>(cfg->sample_rate, cfg->channels);
        stream = host_->build_output_stream(
            *device, *cfg, [mixer](float* o, std::size_t n) { mixer->render(o, n); },
            [stream_error](const std::string& e) {
              bf::log::error(T, "feedback output stream error: {}", e);
              stream_error->store(true);
            });
        if (stream) {
          if (auto p = (*stream)->play(); !p) stream = fail(p.error());
        }
      }
      if (!stream) {
        bf::log::error(T, "feedback: cannot open output '{}': {}", key, stream.error().full());
        continue;
      }
      std::string dev_name;
      if (auto n = host_->device_name(*device)) dev_name = *n;
      bf::log::info(T, "feedback: output stream open on '{}' ({} Hz, {} ch)", dev_name,
                    cfg->sample_rate, cfg->channels);
      // A waiting requester returns once its sound is heard, not once it is mixed.
      mixer->follow(stream->get());
      out = Output{key, std::move(*stream), mixer, now};
      // Warm-up: the first sound waits until the device pulls samples.
      auto [wtx, wrx] = make_channel<Ready>();
      auto warm = std::make_shared<Mixer::Source>();
      warm->on_first_pull = [wtx]() mutable {
        (void)wtx.send(Ready{});
        wtx.reset();
      };
      const auto t0 = clock_->now();
      mixer->add(warm);
      warm.reset();
      if (wrx.recv_until(*clock_, t0 + std::chrono::milliseconds(300)))
        bf::log::debug(T, "feedback: device running after {}", duration_text(clock_->now() - t0));
      else
        bf::log::warn(T, "feedback: device not running after {}",
                      duration_text(std::chrono::milliseconds(300)));
    } else {
      out->last_used = now;
    }
    auto src = std::make_shared<Mixer::Source>();
    src->sound = req->sound;
    src->volume = req->volume;
    out->mixer->add(src);
    auto player = std::make_shared<Mixer::Player>(out->mixer, src);
    if (req->reply) {
      if (!req->reply->send(player)) player->detach();
    } else {
      player->detach();
    }
  }
}

}  // namespace bf::audio
