#include "engine/native/binding/binding.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace bf::engine {
namespace {

constexpr const char* kLogTarget = "transcribe_native::logging";

const char* prefix(ErrorKind k) {
  switch (k) {
    case ErrorKind::InvalidArgument: return "invalid argument: ";
    case ErrorKind::NotImplemented: return "not implemented by this model: ";
    case ErrorKind::ModelNotFound: return "model file not found: ";
    case ErrorKind::ModelLoad: return "model load failed: ";
    case ErrorKind::OutOfMemory: return "out of memory: ";
    case ErrorKind::Backend: return "backend error: ";
    case ErrorKind::Unsupported: return "unsupported request: ";
    case ErrorKind::AbiMismatch: return "ABI struct-size mismatch: ";
    case ErrorKind::InputTooLong: return "input too long: ";
    case ErrorKind::Aborted: return "operation aborted: ";
    case ErrorKind::Truncated: return "output truncated before end-of-stream: ";
    case ErrorKind::VersionMismatch: return "native library version mismatch: ";
    case ErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
    case ErrorKind::Busy: return "model busy: ";
    case ErrorKind::Other: return "";
  }
  return "";
}

ErrorKind kind_of(transcribe_status s) {
  switch (s) {
    case 1:
    case 9: return ErrorKind::InvalidArgument;
    case 2: return ErrorKind::NotImplemented;
    case 3: return ErrorKind::ModelNotFound;
    case 4:
    case 5:
    case 6: return ErrorKind::ModelLoad;
    case 7: return ErrorKind::OutOfMemory;
    case 8: return ErrorKind::Backend;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16: return ErrorKind::Unsupported;
    case 13: return ErrorKind::Aborted;
    case 14: return ErrorKind::AbiMismatch;
    case 17: return ErrorKind::InputTooLong;
    case 18: return ErrorKind::Truncated;
    default: return ErrorKind::Other;
  }
}

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message), std::nullopt});
}

// Checks a string argument for an interior NUL, as the C interface would cut it there.
std::optional<Error> nul_check(const std::string& s) {
  const size_t at = s.find('\0');
  if (at == std::string::npos) return std::nullopt;
  return Error{ErrorKind::InteriorNul, fmt::format("nul byte found in provided data at position: {}", at), std::nullopt};
}

DeviceInfo to_device(transcribe_device d, const transcribe_device_info& info, std::optional<int32_t> index) {
  DeviceInfo out;
  out.name = lossy_string(info.name);
  out.description = lossy_string(info.description);
  out.backend = lossy_string(info.backend);
  if (info.device_id && *info.device_id) out.device_id = lossy_string(info.device_id);
  out.memory_total = info.memory_total;
  out.memory_free = info.memory_free;
  out.type = (info.type >= 0 && info.type <= 3) ? info.type : 4;
  out.handle = d;
  out.index = index;
  return out;
}

}  // namespace

Error Error::from_status(transcribe_status status, std::string_view context) {
  const char* text = transcribe_status_string(status);
  const std::string t = text ? text : fmt::format("status {}", status);
  Error e;
  e.kind = kind_of(status);
  e.message = context.empty() ? fmt::format("{} (status {})", t, status)
                              : fmt::format("{}: {} (status {})", context, t, status);
  return e;
}

std::string Error::display() const { return prefix(kind) + message; }

std::string lossy_string(const char* text) { return text ? lossy_utf8(text) : std::string(); }

