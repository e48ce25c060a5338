#include "audio/microphone.hpp"

#include <fmt/format.h>

#include "audio/duration_text.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::audio {

namespace {

constexpr const char* T = kRecorderTarget;

int format_rank(pa::SampleFormat f) {
  switch (f) {
    case pa::SampleFormat::F32: return 4;
    case pa::SampleFormat::I16: return 3;
    case pa::SampleFormat::I32: return 2;
    default: return 1;
  }
}

bool is_permission_error(const std::string& m) {
  std::string s = m;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("access is denied") != std::string::npos ||
         s.find("permission denied") != std::string::npos ||
         s.find("0x80070005") != std::string::npos;
}

struct OpenedStream {
  std::unique_ptr<pa::Stream> stream;
  std::uint32_t sample_rate;
};

template <typename T>
pa::InputDataHandler make_handler(bool keep_one, std::size_t i, std::size_t c,
                                  Sender<AudioChunk> tx,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  auto cb = std::make_shared<CaptureCallback<T>>(keep_one, i, c, std::move(tx), std::move(stop));
  return [cb](const void* data, std::size_t n) { (*cb)(static_cast<const T*>(data), n); };
}

Result<OpenedStream> open_input_stream(pa::AudioHost& host, Clock& clock, const InputDevice& dev,
                                       std::mutex& cache_mu, ConfigCache& cache,
                                       std::optional<std::uint16_t> selected_channel,
                                       const Sender<AudioChunk>& tx,
                                       const std::shared_ptr<std::atomic<bool>>& stop_flag,
                                       const std::shared_ptr<std::atomic<bool>>& stream_failed) {
  const auto t0 = clock.now();
  auto name_q = host.device_name(dev.id);
  const std::string name = name_q ? *name_q : std::string();
  std::optional<pa::StreamConfig> config;
  bool cached = false;
  {
    std::lock_guard g(cache_mu);
    if (cache && !name.empty() && cache->first == name) {
      config = cache->second;
      cached = true;
    }
  }
  if (!config) {
    auto c = choose_input_config(host, dev.id);
    if (!c) return fail(fmt::format("Failed to fetch preferred config: {}", c.error().full()));
    config = *c;
  }
  const auto fetch_config = clock.now() - t0;
  bf::log::info(T, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
                name_q ? fmt::format("\"{}\"", *name_q) : name_q.error().full(), config->sample_rate,
                config->channels, pa::format_name(config->sample_format));
  const std::uint16_t C = config->channels;
  bool keep_one = false;
  std::size_t idx = 0;
  if (!selected_channel) {
    bf::log::info(T, "Averaging all {} input channels", C);
  } else if (*selected_channel < C) {
    bf::log::info(T, "Using selected input channel: {}", *selected_channel + 1);
    keep_one = true;
    idx = *selected_channel;
  } else {
    bf::log::warn(T,
                  "Selected input channel {} is out of range for a {}-channel device; averaging "
                  "all channels instead",
                  *selected_channel + 1, C);
  }
  const auto t2 = clock.now();
  pa::InputDataHandler handler;
  switch (config->sample_format) {
    case pa::SampleFormat::I8: handler = make_handler<std::int8_t>(keep_one, idx, C, tx, stop_flag); break;
    case pa::SampleFormat::I16: handler = make_handler<std::int16_t>(keep_one, idx, C, tx, stop_flag); break;
    case pa::SampleFormat::I32: handler = make_handler<std::int32_t>(keep_one, idx, C, tx, stop_flag); break;
    case pa::SampleFormat::U8: handler = make_handler<std::uint8_t>(keep_one, idx, C, tx, stop_flag); break;
    case pa::SampleFormat::F32: handler = make_handler<float>(keep_one, idx, C, tx, stop_flag); break;
    default:
      return fail(fmt::format("Unsupported sample format: {}", pa::format_name(config->sample_format)));
  }
  auto on_error = [stream_failed](const std::string& e) {
    bf::log::error(T, "Stream error: {}", e);
    stream_failed->store(true, std::memory_order_relaxed);
  };
  auto stream = host.build_input_stream(dev.id, *config, std::move(handler), on_error);
  if (!stream) return fail(fmt::format("Failed to build input stream: {}", stream.error().full()));
  const auto build_stream = clock.now() - t2;
  const auto t3 = clock.now();
  if (auto p = (*stream)->play(); !p) {
    stream->reset();
    return fail(fmt::format("Failed to start microphone stream: {}", p.error().full()));
  }
  bf::log::debug(T, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
                 duration_text(fetch_config), cached, duration_text(build_stream),
                 duration_text(clock.now() - t3));
  if (!cached && !name.empty()) {
    std::lock_guard g(cache_mu);
    cache = std::make_pair(name, *config);
  }
  return OpenedStream{std::move(*stream), config->sample_rate};
}

using InitResult = std::optional<std::string>;  // absent: success

}  // namespace

