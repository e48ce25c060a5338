#include "platform/audio/portaudio_host.hpp"

#include <portaudio.h>

#include <atomic>
#include <mutex>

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

struct Callbacks {
  InputDataHandler data;
  OutputRenderHandler render;
  StreamErrorHandler error;
  int channels = 1;
  std::atomic<bool> closing{false};
};

int input_cb(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  if (in) cb->data(in, frames * static_cast<unsigned long>(cb->channels));
  return paContinue;
}

int output_cb(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  auto* o = static_cast<float*>(out);
  std::fill(o, o + frames * static_cast<unsigned long>(cb->channels), 0.0f);
  cb->render(o, frames);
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

 private:
  PaStream* s_;
  std::unique_ptr<Callbacks> cb_;
};

class PortAudioHost final : public AudioHost {
 public:
  ~PortAudioHost() override { Pa_Terminate(); }

  Result<std::vector<DeviceId>> devices() override {
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) return fail(pa_text(n));
    std::vector<DeviceId> ids;
    for (PaDeviceIndex i = 0; i < n; ++i) ids.push_back(from_pa(i));
    return ids;
  }
  Result<std::string> device_name(DeviceId id) override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info || !info->name) return fail("device name cannot be read");
    return std::string(info->name);
  }
  bool supports_input(DeviceId id) override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    return info && info->maxInputChannels > 0;
  }
  bool supports_output(DeviceId id) override {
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
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info || info->maxInputChannels < 1) return fail("device has no input");
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), std::nullopt,
                        SampleFormat::F32};
  }
  Result<std::vector<SupportedConfigRange>> supported_input_configs(DeviceId id) override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info || info->maxInputChannels < 1) return fail("device has no input");
    std::vector<SupportedConfigRange> out;
    const int ch = std::min(info->maxInputChannels, 2);
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32,
                           SampleFormat::I8, SampleFormat::U8}) {
      for (double rate : {info->defaultSampleRate, 16000.0, 44100.0, 48000.0}) {
        PaStreamParameters p{to_pa(id), ch, *pa_format(f), info->defaultLowInputLatency, nullptr};
        if (Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported)
          out.push_back({static_cast<std::uint16_t>(ch), static_cast<std::uint32_t>(rate),
                         static_cast<std::uint32_t>(rate), std::nullopt, f});
      }
    }
    return out;
  }
  Result<StreamConfig> default_output_config(DeviceId id) override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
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
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info) return fail("The requested device is no longer available");
    auto cb = std::make_unique<Callbacks>();
    cb->data = std::move(data);
    cb->error = std::move(error);
    cb->channels = config.channels;
    PaStreamParameters p{to_pa(id), config.channels, *f, info->defaultLowInputLatency, nullptr};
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
    const PaDeviceInfo* info = Pa_GetDeviceInfo(to_pa(id));
    if (!info) return fail("The requested device is no longer available");
    auto cb = std::make_unique<Callbacks>();
    cb->render = std::move(render);
    cb->error = std::move(error);
    cb->channels = config.channels;
    PaStreamParameters p{to_pa(id), config.channels, paFloat32, info->defaultLowOutputLatency,
                         nullptr};
    PaStream* s = nullptr;
    PaError e = Pa_OpenStream(&s, nullptr, &p, config.sample_rate, paFramesPerBufferUnspecified,
                              paNoFlag, output_cb, cb.get());
    if (e != paNoError) return fail(pa_text(e));
    Pa_SetStreamFinishedCallback(s, finished_cb);
    return std::unique_ptr<Stream>(new PaStreamHandle(s, std::move(cb)));
  }
};

}  // namespace

Result<std::shared_ptr<AudioHost>> make_portaudio_host() {
  PaError e = Pa_Initialize();
  if (e != paNoError) return fail("PortAudio: " + pa_text(e));
  return std::shared_ptr<AudioHost>(std::make_shared<PortAudioHost>());
}

}  // namespace bf::platform::audio
