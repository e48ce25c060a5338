#include "managers/transcription/native_engine.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "transcribe.h"

namespace bf::transcription {

namespace {

constexpr std::string_view kEngineTarget = "brook_fen_lib::engine::native";

std::mutex g_ort_mu;
std::string g_ort = "auto";

std::string status_error(transcribe_status st, std::string_view op) {
  return fmt::format("{} failed: {} (status {})", op, transcribe_status_string(st), st);
}

std::string base_version(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::string(v);
  auto dot2 = v.find('.', dot + 1);
  return std::string(v.substr(0, dot2));
}

void engine_log(int level, const char* text, void*) {
  std::string_view t = text ? text : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty()) return;
  switch (level) {
    case TRANSCRIBE_LOG_ERROR: log::error(kEngineTarget, "{}", t); break;
    case TRANSCRIBE_LOG_WARN: log::warn(kEngineTarget, "{}", t); break;
    case TRANSCRIBE_LOG_INFO: log::info(kEngineTarget, "{}", t); break;
    default: log::debug(kEngineTarget, "{}", t); break;
  }
}

struct ModelHolder {
  transcribe_model* model = nullptr;
  std::mutex mu;  // runs and streams of this model
  bool stream_active = false;
  ~ModelHolder() {
    if (model) transcribe_model_free(model);
  }
};

class NativeEngine final : public SpeechEngine {
 public:
  NativeEngine(std::shared_ptr<ModelHolder> m, transcribe_session* s) : model_(std::move(m)), session_(s) {}
  ~NativeEngine() override {
    stream_reset();
    if (session_) transcribe_session_free(session_);
  }

  EngineCapabilities capabilities() const override {
    EngineCapabilities c;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (transcribe_model_get_capabilities(model_->model, &caps) == TRANSCRIBE_OK) {
      for (int32_t i = 0; i < caps.n_languages && caps.languages; ++i) c.languages.emplace_back(caps.languages[i]);
      c.streaming = caps.streaming;
      c.translate = caps.translate;
      c.language_detection = caps.lang_detect;
    }
    c.arch = transcribe_model_arch_string(model_->model);
    c.variant = transcribe_model_variant_string(model_->model);
    c.initial_prompt = transcribe_model_supports(model_->model, 0) != 0;
    c.long_audio = transcribe_model_supports(model_->model, 2) != 0;
    return c;
  }

  std::string backend_name() const override { return transcribe_model_backend(model_->model); }

  Result<EngineOutput> run(std::span<const float> samples, const RunRequest& r) override {
    if (samples.size() >= (1ull << 31)) return fail(fmt::format("{} samples are too many for one run", samples.size()));
    transcribe_run_params p;
    fill(p, r);
    transcribe_whisper_run_ext ext;
    if (r.initial_prompt || r.seed) {
      transcribe_whisper_run_ext_init(&ext);
      if (r.initial_prompt) ext.initial_prompt = r.initial_prompt->c_str();
      if (r.seed) ext.seed = *r.seed;
      p.ext = &ext;
    }
    std::lock_guard g(model_->mu);
    auto st = transcribe_run(session_, samples.data(), static_cast<int32_t>(samples.size()), &p);
    if (st != TRANSCRIBE_OK) return fail(status_error(st, "run"));
    EngineOutput out;
    out.text = transcribe_full_text(session_);
    std::string lang = transcribe_detected_language(session_);
    if (!lang.empty()) out.language = lang;
    for (int32_t i = 0, n = transcribe_n_segments(session_); i < n; ++i) {
      transcribe_segment s;
      transcribe_segment_init(&s);
      if (transcribe_get_segment(session_, i, &s) == TRANSCRIBE_OK) out.segments.push_back({s.text, s.start_ms, s.end_ms});
    }
    for (int32_t i = 0, n = transcribe_n_words(session_); i < n; ++i) {
      transcribe_word w;
      transcribe_word_init(&w);
      if (transcribe_get_word(session_, i, &w) == TRANSCRIBE_OK)
        out.words.push_back({w.text, w.start_ms, w.end_ms, w.segment, w.first_token, w.n_tokens});
    }
    for (int32_t i = 0, n = transcribe_n_tokens(session_); i < n; ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      out.token_probabilities.push_back(transcribe_get_token(session_, i, &t) == TRANSCRIBE_OK ? t.probability : NAN);
    }
    return out;
  }

