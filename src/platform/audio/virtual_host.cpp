#include "platform/audio/virtual_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/files.hpp"
#include "base/thread.hpp"

namespace bf::platform::audio {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

// ---- input ----------------------------------------------------------------------------

void VirtualInputDevice::feed(const std::vector<float>& interleaved) {
  {
    std::lock_guard g(source_->mu);
    source_->frames.insert(source_->frames.end(), interleaved.begin(), interleaved.end());
  }
  source_->cv.notify_all();
}

void VirtualInputDevice::feed_silence(std::size_t frames) {
  feed(std::vector<float>(frames * std::max<std::size_t>(1, default_config.channels), 0.0f));
}

Result<void> VirtualInputDevice::feed_wav(const std::filesystem::path& path) {
  auto w = read_wav_file(path);
  if (!w) return fail(w.error());
  if (w->sample_rate != default_config.sample_rate)
    return fail("WAV rate " + std::to_string(w->sample_rate) + " does not match the device's " +
                std::to_string(default_config.sample_rate));
  const std::size_t in_ch = w->channels, out_ch = std::max<std::uint16_t>(1, default_config.channels);
  std::vector<float> inter;
  inter.reserve(w->samples.size() / in_ch * out_ch);
  for (std::size_t f = 0; f + in_ch <= w->samples.size(); f += in_ch)
    for (std::size_t c = 0; c < out_ch; ++c) inter.push_back(w->samples[f + c % in_ch]);
  feed(inter);
  return {};
}

void VirtualInputDevice::wait_drained() {
  std::unique_lock lock(source_->mu);
  source_->cv.wait(lock, [&] { return source_->frames.empty() && !source_->delivering; });
}

void VirtualInputDevice::unplug() {
  present_ = false;
  inject_stream_error("The requested device is no longer available");
}

void VirtualInputDevice::inject_stream_error(const std::string& text) {
  std::vector<std::shared_ptr<StreamErrorHandler>> live;
  {
    std::lock_guard g(streams_mu_);
    for (auto& w : error_handlers_)
      if (auto h = w.lock()) live.push_back(h);
  }
  for (auto& h : live) (*h)(text);
}

namespace {

template <typename T>
void convert_into(const std::vector<float>& in, std::vector<std::uint8_t>& bytes,
                  T (*conv)(float)) {
  bytes.resize(in.size() * sizeof(T));
  T* out = reinterpret_cast<T*>(bytes.data());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = conv(in[i]);
}

float clamp1(float x) { return std::clamp(x, -1.0f, 1.0f); }

}  // namespace

class VirtualInputStream final : public Stream {
 public:
  VirtualInputStream(std::shared_ptr<VirtualInputDevice> dev, StreamConfig cfg,
                     InputDataHandler data, std::shared_ptr<StreamErrorHandler> err)
      : dev_(std::move(dev)), cfg_(cfg), data_(std::move(data)), err_(std::move(err)) {}
  ~VirtualInputStream() override {
    {
      std::lock_guard g(dev_->source_->mu);
      stop_ = true;
    }
    dev_->source_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Result<void> play() override {
    if (dev_->fail_play) return fail(*dev_->fail_play);
    if (thread_.joinable()) return {};
    thread_ = spawn_named("virtual-mic", [this] { run(); });
    return {};
  }

 private:
  void run() {
    auto& src = *dev_->source_;
    const std::size_t src_ch = std::max<std::uint16_t>(1, dev_->default_config.channels);
    const std::size_t ch = std::max<std::uint16_t>(1, cfg_.channels);
    std::vector<float> period;
    std::vector<std::uint8_t> bytes;
    while (true) {
      period.clear();
      {
        std::unique_lock lock(src.mu);
        if (dev_->idle == IdleMode::nothing || !dev_->present_)
          src.cv.wait(lock, [&] { return stop_ || (!src.frames.empty() && dev_->present_); });
        else
          src.cv.wait_for(lock, std::chrono::milliseconds(1),
                          [&] { return stop_ || !src.frames.empty(); });
        if (stop_) return;
        if (!dev_->present_) continue;
        std::size_t frames = std::min(dev_->period_frames, src.frames.size() / src_ch);
        for (std::size_t f = 0; f < frames; ++f)
          for (std::size_t c = 0; c < ch; ++c) period.push_back(src.frames[f * src_ch + c % src_ch]);
        src.frames.erase(src.frames.begin(), src.frames.begin() + frames * src_ch);
        src.delivering = true;
      }
      deliver(period, bytes);
      {
        std::lock_guard g(src.mu);
        src.delivering = false;
      }
      src.cv.notify_all();
    }
  }

  void deliver(const std::vector<float>& p, std::vector<std::uint8_t>& bytes) {
    switch (cfg_.sample_format) {
      case SampleFormat::F32:
        data_(p.data(), p.size());
        return;
      case SampleFormat::I16:
        convert_into<std::int16_t>(p, bytes, [](float x) {
          return static_cast<std::int16_t>(std::lround(clamp1(x) * 32767.0f));
        });
        break;
      case SampleFormat::I32:
        convert_into<std::int32_t>(p, bytes, [](float x) {
          return static_cast<std::int32_t>(std::llround(static_cast<double>(clamp1(x)) * 2147483647.0));
        });
        break;
      case SampleFormat::I8:
        convert_into<std::int8_t>(p, bytes, [](float x) {
          return static_cast<std::int8_t>(std::lround(clamp1(x) * 127.0f));
        });
        break;
      case SampleFormat::U8:
        convert_into<std::uint8_t>(p, bytes, [](float x) {
          return static_cast<std::uint8_t>(std::lround(clamp1(x) * 127.0f) + 128);
        });
        break;
      default:
        return;
    }
    data_(bytes.data(), p.size());
  }

  std::shared_ptr<VirtualInputDevice> dev_;
  StreamConfig cfg_;
  InputDataHandler data_;
  std::shared_ptr<StreamErrorHandler> err_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- output ---------------------------------------------------------------------------

class VirtualOutputStream final : public Stream {
 public:
  VirtualOutputStream(std::shared_ptr<VirtualOutputDevice> dev, int id, std::shared_ptr<const std::atomic<std::uint64_t>> rendered)
      : dev_(std::move(dev)), id_(id), rendered_(std::move(rendered)) {}
  ~VirtualOutputStream() override {
    std::lock_guard g(dev_->mu_);
    std::erase_if(dev_->streams_, [&](const auto& s) { return s.id == id_; });
  }
  Result<void> play() override {
    std::lock_guard g(dev_->mu_);
    if (auto* s = dev_->stream_of(id_)) s->playing = true;
    return {};
  }
  std::optional<std::uint64_t> frames_played() override {
    const std::uint64_t rendered = rendered_->load();
    const std::uint64_t held = dev_->latency_frames.load();
    return rendered - std::min(held, rendered);
  }

 private:
  std::shared_ptr<VirtualOutputDevice> dev_;
  int id_;
  std::shared_ptr<const std::atomic<std::uint64_t>> rendered_;
};

VirtualOutputDevice::OpenStream* VirtualOutputDevice::stream_of(int id) {
  for (auto& s : streams_)
    if (s.id == id) return &s;
  return nullptr;
}

void VirtualOutputDevice::pump(std::size_t frames) {
  std::lock_guard g(mu_);
  const std::size_t ch = std::max<std::uint16_t>(1, default_config.channels);
  std::vector<float> buf(frames * ch, 0.0f);
  std::vector<float> one;
  for (auto& s : streams_) {
    if (!s.render || !s.playing) continue;
    one.assign(buf.size(), 0.0f);
    s.render(one.data(), frames);
    *s.rendered += frames;
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] += one[i];
  }
  recorded_.insert(recorded_.end(), buf.begin(), buf.end());
}

std::vector<float> VirtualOutputDevice::recorded() const {
  std::lock_guard g(mu_);
  return recorded_;
}
void VirtualOutputDevice::clear_recorded() {
  std::lock_guard g(mu_);
  recorded_.clear();
}
bool VirtualOutputDevice::has_stream() const {
  std::lock_guard g(mu_);
  return !streams_.empty();
}
void VirtualOutputDevice::inject_stream_error(const std::string& text) {
  std::vector<std::shared_ptr<StreamErrorHandler>> hs;
  {
    std::lock_guard g(mu_);
    for (const auto& s : streams_) hs.push_back(s.error);
  }
  for (const auto& h : hs)
    if (h && *h) (*h)(text);
}

// ---- host -----------------------------------------------------------------------------

std::shared_ptr<VirtualInputDevice> VirtualAudioHost::add_input(std::string name, StreamConfig config) {
  auto d = std::make_shared<VirtualInputDevice>();
  d->name = std::move(name);
  d->default_config = config;
  std::lock_guard g(mu_);
  entries_.push_back({d, nullptr});
  return d;
}

std::shared_ptr<VirtualOutputDevice> VirtualAudioHost::add_output(std::string name, StreamConfig config) {
  auto d = std::make_shared<VirtualOutputDevice>();
  d->name = std::move(name);
  d->default_config = config;
  std::lock_guard g(mu_);
  entries_.push_back({nullptr, d});
  return d;
}

void VirtualAudioHost::set_default_input(std::optional<DeviceId> id) {
  std::lock_guard g(mu_);
  default_in_ = id;
}
void VirtualAudioHost::set_default_output(std::optional<DeviceId> id) {
  std::lock_guard g(mu_);
  default_out_ = id;
}

DeviceId VirtualAudioHost::id_of(const VirtualInputDevice& d) const {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].in.get() == &d) return static_cast<DeviceId>(i + 1);
  return 0;
}
DeviceId VirtualAudioHost::id_of(const VirtualOutputDevice& d) const {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].out.get() == &d) return static_cast<DeviceId>(i + 1);
  return 0;
}

