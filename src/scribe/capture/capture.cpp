// The capture thread's body: open the stream, answer once, record until told to stop.
#include "scribe/capture/capture.hpp"

#include <cmath>
#include <fmt/format.h>

#include "audio/denoiser.hpp"
#include "base/log.hpp"
#include "scribe/capture/tap_stream.hpp"

namespace bf::scribe {

namespace pa = bf::platform::audio;

namespace {
constexpr const char* kTarget = "brook_fen_scribe::capture";
}

std::string_view stream_kind_text(StreamKind k) { return k == StreamKind::Microphone ? "Microphone" : "Loopback"; }

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::NoDevice: return fmt::format("no {} device is available", detail);
    case Kind::DeviceNotFound: return fmt::format("device '{}' not found", detail);
    case Kind::DeviceConfig: return fmt::format("device config: {}", detail);
    case Kind::Stream: return fmt::format("stream: {}", detail);
    case Kind::Io: return fmt::format("io: {}", detail);
  }
  return {};
}

namespace {

// What the thread holds while it records; dropping it stops the stream.
struct RunningCapture {
  std::unique_ptr<pa::Stream> mic;
  std::unique_ptr<TapStream> tap;
};

std::variant<RunningCapture, CaptureError> open_microphone(CaptureRequest& req, std::string& device_name) {
  pa::AudioHost* host = req.hosts.mic.get();
  if (!host) return CaptureError::no_device("input");
  pa::DeviceId id = 0;
  if (!req.device) {
    auto def = host->default_input_device();
    if (!def) return CaptureError::no_device("input");
    id = *def;
  } else {
    auto list = host->devices();
    if (!list) return CaptureError::config(fmt::format("A backend-specific error has occurred: {}", list.error().message()));
    bool found = false;
    for (auto d : *list) {
      if (!host->supports_input(d)) continue;
      auto n = host->device_name(d);
      if (n && *n == *req.device) {
        id = d;
        found = true;
        break;
      }
    }
    if (!found) return CaptureError::not_found(*req.device);
  }
  auto name = host->device_name(id);
  device_name = name ? *name : "unknown";
  auto cfg = host->default_input_config(id);
  if (!cfg) return CaptureError::config(cfg.error().message());
  pa::StreamConfig sc = *cfg;
  std::unique_ptr<audio::Denoiser> denoise;
  if (req.noise_reduction) denoise = std::make_unique<audio::Denoiser>();
  log::info(kTarget, "scribe capture {}: '{}' {} Hz {} ch {} -> {}{}", stream_kind_text(req.kind), log::value(device_name),
            sc.sample_rate, sc.channels, pa::format_name(sc.sample_format), req.raw_path.string(),
            denoise ? " (noise reduced)" : "");
  const auto fmt = sc.sample_format;
  if (fmt != pa::SampleFormat::I16 && fmt != pa::SampleFormat::I32 && fmt != pa::SampleFormat::U16 &&
      fmt != pa::SampleFormat::F32)
    return CaptureError::config(fmt::format("unsupported sample format {}", pa::format_name(fmt)));
  auto rs = Resampler::create(sc.sample_rate, req.writer, req.status, std::move(denoise));
  if (!rs) return CaptureError::config(rs.error().message());
  std::shared_ptr<Resampler> path = std::move(*rs);
  const std::size_t ch = sc.channels;
  pa::InputDataHandler data = [path, ch, fmt](const void* d, std::size_t n) {
    switch (fmt) {
      case pa::SampleFormat::I16: path->push_i16(static_cast<const std::int16_t*>(d), n, ch); break;
      case pa::SampleFormat::I32: path->push_i32(static_cast<const std::int32_t*>(d), n, ch); break;
      case pa::SampleFormat::U16: path->push_u16(static_cast<const std::uint16_t*>(d), n, ch); break;
      default: path->push(static_cast<const float*>(d), n, ch); break;
    }
  };
  std::shared_ptr<StreamStats> stats = req.status;
  pa::StreamErrorHandler err = [stats](const std::string& text) { stream_error(*stats, text); };
  auto stream = host->build_input_stream(id, sc, std::move(data), std::move(err));
  if (!stream) return CaptureError::stream(stream.error().message());
  if (auto p = (*stream)->play(); !p) return CaptureError::stream(p.error().message());
  RunningCapture rc;
  rc.mic = std::move(*stream);
  return rc;
}

std::variant<RunningCapture, CaptureError> open_far_end(CaptureRequest& req, std::string& device_name) {
  sa::SystemAudioHost* host = req.hosts.system.get();
  if (!host) return CaptureError::config("system audio cannot be recorded here");
  std::optional<ProcessTap> tap = req.tap_slot ? req.tap_slot->take() : std::nullopt;
  if (!tap) {
    auto made = create_process_tap(*host, req.device, TapPurpose::Meeting);
    if (!made) return CaptureError::config(made.error().text());
    tap = std::move(*made);
  }
  auto give_back = [&](CaptureError e) -> std::variant<RunningCapture, CaptureError> {
    if (req.tap_slot && tap) req.tap_slot->put_back(std::move(*tap));
    return e;
  };
  auto fmt = tap->handle->format();
  if (!fmt) return give_back(CaptureError::config(fmt::format("sound server error {} while tap format", fmt.error.status)));
  if (!(fmt.value->linear_pcm && fmt.value->is_float && fmt.value->bits_per_channel == 32))
    return give_back(CaptureError::config("the tap's samples are not 32-bit float"));
  auto in_bounds = [](double r) { return std::isfinite(r) && r >= 8000.0 && r <= 768000.0; };
  double rate = 0;
  if (auto nominal = tap->handle->nominal_rate(); nominal && in_bounds(*nominal)) {
    rate = *nominal;
  } else {
    auto again = tap->handle->format();
    if (!again) return give_back(CaptureError::config(fmt::format("sound server error {} while tap format", again.error.status)));
    if (!in_bounds(again.value->sample_rate)) return give_back(CaptureError::config("sound server error -1 while sample rate"));
    rate = again.value->sample_rate;
  }
  const auto hz = static_cast<std::uint32_t>(std::lround(rate));
  {
    std::lock_guard g(req.status->device_mu);
    req.status->output_device = tap->device_id;
  }
  log::info(kTarget, "scribe capture Loopback: '{}' through '{}' {} Hz, own IO -> {}", log::value(tap->device_name),
            tap->aggregate_name, hz, req.raw_path.string());
  auto rs = Resampler::create(hz, req.writer, req.status, nullptr);
  if (!rs) return give_back(CaptureError::config(rs.error().message()));
  std::shared_ptr<Resampler> path = std::move(*rs);
  device_name = tap->device_name;
  auto stream = TapStream::open(std::move(*tap), [path](const float* m, std::size_t n) { path->push(m, n, 1); },
                                *req.hosts.clock);
  tap.reset();
  if (!stream) {
    tap = std::move(stream.error().tap);
    return give_back(CaptureError::stream(stream.error().text));
  }
  RunningCapture rc;
  rc.tap = std::move(*stream);
  return rc;
}

}  // namespace