Expected<std::unique_ptr<RunParams>> build_run_params(const RunOptions& o) {
  auto p = std::make_unique<RunParams>();
  transcribe_run_params_init(&p->params);
  p->params.task = static_cast<int32_t>(o.task);
  p->params.timestamps = static_cast<int32_t>(o.timestamps);
  p->params.pnc = static_cast<int32_t>(o.pnc);
  p->params.itn = static_cast<int32_t>(o.itn);
  p->params.diarize = static_cast<int32_t>(o.diarize);
  p->params.keep_special_tokens = o.keep_special_tokens ? 1 : 0;
  p->params.arch_param = o.arch_param;
  if (o.language) {
    if (auto e = nul_check(*o.language)) return std::unexpected(*e);
    p->language = *o.language;
    p->params.language = p->language.c_str();
  }
  if (o.target_language) {
    if (auto e = nul_check(*o.target_language)) return std::unexpected(*e);
    p->target_language = *o.target_language;
    p->params.target_language = p->target_language.c_str();
  }
  if (const auto* sf = std::get_if<SortformerExt>(&o.ext)) {
    transcribe_sortformer_stream_ext_init(&p->sortformer);
    if (sf->mode >= 0 && sf->mode <= 3) p->sortformer.mode = sf->mode;
    p->params.ext = &p->sortformer;
  } else if (const auto* w = std::get_if<WhisperExt>(&o.ext)) {
    transcribe_whisper_run_ext_init(&p->whisper);
    if (w->initial_prompt) {
      if (auto e = nul_check(*w->initial_prompt)) return std::unexpected(*e);
      p->prompt = *w->initial_prompt;
      p->whisper.initial_prompt = p->prompt.c_str();
    }
    if (w->condition_on_prev_tokens) p->whisper.condition_on_prev_tokens = *w->condition_on_prev_tokens ? 1 : 0;
    if (w->max_prompt_tokens) p->whisper.max_prompt_tokens = *w->max_prompt_tokens;
    if (w->temperature) p->whisper.temperature = *w->temperature;
    if (w->temperature_inc) p->whisper.temperature_inc = *w->temperature_inc;
    if (w->compression_ratio_threshold) p->whisper.compression_ratio_threshold = *w->compression_ratio_threshold;
    if (w->logprob_threshold) p->whisper.logprob_threshold = *w->logprob_threshold;
    if (w->no_speech_threshold) p->whisper.no_speech_threshold = *w->no_speech_threshold;
    if (w->seed) p->whisper.seed = *w->seed;
    if (w->max_initial_timestamp) p->whisper.max_initial_timestamp = *w->max_initial_timestamp;
    p->params.ext = &p->whisper;
  }
  return p;
}

TranscribeResult collect_result(const transcribe_session* s) {
  TranscribeResult r;
  const int32_t n_seg = transcribe_n_segments(s), n_spk = transcribe_n_speaker_segments(s);
  const int32_t n_words = transcribe_n_words(s), n_tok = transcribe_n_tokens(s);
  r.text = lossy_string(transcribe_full_text(s));
  r.raw_text = lossy_string(transcribe_raw_text(s));
  const char* lang = transcribe_detected_language(s);
  if (lang && *lang) r.language = lossy_string(lang);
  r.timestamp_kind = transcribe_returned_timestamp_kind(s);
  for (int32_t i = 0; i < n_seg; ++i) {
    transcribe_segment g;
    transcribe_segment_init(&g);
    if (transcribe_get_segment(s, i, &g) != TRANSCRIBE_OK) continue;
    r.segments.push_back({lossy_string(g.text), g.start_ms, g.end_ms, g.first_word, g.n_words, g.first_token,
                          g.n_tokens, g.speaker});
  }
  for (int32_t i = 0; i < n_spk; ++i) {
    transcribe_speaker_segment g;
    transcribe_speaker_segment_init(&g);
    if (transcribe_get_speaker_segment(s, i, &g) != TRANSCRIBE_OK) continue;
    r.speaker_segments.push_back({g.start_ms, g.end_ms, g.speaker, g.score});
  }
  for (int32_t i = 0; i < n_words; ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    if (transcribe_get_word(s, i, &w) != TRANSCRIBE_OK) continue;
    r.words.push_back({lossy_string(w.text), w.start_ms, w.end_ms, w.segment, w.first_token, w.n_tokens});
  }
  for (int32_t i = 0; i < n_tok; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    if (transcribe_get_token(s, i, &t) != TRANSCRIBE_OK) continue;
    r.tokens.push_back({t.id, lossy_string(t.text), t.probability, t.start_ms, t.end_ms, t.segment, t.word});
  }
  transcribe_timings tm;
  transcribe_timings_init(&tm);
  if (transcribe_get_timings(s, &tm) == TRANSCRIBE_OK)
    r.timings = {tm.load_ms, tm.frontend_ms, tm.encode_ms, tm.decode_ms};
  return r;
}