VirtualAudioHost::Entry* VirtualAudioHost::find(DeviceId id) {
  if (id == 0 || id > entries_.size()) return nullptr;
  return &entries_[id - 1];
}

Result<std::vector<DeviceId>> VirtualAudioHost::devices() {
  ++device_listings;
  std::lock_guard g(mu_);
  if (fail_devices) return fail(*fail_devices);
  std::vector<DeviceId> ids;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].in && !entries_[i].in->present_) continue;
    ids.push_back(static_cast<DeviceId>(i + 1));
  }
  return ids;
}

Result<std::string> VirtualAudioHost::device_name(DeviceId id) {
  std::lock_guard g(mu_);
  auto* e = find(id);
  if (!e) return fail("no such device");
  if (e->in) {
    if (e->in->name_unreadable) return fail("device name cannot be read");
    return e->in->name;
  }
  return e->out->name;
}

bool VirtualAudioHost::supports_input(DeviceId id) {
  std::lock_guard g(mu_);
  auto* e = find(id);
  return e && e->in;
}
bool VirtualAudioHost::supports_output(DeviceId id) {
  std::lock_guard g(mu_);
  auto* e = find(id);
  return e && e->out;
}

std::optional<DeviceId> VirtualAudioHost::default_input_device() {
  std::lock_guard g(mu_);
  if (!default_in_) return std::nullopt;
  auto* e = find(*default_in_);
  if (!e || !e->in || !e->in->present_) return std::nullopt;
  return default_in_;
}
std::optional<DeviceId> VirtualAudioHost::default_output_device() {
  std::lock_guard g(mu_);
  return default_out_;
}