void start_capture(CaptureRequest req) {
  std::string device_name;
  auto opened = req.kind == StreamKind::Microphone ? open_microphone(req, device_name) : open_far_end(req, device_name);
  if (auto* e = std::get_if<CaptureError>(&opened)) {
    // Let go of the stream's records before answering, so the starter owns them alone.
    req.writer.reset();
    req.status.reset();
    req.reply.send(CaptureReply(std::move(*e)));
    return;
  }
  RunningCapture running = std::move(std::get<RunningCapture>(opened));
  req.reply.send(CaptureReply(device_name));
  req.reply.reset();
  Clock& clock = *req.hosts.clock;
  if (running.tap) {
    while (true) {
      RecvStatus st;
      req.stop.recv_until(clock, clock.now() + std::chrono::milliseconds(20), &st);
      if (st != RecvStatus::timeout) break;
      auto first = running.tap->first_cycle();
      if (first != 0) {
        log::info(kTarget,
                  "scribe tap: first IO cycle after {} ms (starting IO took {} ms; a tap starts when something plays)",
                  static_cast<double>(first - 1) / 1000.0, static_cast<double>(running.tap->start_duration()) / 1000.0);
        req.stop.recv();
        break;
      }
    }
  } else {
    req.stop.recv();
  }
  running.mic.reset();
  running.tap.reset();
}

}  // namespace bf::scribe
