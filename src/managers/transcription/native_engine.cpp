#include "managers/transcription/native_engine.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/native/binding/binding.hpp"
#include "engine/onnx/core/session.hpp"
#include "managers/transcription/onnx_engines.hpp"
#include "transcribe.h"

namespace bf::transcription {

namespace {

std::mutex g_ort_mu;
std::string g_ort = "auto";

class NativeEngine final : public SpeechEngine {
 public:
  NativeEngine(std::shared_ptr<engine::Model> m, engine::Session s)
      : model_(std::move(m)),
        session_(std::move(s)),
        whisper_(engine::lossy_string(transcribe_model_arch_string(model_->handle())) == "whisper") {}
  ~NativeEngine() override { stream_.reset(); }

  EngineCapabilities capabilities() const override {
    EngineCapabilities c;
    auto caps = model_->capabilities();
    c.languages = caps.languages;
    c.streaming = caps.streaming;
    c.translate = caps.translate;
    c.language_detection = caps.lang_detect;
    c.arch = engine::lossy_string(transcribe_model_arch_string(model_->handle()));
    c.variant = engine::lossy_string(transcribe_model_variant_string(model_->handle()));
    c.initial_prompt = transcribe_model_supports(model_->handle(), 0) != 0;
    c.long_audio = transcribe_model_supports(model_->handle(), 2) != 0;
    return c;
  }

  std::string backend_name() const override { return engine::lossy_string(transcribe_model_backend(model_->handle())); }

  Result<EngineOutput> run(std::span<const float> samples, const RunRequest& r) override {
    // The hook points at the caller's predicate, so it is taken down before returning.
    struct AbortHook {
      engine::Session& session;
      AbortHook(engine::Session& s, const std::function<bool()>& f) : session(s) {
        if (f) session.set_abort_callback(&ask, const_cast<void*>(static_cast<const void*>(&f)));
      }
      ~AbortHook() { session.set_abort_callback(nullptr, nullptr); }
      static bool ask(void* user) {
        try {
          return (*static_cast<const std::function<bool()>*>(user))();
        } catch (...) {
          return false;
        }
      }
    } hook(session_, r.should_abort);
    auto res = session_.run(samples, options(r));
    if (!res) return fail(res.error().display());
    EngineOutput out;
    out.text = std::move(res->text);
    if (res->language && !res->language->empty()) out.language = std::move(res->language);
    out.segments = std::move(res->segments);
    out.words = std::move(res->words);
    out.tokens = std::move(res->tokens);
    return out;
  }

  Result<void> stream_begin(const RunRequest& r) override {
    auto st = session_.stream_begin(options(r));
    if (!st) return fail(st.error().display());
    stream_.emplace(std::move(*st));
    return {};
  }
  Result<StreamUpdate> stream_feed(std::span<const float> samples) override {
    if (!stream_) return fail("no stream is active");
    auto u = stream_->feed(samples);
    if (!u) return fail(u.error().display());
    return StreamUpdate{u->committed_changed, u->tentative_changed, u->revision, u->audio_ms, u->committed_audio_ms,
                        u->pending_audio_ms};
  }
  Result<void> stream_finalize() override {
    if (!stream_) return fail("no stream is active");
    auto u = stream_->finalize();
    if (!u) return fail(u.error().display());
    return {};
  }
  void stream_reset() override { stream_.reset(); }
  StreamText stream_text() const override {
    if (!stream_) return {};
    auto t = stream_->text();
    return {t.committed, t.tentative};
  }
  std::optional<std::string> detected_language() const override {
    auto l = engine::lossy_string(transcribe_detected_language(session_.handle()));
    if (l.empty()) return std::nullopt;
    return l;
  }

 private:
  engine::RunOptions options(const RunRequest& r) const {
    engine::RunOptions o;
    o.task = r.task == NativeTask::Translate ? engine::Task::Translate : engine::Task::Transcribe;
    if (r.segment_timestamps) o.timestamps = engine::Timestamps::Segment;
    o.language = r.language;
    o.target_language = r.target_language;
    // The prompt and the seed ride on the whisper extension, which every other family refuses
    // outright ("invalid argument"): for those they are left out, as they have no such knob.
    if (whisper_ && (r.initial_prompt || r.seed)) {
      engine::WhisperExt w;
      w.initial_prompt = r.initial_prompt;
      w.seed = r.seed;
      o.ext = w;
    }
    return o;
  }

