#include "platform/system_audio/virtual_host.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/thread.hpp"

namespace bf::platform::system_audio {

namespace {

std::uint32_t total_channels(const VirtualOutput& out) { return std::max<std::uint32_t>(1, out.format.channels); }

}  // namespace

void VirtualOutput::feed(const std::vector<float>& interleaved) {
  {
    std::lock_guard g(mu_);
    if (feeds_.empty()) frames_.insert(frames_.end(), interleaved.begin(), interleaved.end());
    for (auto& f : feeds_) f->frames.insert(f->frames.end(), interleaved.begin(), interleaved.end());
  }
  cv_.notify_all();
}

void VirtualOutput::feed_silence(std::size_t frames) { feed(std::vector<float>(frames * total_channels(*this), 0.0f)); }

// A small RIFF reader for the feed: 16-bit PCM or 32-bit float.
bool VirtualOutput::feed_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string b = ss.str();
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
  std::uint16_t fmt_tag = 0, ch = 0, bits = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len = u32(at + 4);
    if (b.compare(at, 4, "fmt ") == 0 && at + 8 + 16 <= b.size()) {
      fmt_tag = u16(at + 8);
      ch = u16(at + 10);
      bits = u16(at + 22);
    } else if (b.compare(at, 4, "data") == 0) {
      std::size_t end = std::min<std::size_t>(b.size(), at + 8 + len);
      std::vector<float> mono_or_inter;
      const std::uint32_t out_ch = total_channels(*this);
      std::vector<float> frame;
      std::size_t bps = bits / 8;
      if (ch == 0 || bps == 0) return false;
      std::vector<float> result;
      for (std::size_t p = at + 8; p + ch * bps <= end; p += ch * bps) {
        frame.clear();
        for (std::size_t c = 0; c < ch; ++c) {
          std::size_t q = p + c * bps;
          float x = 0;
          if (fmt_tag == 3 && bits == 32) std::memcpy(&x, b.data() + q, 4);
          else if (fmt_tag == 1 && bits == 16) x = static_cast<std::int16_t>(u16(q)) / 32768.0f;
          else return false;
          frame.push_back(x);
        }
        for (std::uint32_t c = 0; c < out_ch; ++c) result.push_back(frame[c % ch]);
      }
      feed(result);
      return true;
    }
    at += 8 + len + (len & 1);
  }
  return false;
}

void VirtualOutput::wait_drained() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] {
    return std::all_of(feeds_.begin(), feeds_.end(), [](const auto& f) { return f->frames.empty() && !f->delivering; });
  });
}

class VirtualTap final : public Tap {
 public:
  VirtualTap(std::shared_ptr<VirtualOutput> out, ObjectId tap, ObjectId reader)
      : out_(std::move(out)), tap_(tap), reader_(reader) {
    out_->taps_created++;
    out_->taps_alive++;
  }
  ~VirtualTap() override {
    stop();
    out_->taps_alive--;
  }
  ObjectId tap_id() const override { return tap_; }
  ObjectId reader_id() const override { return reader_; }
  HostResult<TapFormat> format() override {
    if (out_->fail_format) return {std::nullopt, {*out_->fail_format, "tap format"}};
    return {out_->format, {}};
  }
  std::optional<double> nominal_rate() override { return out_->nominal_rate; }
  std::optional<HostError> register_io(IoProc proc) override {
    if (out_->fail_register) return HostError{*out_->fail_register, "register"};
    proc_ = std::move(proc);
    return std::nullopt;
  }
  std::optional<HostError> start() override {
    if (out_->fail_start) return HostError{*out_->fail_start, "start"};
    if (thread_.joinable()) return std::nullopt;
    {
      std::lock_guard g(out_->mu_);
      feed_ = std::make_shared<VirtualOutput::TapFeed>();
      if (out_->feeds_.empty()) feed_->frames.swap(out_->frames_);
      out_->feeds_.push_back(feed_);
      stop_ = false;
    }
    thread_ = spawn_named("virtual-tap-io", [this] { run(); });
    return std::nullopt;
  }
  void stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard g(out_->mu_);
      stop_ = true;
    }
    out_->cv_.notify_all();
    thread_.join();
    {
      std::lock_guard g(out_->mu_);
      std::erase(out_->feeds_, feed_);
      // The last tap leaves what it did not take for the next one.
      if (out_->feeds_.empty()) out_->frames_.swap(feed_->frames);
      feed_.reset();
    }
    out_->cv_.notify_all();
  }
  void unregister_io() override { proc_ = nullptr; }

 private:
  void run() {
    VirtualOutput& o = *out_;
    const std::uint32_t ch = total_channels(o);
    std::vector<float> period;
    std::vector<std::vector<float>> split;
    std::vector<float> silent_out(256, 1.0f);
    while (true) {
      {
        std::unique_lock l(o.mu_);
        auto& q = feed_->frames;
        o.cv_.wait(l, [&] { return stop_ || !q.empty(); });
        if (stop_) return;
        std::size_t frames = std::min<std::size_t>(o.period_frames, q.size() / ch);
        if (frames == 0) {  // a partial frame: drop it
          q.clear();
          o.cv_.notify_all();
          continue;
        }
        period.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(frames * ch));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(frames * ch));
        feed_->delivering = true;
      }
      std::vector<std::uint32_t> shape = o.buffer_channels;
      if (shape.empty()) shape = {ch};
      const std::size_t frames = period.size() / ch;
      split.assign(shape.size(), {});
      std::vector<InputBuffer> inputs;
      std::uint32_t c0 = 0;
      for (std::size_t b = 0; b < shape.size(); ++b) {
        auto bc = std::max<std::uint32_t>(1, shape[b]);
        split[b].resize(frames * bc);
        for (std::size_t f = 0; f < frames; ++f)
          for (std::uint32_t c = 0; c < bc; ++c) split[b][f * bc + c] = period[f * ch + std::min(ch - 1, c0 + c)];
        c0 += bc;
        inputs.push_back({split[b].data(), shape[b], static_cast<std::uint32_t>(split[b].size() * sizeof(float))});
      }
      OutputBuffer ob{silent_out.data(), static_cast<std::uint32_t>(silent_out.size() * sizeof(float))};
      if (proc_) proc_(&inputs, std::span<OutputBuffer>(&ob, 1));
      o.cycles++;
      {
        std::lock_guard g(o.mu_);
        feed_->delivering = false;
      }
      o.cv_.notify_all();
    }
  }

  std::shared_ptr<VirtualOutput> out_;
  ObjectId tap_, reader_;
  IoProc proc_;
  std::thread thread_;
  bool stop_ = false;
  std::shared_ptr<VirtualOutput::TapFeed> feed_;  // set while started
};

