// Version, statuses, record initialisers, extension checks, model and session handles.
#include <cmath>
#include <cstring>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/core/records.hpp"

using transcribe::zero_init;

static_assert(sizeof(transcribe_model_load_params) == 24);
static_assert(sizeof(transcribe_session_params) == 24);
static_assert(sizeof(transcribe_run_params) == 72 && offsetof(transcribe_run_params, arch_param) == 64);
static_assert(offsetof(transcribe_run_params, language) == 32 && offsetof(transcribe_run_params, ext) == 56);
static_assert(sizeof(transcribe_capabilities) == 56 && offsetof(transcribe_capabilities, max_audio_ms) == 32);
static_assert(offsetof(transcribe_capabilities, realtime) == 31);
static_assert(offsetof(transcribe_capabilities, translation_targets) == 48);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(sizeof(transcribe_device_info) == 64 && offsetof(transcribe_device_info, type) == 56);
static_assert(sizeof(transcribe_segment) == 56 && offsetof(transcribe_segment, speaker) == 48);
static_assert(sizeof(transcribe_word) == 48 && offsetof(transcribe_word, text) == 40);
static_assert(sizeof(transcribe_token) == 48 && offsetof(transcribe_token, start_ms) == 16);
static_assert(sizeof(transcribe_speaker_segment) == 32);
static_assert(sizeof(transcribe_stream_params) == 24 && offsetof(transcribe_stream_params, agreement) == 20);
static_assert(sizeof(transcribe_stream_update) == 48 && offsetof(transcribe_stream_update, committed_changed) == 40);
static_assert(sizeof(transcribe_stream_text) == 64);
static_assert(sizeof(transcribe_whisper_run_ext) == 80 && offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);

extern "C" {

const char* transcribe_version(void) { return TRANSCRIBE_VERSION_STRING; }

const char* transcribe_status_string(transcribe_status status) {
  static const char* const kTexts[] = {
      "ok",
      "invalid argument",
      "not implemented",
      "file not found",
      "gguf load error",
      "unsupported architecture",
      "unsupported variant",
      "out of memory",
      "backend error",
      "sample rate mismatch",
      "unsupported language",
      "unsupported task",
      "unsupported timestamp granularity",
      "aborted by callback",
      "caller-owned struct missing or has bad struct_size",
      "model does not support runtime PNC control (reserved; not currently returned)",
      "model does not support runtime ITN control (reserved; not currently returned)",
      "input audio too long for model context",
      "output truncated: decode hit the context/generation cap before end-of-stream",
  };
  if (status < 0 || status >= static_cast<transcribe_status>(sizeof kTexts / sizeof kTexts[0]))
    return "unknown status";
  return kTexts[status];
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
  if (p) zero_init(p);
}
void transcribe_session_params_init(transcribe_session_params* p) {
  if (p) zero_init(p);
}
void transcribe_run_params_init(transcribe_run_params* p) {
  if (!p) return;
  zero_init(p);
  p->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  p->arch_param = -1;
}
void transcribe_stream_params_init(transcribe_stream_params* p) {
  if (p) zero_init(p);
}
void transcribe_capabilities_init(transcribe_capabilities* p) {
  if (p) zero_init(p);
}
void transcribe_timings_init(transcribe_timings* p) {
  if (p) zero_init(p);
}
void transcribe_stream_update_init(transcribe_stream_update* p) {
  if (p) zero_init(p);
}
void transcribe_stream_text_init(transcribe_stream_text* p) {
  if (p) zero_init(p);
}
void transcribe_segment_init(transcribe_segment* p) {
  if (p) zero_init(p);
}
void transcribe_device_info_init(transcribe_device_info* p) {
  if (p) zero_init(p);
}
void transcribe_word_init(transcribe_word* p) {
  if (p) zero_init(p);
}
void transcribe_token_init(transcribe_token* p) {
  if (p) zero_init(p);
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
  if (p) zero_init(p);
}

transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* p) {
  if (!p) return p;
  zero_init(p);
  p->tag = TRANSCRIBE_EXT_WHRN;
  p->max_prompt_tokens = 223;
  p->temperature_inc = 0.2f;
  p->compression_ratio_threshold = 2.4f;
  p->logprob_threshold = -1.0f;
  p->no_speech_threshold = 0.6f;
  p->max_initial_timestamp = 1.0f;
  return p;
}