Result<pa::StreamConfig> choose_input_config(pa::AudioHost& host, pa::DeviceId id) {
  auto def = host.default_input_config(id);
  if (!def) return fail(def.error());
  const std::uint32_t R = def->sample_rate;
  auto ranges = host.supported_input_configs(id);
  if (!ranges) {
    bf::log::warn(T, "Could not enumerate input configs ({}), using device default",
                  ranges.error().full());
    return *def;
  }
  const pa::SupportedConfigRange* kept = nullptr;
  for (const auto& r : *ranges) {
    if (r.min_sample_rate > R || r.max_sample_rate < R) continue;
    if (!kept || format_rank(r.sample_format) > format_rank(kept->sample_format)) kept = &r;
  }
  if (!kept) {
    bf::log::warn(T, "No supported config matched device default rate {}, using default config", R);
    return *def;
  }
  return pa::StreamConfig{kept->channels, R, kept->buffer_size, kept->sample_format};
}

Result<std::unique_ptr<AudioRecorder>> AudioRecorder::create(VadBackend backend, RecorderContext ctx,
                                                             std::optional<std::uint16_t> channel,
                                                             std::shared_ptr<StreamFeed> feed) {
  auto setup = create_vad(backend, ctx.resource_dir);
  if (!setup) return fail(setup.error());
  std::unique_ptr<AudioRecorder> r(new AudioRecorder());
  r->selected_channel = channel;
  r->vad_.frame_size = setup->vad->frame_size();
  if (r->vad_.frame_size == 0) return fail("VAD frame size must be non-zero");
  r->vad_.mu = std::make_shared<std::mutex>();
  r->vad_.vad = std::move(setup->vad);
  r->vad_.hangover_frames = setup->hangover_frames;
  r->vad_.long_hangover_frames = setup->long_hangover_frames;
  if (auto emitter = ctx.levels)
    r->level_cb_ = std::make_shared<LevelCallback>(
        [emitter](const std::vector<float>& v) { emitter->emit(v); });
  if (feed)
    r->sample_cb_ = std::make_shared<SampleCallback>(
        [feed](std::span<const float> s) { feed->push(s); });
  r->ctx_ = std::move(ctx);
  return r;
}

AudioRecorder::~AudioRecorder() { close(); }

ConfigCache AudioRecorder::cached_config() const {
  std::lock_guard g(*cache_mu_);
  return *cache_;
}

bool AudioRecorder::worker_finished() const {
  return worker_ && worker_->done->load();
}

bool AudioRecorder::send(Cmd cmd) {
  if (!cmd_tx_.send(std::move(cmd))) return false;
  (void)wake_.send(Wake{});
  return true;
}

