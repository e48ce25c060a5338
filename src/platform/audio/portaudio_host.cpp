// The linux audio host, on PortAudio. PortAudio reaches a sound server (PulseAudio, or
// PipeWire serving its protocol) through ALSA's "pulse" plugin, which it lists as one device
// that plays to the server's default sink and records from its default source: a user who
// picks a microphone or an output could never reach any other. So while that device is there,
// every sink and every source but the sinks' monitors is offered too, and a stream on one
// opens the plugin with its name.
#include "platform/audio/portaudio_host.hpp"

#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/audio/system_tools.hpp"

namespace bf::platform::audio {

namespace {

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    default: return std::nullopt;
  }
}

// PortAudio indices start at 0; ours at 1 so that 0 never names a device.
PaDeviceIndex to_pa(DeviceId id) { return static_cast<PaDeviceIndex>(id) - 1; }
DeviceId from_pa(PaDeviceIndex i) { return static_cast<DeviceId>(i + 1); }

// The sound server's sinks and sources take ids from here on, far above any PortAudio index.
constexpr DeviceId kFirstSink = 1u << 20;

struct Sink {
  std::string name;    // the server's name, which the plugin is opened with
  std::string label;   // what the user is shown and the settings keep
  bool input = false;  // a source
};

// A name goes into an ALSA device string ("pulse:DEVICE=<name>"), which ALSA parses as
// configuration: a name with anything but these characters is not offered.
bool plain_sink_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
}