std::shared_ptr<VirtualOutput> VirtualSystemAudioHost::add_output(std::string name, TapFormat format) {
  auto out = std::make_shared<VirtualOutput>();
  out->name = std::move(name);
  out->format = format;
  out->nominal_rate = format.sample_rate;
  std::lock_guard g(mu_);
  outputs_.push_back(out);
  out->uid = "virtual-output-" + std::to_string(outputs_.size());
  if (!default_set_ && !default_out_) default_out_ = static_cast<ObjectId>(outputs_.size());
  return out;
}

void VirtualSystemAudioHost::set_default_output(std::optional<ObjectId> id) {
  std::lock_guard g(mu_);
  default_out_ = id;
  default_set_ = true;
}

ObjectId VirtualSystemAudioHost::id_of(const VirtualOutput& out) const {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < outputs_.size(); ++i)
    if (outputs_[i].get() == &out) return static_cast<ObjectId>(i + 1);
  return 0;
}

std::shared_ptr<VirtualOutput> VirtualSystemAudioHost::find(ObjectId id) const {
  std::lock_guard g(mu_);
  if (id == 0 || id > outputs_.size()) return nullptr;
  return outputs_[id - 1];
}

HostResult<std::vector<ObjectId>> VirtualSystemAudioHost::devices() {
  if (fail_devices) return {std::nullopt, {*fail_devices, "device list"}};
  std::lock_guard g(mu_);
  std::vector<ObjectId> ids;
  for (std::size_t i = 0; i < outputs_.size(); ++i) ids.push_back(static_cast<ObjectId>(i + 1));
  return {ids, {}};
}

std::optional<std::string> VirtualSystemAudioHost::device_name(ObjectId id) {
  auto o = find(id);
  if (!o || o->name_unreadable) return std::nullopt;
  return o->name;
}

std::optional<std::string> VirtualSystemAudioHost::device_uid(ObjectId id) {
  auto o = find(id);
  if (!o) return std::nullopt;
  return o->uid;
}

HostResult<ObjectId> VirtualSystemAudioHost::default_output_device() {
  std::lock_guard g(mu_);
  if (default_set_ && !default_out_) return {std::nullopt, {-1, "default output device"}};
  return {default_out_.value_or(0), {}};
}

HostResult<std::unique_ptr<Tap>> VirtualSystemAudioHost::create_tap(const TapRequest& request) {
  auto o = find(request.device);
  if (!o) return {std::nullopt, {-1, "create process tap"}};
  if (o->fail_create) return {std::nullopt, {*o->fail_create, "create process tap"}};
  ObjectId tap, reader;
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    tap = next_object_++;
    reader = next_object_++;
  }
  return {std::unique_ptr<Tap>(new VirtualTap(o, tap, reader)), {}};
}

std::vector<TapRequest> VirtualSystemAudioHost::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

}  // namespace bf::platform::system_audio