namespace logging {

void native_log_callback(int level, const char* text, void*) {
  if (!text) return;
  std::string line = lossy_string(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  bf::log::Level lv;
  switch (level) {
    case 1: lv = bf::log::Level::info; break;
    case 2: lv = bf::log::Level::warn; break;
    case 3: lv = bf::log::Level::error; break;
    case 4: lv = bf::log::Level::debug; break;
    case 5: lv = bf::log::Level::info; break;
    default: return;
  }
  bf::log::log(lv, kLogTarget, "{}", line);
}

}  // namespace logging

namespace version {

std::string base_version(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && (v[n] == '.' || (v[n] >= '0' && v[n] <= '9'))) ++n;
  while (n > 0 && v[n - 1] == '.') --n;
  return std::string(v.substr(0, n));
}

std::optional<Error> check(std::string_view library_version) {
  if (base_version(library_version) == base_version(kBindingVersion)) return std::nullopt;
  return Error{ErrorKind::VersionMismatch,
               fmt::format("loaded transcribe library is {}, but these bindings were generated for {} (base versions "
                           "must match pre-1.0)",
                           library_version, kBindingVersion),
               std::nullopt};
}

}  // namespace version

Expected<void> init_backends() {
  transcribe_log_set(&logging::native_log_callback, nullptr);
  const transcribe_status st = transcribe_init_backends_default();
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "init_backends_default"));
  return {};
}

std::vector<DeviceInfo> list_devices() {
  std::vector<DeviceInfo> out;
  const int32_t n = transcribe_device_count();
  for (int32_t i = 0; i < n; ++i) {
    transcribe_device d = transcribe_device_get(i);
    if (!d) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(d, &info) != TRANSCRIBE_OK) continue;
    out.push_back(to_device(d, info, i));
  }
  return out;
}

std::string format_device_listing(const std::vector<DeviceInfo>& devices) {
  if (devices.empty()) return "No transcribe-native compute devices registered.\n";
  std::string out = "transcribe-native compute devices:\n";
  for (const auto& d : devices) {
    out += fmt::format("  index={} kind={} name={} vram={}MB\n", d.index ? std::to_string(*d.index) : "-", d.backend,
                       d.description.empty() ? d.name : d.description, d.memory_total >> 20);
  }
  return out;
}

// ---- Model ----

Expected<std::shared_ptr<Model>> Model::load(const std::string& path, int32_t backend_request,
                                             transcribe_device device) {
  static const std::optional<Error> version_error = version::check(transcribe_version());
  if (version_error) return std::unexpected(*version_error);
  if (auto e = nul_check(path)) return std::unexpected(*e);
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend_request;
  params.device = device;
  transcribe_model* handle = nullptr;
  const transcribe_status st = transcribe_model_load_file(path.c_str(), &params, &handle);
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "load " + path));
  return std::shared_ptr<Model>(new Model(handle));
}

Model::~Model() { transcribe_model_free(handle_); }

Expected<Session> Model::new_session(int32_t n_threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  transcribe_session* s = nullptr;
  const transcribe_status st = transcribe_session_init(handle_, &params, &s);
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "session init"));
  // The session keeps this model alive.
  return Session(shared_from_this(), s);
}

Capabilities Model::capabilities() const {
  transcribe_capabilities c;
  transcribe_capabilities_init(&c);
  transcribe_model_get_capabilities(handle_, &c);
  Capabilities out;
  for (int32_t i = 0; c.languages && i < c.n_languages; ++i) out.languages.push_back(lossy_string(c.languages[i]));
  for (int32_t i = 0; c.translation_targets && i < c.n_translation_targets; ++i)
    out.translation_targets.push_back(lossy_string(c.translation_targets[i]));
  out.sample_rate = c.sample_rate;
  out.lang_detect = c.lang_detect != 0;
  out.translate = c.translate != 0;
  out.streaming = c.streaming != 0;
  out.realtime = c.realtime != 0;
  out.max_audio_ms = c.max_audio_ms;
  out.timestamp_granularity = (c.timestamp_granularity >= 0 && c.timestamp_granularity <= 4) ? c.timestamp_granularity : 0;
  return out;
}

Expected<DeviceInfo> Model::device_info() const {
  transcribe_device d = transcribe_model_device(handle_);
  if (!d) return fail(ErrorKind::Backend, "model has no resolved device");
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  const transcribe_status st = transcribe_device_get_info(d, &info);
  if (st != TRANSCRIBE_OK) return std::unexpected(Error::from_status(st, "device_get_info"));
  return to_device(d, info, std::nullopt);
}

}  // namespace bf::engine