  Result<void> stream_begin(const RunRequest& r) override {
    std::lock_guard g(model_->mu);
    if (model_->stream_active) return fail("a stream is already active on this model");
    stream_lang_ = r;
    transcribe_run_params p;
    fill(p, stream_lang_);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    auto st = transcribe_stream_begin(session_, &p, &sp);
    if (st != TRANSCRIBE_OK) return fail(status_error(st, "stream begin"));
    model_->stream_active = true;
    own_stream_ = true;
    return {};
  }
  Result<StreamUpdate> stream_feed(std::span<const float> samples) override {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    std::lock_guard g(model_->mu);
    auto st = transcribe_stream_feed(session_, samples.data(), static_cast<int32_t>(samples.size()), &u);
    if (st != TRANSCRIBE_OK) return fail(status_error(st, "stream feed"));
    return StreamUpdate{u.committed_changed != 0, u.tentative_changed != 0, u.revision, u.audio_ms,
                        u.committed_audio_ms, u.pending_audio_ms};
  }
  Result<void> stream_finalize() override {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    std::lock_guard g(model_->mu);
    auto st = transcribe_stream_finalize(session_, &u);
    if (st != TRANSCRIBE_OK) return fail(status_error(st, "stream finalize"));
    return {};
  }
  void stream_reset() override {
    std::lock_guard g(model_->mu);
    if (!own_stream_) return;
    transcribe_stream_reset(session_);
    model_->stream_active = false;
    own_stream_ = false;
  }
  StreamText stream_text() const override {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    if (transcribe_stream_get_text(session_, &t) != TRANSCRIBE_OK) return {};
    return {std::string(t.committed, t.committed_len), std::string(t.tentative, t.tentative_len)};
  }
  std::optional<std::string> detected_language() const override {
    std::string l = transcribe_detected_language(session_);
    if (l.empty()) return std::nullopt;
    return l;
  }

 private:
  static void fill(transcribe_run_params& p, const RunRequest& r) {
    transcribe_run_params_init(&p);
    p.task = r.task == NativeTask::Translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
    if (r.segment_timestamps) p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.language = r.language ? r.language->c_str() : nullptr;
    p.target_language = r.target_language ? r.target_language->c_str() : nullptr;
  }

  std::shared_ptr<ModelHolder> model_;
  transcribe_session* session_ = nullptr;
  RunRequest stream_lang_;
  bool own_stream_ = false;
};

Result<LoadedEngine> load_native(const EngineLoadRequest& req) {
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
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = request;
  if (device) lp.device = device->handle;
  auto holder = std::make_shared<ModelHolder>();
  auto path = req.path.string();
  if (auto st = transcribe_model_load_file(path.c_str(), &lp, &holder->model); st != TRANSCRIBE_OK || !holder->model) {
    holder->model = nullptr;
    return wrap(status_error(st, "load " + path));
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* session = nullptr;
  if (auto st = transcribe_session_init(holder->model, &sp, &session); st != TRANSCRIBE_OK || !session)
    return fail(fmt::format("Failed to create session for whisper model {}: {}", id, status_error(st, "session init")));
  auto engine = std::make_unique<NativeEngine>(holder, session);
  auto caps = engine->capabilities();
  std::string bound = "unknown";
  if (auto dev = transcribe_model_device(holder->model)) {
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(dev, &info) == TRANSCRIBE_OK)
      bound = info.description && *info.description ? info.description : info.name;
  }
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
    std::string loaded = transcribe_version();
    if (base_version(loaded) == base_version(TRANSCRIBE_VERSION_STRING)) return std::nullopt;
    return fmt::format("loaded transcribe library is {}, but these bindings were generated for {} (base versions must "
                       "match pre-1.0)",
                       loaded, TRANSCRIBE_VERSION_STRING);
  }();
  return result;
}

std::vector<ComputeDevice> list_devices() {
  std::vector<ComputeDevice> out;
  for (int32_t i = 0, n = transcribe_device_count(); i < n; ++i) {
    auto dev = transcribe_device_get(i);
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (!dev || transcribe_device_get_info(dev, &info) != TRANSCRIBE_OK) continue;
    ComputeDevice d;
    d.name = info.name ? info.name : "";
    d.description = info.description ? info.description : "";
    d.backend = info.backend ? info.backend : "";
    if (info.device_id) d.device_id = info.device_id;
    d.index = static_cast<std::uint32_t>(i);
    d.memory_total = info.memory_total;
    d.memory_free = info.memory_free;
    d.type = info.type >= 0 && info.type <= 3 ? static_cast<std::uint32_t>(info.type) : 4;
    d.handle = dev;
    out.push_back(std::move(d));
  }
  return out;
}

std::string device_identity(const ComputeDevice& d) {
  nlohmann::json j = d.device_id ? nlohmann::json::array({d.backend, "id", *d.device_id})
                                 : nlohmann::json::array({d.backend, "name", d.name});
  return j.dump();
}

void init_transcribe_native_backends() {
  transcribe_log_set(engine_log, nullptr);
  if (auto st = transcribe_init_backends_default(); st != TRANSCRIBE_OK)
    log::warn("brook_fen_lib::managers::transcription", "Failed to initialize transcribe-native backends: {}",
              status_error(st, "init_backends_default"));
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
  std::lock_guard g(g_ort_mu);
  g_ort = std::move(value);
}
std::string ort_accelerator() {
  std::lock_guard g(g_ort_mu);
  return g_ort;
}

EngineFactory native_engine_factory(std::shared_ptr<ModelRegistry>) {
  return [](const EngineLoadRequest& req) -> Result<LoadedEngine> {
    if (req.info.engine_type == models::EngineType::TranscribeNative) return load_native(req);
    return fail(load_failure_message(req.info.engine_type, req.model_id, "the ONNX engines are not available in this build"));
  };
}

}  // namespace bf::transcription