void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* p) {
  if (p) zero_init(p);
}

void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* p) {
  if (!p) return;
  zero_init(p);
  p->tag = TRANSCRIBE_EXT_SFST;
}

transcribe_status transcribe_ext_check(const void* ext, uint32_t tag, uint64_t min_size) {
  if (!ext) return TRANSCRIBE_OK;
  const auto* h = static_cast<const transcribe_ext_header*>(ext);
  if (h->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (h->tag != tag) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (h->struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return TRANSCRIBE_OK;
}

// ---- models ----

void transcribe_model_free(transcribe_model* model) {
  if (!model) return;
  try {
    delete model;
  } catch (...) {
    transcribe::log_printf(TRANSCRIBE_LOG_WARN, "transcribe_model_free: caught unknown backend exception during teardown");
  }
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (!model || !caps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (caps->struct_size < TRANSCRIBE_END_OF(transcribe_capabilities, streaming)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  transcribe::copy_out(caps, model->caps);
  return TRANSCRIBE_OK;
}

int transcribe_model_supports(const transcribe_model* model, uint32_t bit) {
  if (!model || bit >= 64) return 0;
  return (model->features >> bit) & 1u ? 1 : 0;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  if (!model || !model->ops || !model->ops->name) return "";
  return model->ops->name;
}

const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model ? model->variant.c_str() : "";
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model ? model->backend_name.c_str() : "";
}

transcribe_device transcribe_model_device(const transcribe_model* model) {
  return transcribe::contain_value<transcribe_device>("transcribe_model_device", nullptr, [&]() -> transcribe_device {
    if (!model || !model->primary_backend) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    if (!dev || !transcribe::device_registered(dev)) return nullptr;
    return dev;
  });
}

// ---- sessions ----

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  if (params) {
    if (params->struct_size < TRANSCRIBE_END_OF(transcribe_session_params, kv_precision)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    p = transcribe::read_in(params, p);
    if (params->struct_size < TRANSCRIBE_END_OF(transcribe_session_params, n_ctx)) p.n_ctx = 0;
    p.struct_size = sizeof p;
  }
  if (p.n_threads < 0 || static_cast<uint32_t>(p.kv_precision) > 2 || p.n_ctx < 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!model->ops || !model->ops->session_init) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  transcribe_status st = transcribe::contain("transcribe_session_init",
                                             [&] { return model->ops->session_init(model, &p, out); });
  if (st != TRANSCRIBE_OK && *out) {
    transcribe_session_free(*out);
    *out = nullptr;
  }
  return st;
}

void transcribe_session_free(transcribe_session* session) {
  if (!session) return;
  transcribe_model* model = session->owns_model ? session->model : nullptr;
  try {
    delete session;
  } catch (...) {
    transcribe::log_printf(TRANSCRIBE_LOG_WARN, "transcribe_session_free: caught unknown backend exception during teardown");
  }
  transcribe_model_free(model);
}

transcribe_status transcribe_session_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback,
                                                        void* user) {
  if (!session) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->abort_callback = callback;
  session->abort_user = callback ? user : nullptr;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* t) {
  if (!session || !t) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (t->struct_size < TRANSCRIBE_END_OF(transcribe_timings, decode_ms)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  transcribe_timings full;
  transcribe_timings_init(&full);
  full.load_ms = session->model ? static_cast<float>(session->model->load_us) / 1000.0f : 0.0f;
  full.frontend_ms = static_cast<float>(session->frontend_us) / 1000.0f;
  full.encode_ms = static_cast<float>(session->encode_us) / 1000.0f;
  full.decode_ms = static_cast<float>(session->decode_us) / 1000.0f;
  transcribe::copy_out(t, full);
  return TRANSCRIBE_OK;
}

}  // extern "C"