// The server's sinks, or its sources less the sinks' monitors, as pactl lists them (in the C
// locale: its JSON is the same in every language). Labelled by their descriptions; a
// description two of them share, or none, takes the name along.
std::vector<Sink> list_sinks(bool sources) {
  auto r = run_tool({"pactl", "--format=json", "list", sources ? "sources" : "sinks"}, {"LC_ALL=C"});
  if (!r || r->status != 0) return {};
  auto doc = nlohmann::json::parse(r->out, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<Sink> out;
  std::map<std::string, int> uses;
  for (const auto& s : doc) {
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
    Sink k{s["name"].get<std::string>(), {}, sources};
    if (!plain_sink_name(k.name)) continue;
    const auto props = s.find("properties");
    if (sources && props != s.end() && props->is_object() && props->value("device.class", "") == "monitor") continue;
    if (s.contains("description") && s["description"].is_string()) k.label = s["description"].get<std::string>();
    ++uses[k.label];
    out.push_back(std::move(k));
  }
  for (auto& k : out)
    if (k.label.empty() || uses[k.label] > 1) k.label = k.label.empty() ? k.name : k.label + " (" + k.name + ")";
  return out;
}

struct Callbacks {
  PaAlsaStreamInfo alsa{};  // a server device's string, for the stream's whole life
  std::string device_string;
  InputDataHandler data;
  OutputRenderHandler render;
  StreamErrorHandler error;
  int channels = 1;
  std::atomic<bool> closing{false};
  // Output only: where the listener is. The last callback notes how many frames had been
  // rendered before it, how many of those the device still held then, and when.
  double rate = 0;
  std::atomic<double> fallback_latency{0};  // the stream's own estimate, in seconds
  std::atomic<std::uint64_t> rendered{0};
  std::mutex timing_mu;
  std::uint64_t before_last = 0;
  double held_at_last = 0;
  std::chrono::steady_clock::time_point last_at{};
  bool timed = false;
  std::uint64_t played = 0;  // the most reported so far
};

int input_cb(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  if (in) cb->data(in, frames * static_cast<unsigned long>(cb->channels));
  return paContinue;
}

int output_cb(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
              PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  const auto now = std::chrono::steady_clock::now();
  // The time until the first frame of this buffer is heard is what the device holds before it.
  double ahead = -1;
  if (time && time->outputBufferDacTime > 0 && time->currentTime > 0) ahead = time->outputBufferDacTime - time->currentTime;
  if (!(ahead >= 0 && ahead < 10)) ahead = cb->fallback_latency.load(std::memory_order_relaxed);
  auto* o = static_cast<float*>(out);
  std::fill(o, o + frames * static_cast<unsigned long>(cb->channels), 0.0f);
  cb->render(o, frames);
  const std::uint64_t before = cb->rendered.fetch_add(frames, std::memory_order_acq_rel);
  // Never waits on the audio thread: a reader holding the lock only leaves the older note,
  // which still tells where the listener is.
  if (std::unique_lock g(cb->timing_mu, std::try_to_lock); g) {
    cb->before_last = before;
    cb->held_at_last = ahead * cb->rate;
    cb->last_at = now;
    cb->timed = true;
  }
  return paContinue;
}

void finished_cb(void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  if (!cb->closing) cb->error("The requested device is no longer available");
}

class PaStreamHandle final : public Stream {
 public:
  PaStreamHandle(PaStream* s, std::unique_ptr<Callbacks> cb) : s_(s), cb_(std::move(cb)) {}
  ~PaStreamHandle() override {
    cb_->closing = true;
    Pa_AbortStream(s_);
    Pa_CloseStream(s_);
  }
  Result<void> play() override {
    PaError e = Pa_StartStream(s_);
    if (e != paNoError) return fail(pa_text(e));
    return {};
  }
  // The frames rendered before the last callback less those the device held then, plus what
  // it has played since at the stream's rate.
  std::optional<std::uint64_t> frames_played() override {
    if (!cb_->render) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard g(cb_->timing_mu);
    if (!cb_->timed) return cb_->played;
    const double since = std::chrono::duration<double>(now - cb_->last_at).count();
    const double at = double(cb_->before_last) - cb_->held_at_last + std::max(0.0, since) * cb_->rate;
    const auto total = cb_->rendered.load(std::memory_order_acquire);
    const std::uint64_t heard = at <= 0 ? 0 : std::min<std::uint64_t>(total, static_cast<std::uint64_t>(at));
    cb_->played = std::max(cb_->played, heard);
    return cb_->played;
  }

 private:
  PaStream* s_;
  std::unique_ptr<Callbacks> cb_;
};

class PortAudioHost final : public AudioHost {
 public:
  ~PortAudioHost() override { Pa_Terminate(); }

  // The sinks and sources are read again at every listing. Each keeps its id for the host's
  // life, so an id a caller holds (a microphone resolved earlier) never comes to name another
  // one when a device comes or goes; one that has gone is no longer available.
  Result<std::vector<DeviceId>> devices() override {
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) return fail(pa_text(n));
    std::vector<DeviceId> ids;
    PaDeviceIndex plugin = paNoDevice;
    for (PaDeviceIndex i = 0; i < n; ++i) {
      ids.push_back(from_pa(i));
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
      if (info && info->name && api && api->type == paALSA && std::string_view(info->name) == "pulse" &&
          info->maxOutputChannels > 0)
        plugin = i;
    }
    std::vector<Sink> sinks;
    if (plugin != paNoDevice) {
      sinks = list_sinks(false);
      for (auto& k : list_sinks(true)) sinks.push_back(std::move(k));
    }
    std::lock_guard g(mu_);
    plugin_ = plugin;
    present_.clear();
    for (auto& k : sinks) {
      const DeviceId id =
          server_ids_.try_emplace({k.input, k.name}, kFirstSink + static_cast<DeviceId>(server_ids_.size())).first->second;
      ids.push_back(id);
      present_.emplace(id, std::move(k));
    }
    return ids;
  }
  Result<std::string> device_name(DeviceId id) override {
    if (auto k = sink(id)) return k->label;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info || !info->name) return fail("device name cannot be read");
    return std::string(info->name);
  }
  bool supports_input(DeviceId id) override {
    if (id >= kFirstSink) return plugin_for(id, true).has_value();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    return info && info->maxInputChannels > 0;
  }
  bool supports_output(DeviceId id) override {
    if (id >= kFirstSink) return plugin_for(id, false).has_value();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    return info && info->maxOutputChannels > 0;
  }
  std::optional<DeviceId> default_input_device() override {
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice) return std::nullopt;
    return from_pa(i);
  }
  std::optional<DeviceId> default_output_device() override {
    PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return std::nullopt;
    return from_pa(i);
  }
  Result<StreamConfig> default_input_config(DeviceId id) override {
    // A source records what the plugin device records, converted by the server.
    auto device = plugin_for(id, true);
    if (!device) return fail(device.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device->device);
    if (!info || info->maxInputChannels < 1) return fail("device has no input");
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), std::nullopt,
                        SampleFormat::F32};
  }
  Result<std::vector<SupportedConfigRange>> supported_input_configs(DeviceId id) override {
    auto device = plugin_for(id, true);
    if (!device) return fail(device.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device->device);
    if (!info || info->maxInputChannels < 1) return fail("device has no input");
    std::vector<SupportedConfigRange> out;
    const int ch = std::min(info->maxInputChannels, 2);
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32,
                           SampleFormat::I8, SampleFormat::U8}) {
      for (double rate : {info->defaultSampleRate, 16000.0, 44100.0, 48000.0}) {
        PaStreamParameters p{device->device, ch, *pa_format(f), info->defaultLowInputLatency, nullptr};
        if (Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported)
          out.push_back({static_cast<std::uint16_t>(ch), static_cast<std::uint32_t>(rate),
                         static_cast<std::uint32_t>(rate), std::nullopt, f});
      }
    }
    return out;
  }
  Result<StreamConfig> default_output_config(DeviceId id) override {
    // A sink plays what the plugin device plays, converted by the server.
    auto device = plugin_for(id, false);
    if (!device) return fail(device.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device->device);
    if (!info || info->maxOutputChannels < 1) return fail("device has no output");
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), std::nullopt,
                        SampleFormat::F32};
  }
  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId id, const StreamConfig& config,
                                                     InputDataHandler data,
                                                     StreamErrorHandler error) override {
    auto f = pa_format(config.sample_format);
    if (!f) return fail("sample format " + std::string(format_name(config.sample_format)) +
                        " is not supported");
    auto device = plugin_for(id, true);
    if (!device) return fail(device.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device->device);
    if (!info) return fail("The requested device is no longer available");
    auto cb = std::make_unique<Callbacks>();
    cb->data = std::move(data);
    cb->error = std::move(error);
    cb->channels = config.channels;
    PaStreamParameters p{device->device, config.channels, *f, info->defaultLowInputLatency, nullptr};
    open_on_server(*device, cb.get(), p);
    PaStream* s = nullptr;
    PaError e = Pa_OpenStream(&s, &p, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                              paNoFlag, input_cb, cb.get());
    if (e != paNoError) return fail(pa_text(e));
    Pa_SetStreamFinishedCallback(s, finished_cb);
    return std::unique_ptr<Stream>(new PaStreamHandle(s, std::move(cb)));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId id, const StreamConfig& config,
                                                      OutputRenderHandler render,
                                                      StreamErrorHandler error) override {
    auto cb = std::make_unique<Callbacks>();
    auto device = plugin_for(id, false);
    if (!device) return fail(device.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device->device);
    if (!info) return fail("The requested device is no longer available");
    cb->render = std::move(render);
    cb->error = std::move(error);
    cb->channels = config.channels;
    cb->rate = config.sample_rate;
    PaStreamParameters p{device->device, config.channels, paFloat32, info->defaultLowOutputLatency, nullptr};
    open_on_server(*device, cb.get(), p);
    PaStream* s = nullptr;
    PaError e = Pa_OpenStream(&s, nullptr, &p, config.sample_rate, paFramesPerBufferUnspecified,
                              paNoFlag, output_cb, cb.get());
    if (e != paNoError) return fail(pa_text(e));
    Pa_SetStreamFinishedCallback(s, finished_cb);
    if (const PaStreamInfo* si = Pa_GetStreamInfo(s)) cb->fallback_latency = si->outputLatency;
    return std::unique_ptr<Stream>(new PaStreamHandle(s, std::move(cb)));
  }

 private:
  std::optional<Sink> sink(DeviceId id) {
    if (id < kFirstSink) return std::nullopt;
    std::lock_guard g(mu_);
    auto it = present_.find(id);
    if (it == present_.end()) return std::nullopt;
    return it->second;
  }
  // The PortAudio device a stream on `id` opens: its own, or for a sink or source the plugin,
  // with the sink or source.
  struct Target {
    PaDeviceIndex device = paNoDevice;
    std::optional<Sink> server;
  };
  Result<Target> plugin_for(DeviceId id, bool input) {
    if (id < kFirstSink) return Target{to_pa(id), std::nullopt};
    auto k = sink(id);
    if (!k || k->input != input) return fail("The requested device is no longer available");
    std::lock_guard g(mu_);
    return Target{plugin_, std::move(k)};
  }
  // A stream on a sink or source opens the plugin with that one's name.
  static void open_on_server(const Target& t, Callbacks* cb, PaStreamParameters& p) {
    if (!t.server) return;
    cb->device_string = "pulse:DEVICE=" + t.server->name;
    PaAlsa_InitializeStreamInfo(&cb->alsa);
    cb->alsa.deviceString = cb->device_string.c_str();
    p.device = paUseHostApiSpecificDeviceSpecification;
    p.hostApiSpecificStreamInfo = &cb->alsa;
  }

  std::mutex mu_;
  PaDeviceIndex plugin_ = paNoDevice;  // the ALSA "pulse" device, when PortAudio lists it
  std::map<std::pair<bool, std::string>, DeviceId> server_ids_;  // (a source, its name) -> id
  std::map<DeviceId, Sink> present_;                              // those of the last listing
};

}  // namespace

Result<std::shared_ptr<AudioHost>> make_portaudio_host() {
  PaError e = Pa_Initialize();
  if (e != paNoError) return fail("PortAudio: " + pa_text(e));
  return std::shared_ptr<AudioHost>(std::make_shared<PortAudioHost>());
}

}  // namespace bf::platform::audio