  std::shared_ptr<engine::Model> model_;
  engine::Session session_;
  std::optional<engine::Stream> stream_;
  bool whisper_;
};

Result<LoadedEngine> load_native(const EngineLoadRequest& req, int threads) {
  const auto& id = req.model_id;
  auto wrap = [&](std::string e) { return fail(load_failure_message(models::EngineType::TranscribeNative, id, e)); };
  if (auto v = version_mismatch()) return wrap(*v);
  std::optional<ComputeDevice> device;
  transcribe_backend_request request = TRANSCRIBE_BACKEND_AUTO;
  if (req.device_index) {
    auto devices = list_devices();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const ComputeDevice& d) { return d.index && *d.index == *req.device_index; });
    if (it == devices.end())
      return wrap(fmt::format("No compute device with index {} (see --list-devices)", *req.device_index));
    if (it->type == 3)
      return wrap(fmt::format("Device index {} ({}) cannot host a model", *req.device_index,
                              it->description.empty() ? it->name : it->description));
    device = *it;
  } else {
    const auto& s = req.settings;
    if (s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::gpu && s.transcribe_gpu_device) {
      for (const auto& d : list_devices())
        if ((d.type == 1 || d.type == 2) && device_identity(d) == *s.transcribe_gpu_device) {
          device = d;
          break;
        }
      if (!device)
        log::warn("brook_fen_lib::managers::transcription",
                  "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                  *s.transcribe_gpu_device);
    }
    if (s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::cpu) request = TRANSCRIBE_BACKEND_CPU;
  }
  auto model = engine::Model::load(req.path.string(), request, device ? device->handle : nullptr);
  if (!model) return wrap(model.error().display());
  auto session = (*model)->new_session(threads);
  if (!session)
    return fail(fmt::format("Failed to create session for whisper model {}: {}", id, session.error().display()));
  auto engine = std::make_unique<NativeEngine>(*model, std::move(*session));
  auto caps = engine->capabilities();
  std::string bound = "unknown";
  if (auto dev = (*model)->device_info()) bound = dev->description.empty() ? dev->name : dev->description;
  log::info("brook_fen_lib::managers::transcription",
            "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound device '{}', "
            "supports_streaming={}, supports_translate={}, supports_language_detect={})",
            id, request == TRANSCRIBE_BACKEND_CPU ? "Cpu" : "Auto",
            device ? (device->description.empty() ? device->name : device->description) : std::string("automatic"),
            engine->backend_name(), bound, caps.streaming, caps.translate, caps.language_detection);
  return LoadedEngine{models::EngineType::TranscribeNative, std::move(engine)};
}

}  // namespace

std::optional<std::string> version_mismatch() {
  static const std::optional<std::string> result = []() -> std::optional<std::string> {
    if (auto e = engine::version::check(transcribe_version())) return e->message;
    return std::nullopt;
  }();
  return result;
}

std::vector<ComputeDevice> list_devices() {
  std::vector<ComputeDevice> out;
  for (const auto& d : engine::list_devices()) {
    ComputeDevice c;
    c.name = d.name;
    c.description = d.description;
    c.backend = d.backend;
    c.device_id = d.device_id;
    if (d.index && *d.index >= 0) c.index = static_cast<std::uint32_t>(*d.index);
    c.memory_total = d.memory_total;
    c.memory_free = d.memory_free;
    c.type = d.type >= 0 && d.type <= 3 ? static_cast<std::uint32_t>(d.type) : 4;
    c.handle = d.handle;
    out.push_back(std::move(c));
  }
  return out;
}

std::string device_identity(const ComputeDevice& d) {
  nlohmann::json j = d.device_id ? nlohmann::json::array({d.backend, "id", *d.device_id})
                                 : nlohmann::json::array({d.backend, "name", d.name});
  return j.dump();
}

void init_transcribe_native_backends() {
  if (auto r = engine::init_backends(); !r)
    log::warn("brook_fen_lib::managers::transcription", "Failed to initialize transcribe-native backends: {}",
              r.error().display());
}

void log_compute_devices() {
  auto devices = list_devices();
  std::string list;
  for (std::size_t i = 0; i < devices.size(); ++i)
    list += (i ? ", " : "") + fmt::format("{} ({})", devices[i].name, devices[i].backend);
  log::info("brook_fen_lib::managers::transcription", "transcribe-native initialized with {} compute device(s): [{}]",
            devices.size(), list);
}

void set_ort_accelerator(std::string value) {
  onnx::set_ort_accelerator(onnx::accelerator_from_name(value).value_or(onnx::OrtAccelerator::Auto));
  std::lock_guard g(g_ort_mu);
  g_ort = std::move(value);
}
std::string ort_accelerator() {
  std::lock_guard g(g_ort_mu);
  return g_ort;
}

EngineFactory native_engine_factory(std::shared_ptr<ModelRegistry>, int threads) {
  return [threads](const EngineLoadRequest& req) -> Result<LoadedEngine> {
    if (req.info.engine_type == models::EngineType::TranscribeNative) return load_native(req, threads);
    return load_onnx_engine(req);
  };
}

}  // namespace bf::transcription