Result<void> AudioRecorder::open(std::optional<InputDevice> dev) {
  if (worker_) {
    if (!stream_failed_->load(std::memory_order_relaxed) && !worker_->done->load()) return {};
    bf::log::warn(T, "Capture stream failed; rebuilding microphone stream");
    close();
  }
  stream_failed_->store(false, std::memory_order_relaxed);
  auto [sample_tx, sample_rx] = make_channel<AudioChunk>();
  Sender<AudioChunk> wake = sample_tx;
  auto [c_tx, c_rx] = make_channel<Cmd>();
  auto [init_tx, init_rx] = make_channel<InitResult>();
  if (!dev) {
    auto d = ctx_.host->default_input_device();
    if (!d) return fail("No input device found", "not_found");
    dev = InputDevice{*d, true};
  }
  auto done = std::make_shared<DoneFlag>();
  std::thread th = spawn_named(
      "mic-worker",
      [ctx = ctx_, device = *dev, channel = selected_channel, sample_tx = std::move(sample_tx),
       sample_rx = std::make_shared<Receiver<AudioChunk>>(std::move(sample_rx)),
       cmd_rx = std::make_shared<Receiver<Cmd>>(std::move(c_rx)),
       init_tx = std::move(init_tx), cache_mu = cache_mu_, cache = cache_,
       failed = stream_failed_, nr = noise_reduction_, vad = vad_, level_cb = level_cb_,
       sample_cb = sample_cb_, done]() mutable {
        auto stop_flag = std::make_shared<std::atomic<bool>>(false);
        auto opened = open_input_stream(*ctx.host, *ctx.clock, device, *cache_mu, *cache, channel,
                                        sample_tx, stop_flag, failed);
        // The capture callback holds its own sender; ours would keep the queue open.
        sample_tx.reset();
        if (!opened) {
          {
            std::lock_guard g(*cache_mu);
            cache->reset();
          }
          bf::log::error(T, "{}", opened.error().message());
          (void)init_tx.send(opened.error().message());
          done->set();
          return;
        }
        // An opener that gave up waiting is gone: nobody would ever stop this stream.
        if (!init_tx.send(std::nullopt)) {
          opened->stream.reset();
          done->set();
          return;
        }
        init_tx.reset();
        RecorderInputs in;
        in.device_rate = opened->sample_rate;
        in.vad = vad;
        in.samples = std::move(*sample_rx);
        in.commands = std::move(*cmd_rx);
        in.level_callback = level_cb;
        in.sample_callback = sample_cb;
        in.stop_flag = stop_flag;
        in.stream_started = ctx.clock->now();
        in.noise_reduction_enabled = nr;
        in.clock = ctx.clock;
        in.voice = ctx.voice;
        // The queue outlives the stream: a callback that began before the shutdown's stop flag
        // must not find it gone.
        (void)recorder_loop_in_place(in);
        opened->stream.reset();
        done->set();
      });
  RecvStatus st;
  auto init = init_rx.recv_until(*ctx_.clock, ctx_.clock->now() + ctx_.open_timeout, &st);
  if (st == RecvStatus::timeout) {
    init_rx.reset();
    th.detach();
    return fail(fmt::format("Timed out after {} waiting for the microphone to start",
                            duration_text(ctx_.open_timeout)));
  }
  if (!init) {
    th.join();
    return fail("Failed to initialize microphone worker: receiving on a closed channel");
  }
  if (*init) {
    th.join();
    return fail(**init, is_permission_error(**init) ? "permission_denied" : "other");
  }
  device = dev;
  cmd_tx_ = std::move(c_tx);
  wake_ = std::move(wake);
  // The worker before this one was joined (or left behind past its timeout) by close() above.
  worker_ = Worker{std::move(th), done};
  return {};
}

Result<std::vector<float>> AudioRecorder::stop() {
  if (!cmd_tx_) return fail("receiving on a closed channel");
  auto [tx, rx] = make_channel<std::vector<float>>();
  if (!send(CmdStop{std::move(tx)})) return fail("sending on a closed channel");
  RecvStatus st;
  auto rec = rx.recv_until(*ctx_.clock, ctx_.clock->now() + ctx_.stop_timeout, &st);
  if (rec) return std::move(*rec);
  if (st == RecvStatus::timeout) {
    // The recorder thread is stuck; leave it behind and let the next open rebuild.
    stream_failed_->store(true, std::memory_order_relaxed);
    return fail(fmt::format("Timed out after {} waiting for the recording",
                            duration_text(ctx_.stop_timeout)));
  }
  return fail("receiving on a closed channel");
}

void AudioRecorder::join_worker(Worker w) {
  const auto deadline = ctx_.clock->now() + ctx_.stop_timeout;
  {
    std::unique_lock l(w.done->mu);
    ctx_.clock->wait_until(l, w.done->cv, deadline, [&] { return w.done->load(); });
  }
  if (w.done->load()) {
    w.thread.join();
  } else {
    bf::log::warn(T, "Microphone worker did not end within {}; leaving it behind",
                  duration_text(ctx_.stop_timeout));
    w.thread.detach();
  }
}

void AudioRecorder::close() {
  if (cmd_tx_) {
    (void)send(CmdShutdown{});
    cmd_tx_.reset();
  }
  wake_.reset();
  if (worker_) {
    Worker w = std::move(*worker_);
    worker_.reset();
    join_worker(std::move(w));
  }
  device.reset();
}

}  // namespace bf::audio