Result<StreamConfig> VirtualAudioHost::default_input_config(DeviceId id) {
  std::shared_ptr<VirtualInputDevice> d;
  {
    std::lock_guard g(mu_);
    auto* e = find(id);
    if (!e || !e->in) return fail("no such input device");
    d = e->in;
  }
  ++d->default_config_queries;
  if (d->fail_default_config) return fail(*d->fail_default_config);
  return d->default_config;
}

Result<std::vector<SupportedConfigRange>> VirtualAudioHost::supported_input_configs(DeviceId id) {
  std::shared_ptr<VirtualInputDevice> d;
  {
    std::lock_guard g(mu_);
    auto* e = find(id);
    if (!e || !e->in) return fail("no such input device");
    d = e->in;
  }
  ++d->range_queries;
  if (d->fail_supported_configs) return fail(*d->fail_supported_configs);
  return d->ranges;
}

Result<StreamConfig> VirtualAudioHost::default_output_config(DeviceId id) {
  std::lock_guard g(mu_);
  auto* e = find(id);
  if (!e || !e->out) return fail("no such output device");
  return e->out->default_config;
}

Result<std::unique_ptr<Stream>> VirtualAudioHost::build_input_stream(DeviceId id,
                                                                     const StreamConfig& config,
                                                                     InputDataHandler data,
                                                                     StreamErrorHandler error) {
  std::shared_ptr<VirtualInputDevice> d;
  {
    std::lock_guard g(mu_);
    auto* e = find(id);
    if (!e || !e->in) return fail("no such input device");
    d = e->in;
  }
  while (d->hang_build) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++d->builds;
  d->last_built = config;
  if (!d->present_) return fail("The requested device is no longer available");
  if (d->fail_build) return fail(*d->fail_build);
  switch (config.sample_format) {
    case SampleFormat::F32: case SampleFormat::I16: case SampleFormat::I32:
    case SampleFormat::I8: case SampleFormat::U8:
      break;
    default:
      return fail("sample format " + std::string(format_name(config.sample_format)) + " is not supported");
  }
  auto err = std::make_shared<StreamErrorHandler>(std::move(error));
  {
    std::lock_guard g(d->streams_mu_);
    d->error_handlers_.push_back(err);
  }
  return std::unique_ptr<Stream>(new VirtualInputStream(d, config, std::move(data), err));
}

Result<std::unique_ptr<Stream>> VirtualAudioHost::build_output_stream(DeviceId id,
                                                                      const StreamConfig&,
                                                                      OutputRenderHandler render,
                                                                      StreamErrorHandler error) {
  std::shared_ptr<VirtualOutputDevice> d;
  {
    std::lock_guard g(mu_);
    auto* e = find(id);
    if (!e || !e->out) return fail("no such output device");
    d = e->out;
  }
  if (d->fail_build) return fail(*d->fail_build);
  std::lock_guard g(d->mu_);
  const int stream_id = ++d->opened_;
  d->streams_.push_back({stream_id, std::move(render), std::make_shared<StreamErrorHandler>(std::move(error)), false,
                       std::make_shared<std::atomic<std::uint64_t>>(0)});
  return std::unique_ptr<Stream>(new VirtualOutputStream(d, stream_id, d->streams_.back().rendered));
}

}  // namespace bf::platform::audio
