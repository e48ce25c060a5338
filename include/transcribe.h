/* The native speech engine's C interface.
 *
 * Plain functions, two opaque handles and caller-owned records. Every record begins with its
 * own size (`struct_size`, the bytes the caller owns): `_init` sets it to the full size, the
 * engine reads a field only when it lies inside `struct_size` and fills output records with
 * min(struct_size, full size) bytes, so callers built against older, shorter records keep
 * working. Strings returned by the engine are owned by the model or session they come from and
 * are never null. No exception crosses this interface: every fallible call returns a
 * transcribe_status. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

#define TRANSCRIBE_VERSION_STRING "0.2.0"

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* One compute device of the tensor library's registry; valid for the life of the process and
 * compared by identity. */
typedef void* transcribe_device;

/* ---- statuses ---- */
typedef int32_t transcribe_status;
enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_CONTROL = 15, /* reserved */
  TRANSCRIBE_ERR_ITN_CONTROL = 16, /* reserved */
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* ---- small enumerations (32-bit on the wire) ---- */
typedef int32_t transcribe_backend_request;
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
};

typedef int32_t transcribe_task;
enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1 };

typedef int32_t transcribe_timestamp_kind;
enum {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_DEFAULT = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

typedef int32_t transcribe_control;
enum { TRANSCRIBE_CONTROL_DEFAULT = 0, TRANSCRIBE_CONTROL_OFF = 1, TRANSCRIBE_CONTROL_ON = 2 };

typedef int32_t transcribe_kv_precision;
enum { TRANSCRIBE_KV_AUTO = 0, TRANSCRIBE_KV_F32 = 1, TRANSCRIBE_KV_F16 = 2 };

typedef int32_t transcribe_commit_mode;
enum { TRANSCRIBE_COMMIT_AUTO = 0, TRANSCRIBE_COMMIT_AT_FINALIZE = 1, TRANSCRIBE_COMMIT_FAMILY = 2 };

typedef int32_t transcribe_device_type;
enum {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3
};

/* Feature bits tested with transcribe_model_supports. */
#define TRANSCRIBE_FEATURE_PNC 4
#define TRANSCRIBE_FEATURE_ITN 5
#define TRANSCRIBE_FEATURE_DIARIZATION 6

/* Log levels of the callback. */
enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};
typedef void (*transcribe_log_callback)(int level, const char* text, void* user);
/* Asked with its user pointer before a run starts and between decoding steps; true stops the
 * run with TRANSCRIBE_ERR_ABORTED, keeping what was decoded so far. */
typedef bool (*transcribe_abort_callback)(void* user);

/* ---- caller-owned records ---- */

typedef struct transcribe_model_load_params { /* full 24, minimum 24 */
  uint64_t struct_size;
  transcribe_backend_request backend;
  transcribe_device device; /* null: automatic choice */
} transcribe_model_load_params;

typedef struct transcribe_session_params { /* full 24, minimum 16 */
  uint64_t struct_size;
  int32_t n_threads;                    /* 0: automatic */
  transcribe_kv_precision kv_precision; /* 0..2 */
  int32_t n_ctx;                        /* 0: model default; read when struct_size >= 20 */
} transcribe_session_params;

typedef struct transcribe_run_params { /* full 72, minimum 68 */
  uint64_t struct_size;
  transcribe_task task;
  transcribe_timestamp_kind timestamps;
  transcribe_control pnc;
  transcribe_control itn;
  transcribe_control diarize;
  const char* language;        /* null: model default or detection */
  const char* target_language; /* translation target, or null */
  uint8_t keep_special_tokens;
  const void* ext;             /* run extension record, or null */
  int32_t arch_param;          /* -1 when unset */
} transcribe_run_params;

typedef struct transcribe_capabilities { /* full 56, minimum 31 */
  uint64_t struct_size;
  uint32_t sample_rate;
  int32_t n_languages;
  const char* const* languages; /* null when empty */
  transcribe_timestamp_kind timestamp_granularity;
  uint8_t lang_detect;
  uint8_t translate;
  uint8_t streaming;
  uint8_t realtime; /* 1: the model itself decodes as the audio arrives, a fixed delay behind it */
  uint64_t max_audio_ms; /* 0: unbounded or unknown */
  int32_t n_translation_targets;
  const char* const* translation_targets; /* null when empty */
} transcribe_capabilities;

typedef struct transcribe_timings { /* full 24, minimum 24; milliseconds */
  uint64_t struct_size;
  float load_ms;
  float frontend_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

typedef struct transcribe_device_info { /* full 64, minimum 32 */
  uint64_t struct_size;
  const char* name;
  const char* description;
  const char* backend;   /* backend kind name: "cpu", "metal", ... */
  const char* device_id; /* may be null */
  uint64_t memory_total;
  uint64_t memory_free;
  transcribe_device_type type;
} transcribe_device_info;

typedef struct transcribe_segment { /* full 56, minimum 48 */
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
  int32_t speaker; /* filled when struct_size >= 52; 0 = none */
} transcribe_segment;

typedef struct transcribe_word { /* full 48, minimum 48 */
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t segment;
  int32_t first_token;
  int32_t n_tokens;
  int32_t reserved;
  const char* text;
} transcribe_word;

typedef struct transcribe_token { /* full 48, minimum 48 */
  uint64_t struct_size;
  int32_t id;
  float probability;
  int64_t start_ms;
  int64_t end_ms;
  int32_t segment;
  int32_t word;
  const char* text;
} transcribe_token;

typedef struct transcribe_speaker_segment { /* full 32, minimum 32 */
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t speaker;
  float score; /* NaN when the producer has none */
} transcribe_speaker_segment;

typedef struct transcribe_stream_params { /* full 24, minimum 16 */
  uint64_t struct_size;
  const void* ext;                    /* stream extension record, or null */
  transcribe_commit_mode commit_mode; /* read when struct_size >= 20 */
  int32_t agreement;                  /* 0 means 3, at most 32; read when struct_size >= 24 */
} transcribe_stream_params;

typedef struct transcribe_stream_update { /* full 48, minimum 40 */
  uint64_t struct_size;
  uint8_t changed;
  uint8_t final;
  int32_t revision;
  int64_t audio_ms;
  int64_t committed_audio_ms;
  int64_t pending_audio_ms;
  uint8_t committed_changed; /* written when struct_size >= 41 */
  uint8_t tentative_changed; /* written when struct_size >= 42 */
} transcribe_stream_update;

typedef struct transcribe_stream_text { /* full 64, minimum 64 */
  uint64_t struct_size;
  const char* committed;
  uint64_t committed_len;
  const char* tentative;
  uint64_t tentative_len;
  const char* full;
  uint64_t full_len;
  uint64_t committed_bytes;
} transcribe_stream_text;

/* ---- extension records: struct_size, then a FourCC tag in memory order ---- */

typedef struct transcribe_ext_header {
  uint64_t struct_size;
  uint32_t tag;
} transcribe_ext_header;

#define TRANSCRIBE_FOURCC(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))
#define TRANSCRIBE_EXT_WHRN TRANSCRIBE_FOURCC('W', 'H', 'R', 'N')
#define TRANSCRIBE_EXT_SFST TRANSCRIBE_FOURCC('S', 'F', 'S', 'T')
#define TRANSCRIBE_EXT_PKST TRANSCRIBE_FOURCC('P', 'K', 'S', 'T')
#define TRANSCRIBE_EXT_PKBS TRANSCRIBE_FOURCC('P', 'K', 'B', 'S')
#define TRANSCRIBE_EXT_VRST TRANSCRIBE_FOURCC('V', 'R', 'S', 'T')
#define TRANSCRIBE_EXT_MSST TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')

typedef int32_t transcribe_whisper_prompt_condition;
enum { TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1 };

typedef struct transcribe_whisper_run_ext { /* full 80, tag "WHRN" */
  uint64_t struct_size;
  uint32_t tag;
  const char* initial_prompt;
  const int32_t* prompt_tokens;
  uint64_t n_prompt_tokens;
  transcribe_whisper_prompt_condition prompt_condition;
  uint8_t condition_on_prev_tokens;
  int32_t max_prompt_tokens;
  float temperature;
  float temperature_inc;
  float compression_ratio_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  uint32_t seed;
  float max_initial_timestamp;
} transcribe_whisper_run_ext;

typedef struct transcribe_whisper_chunk_trace { /* full 48 */
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  float temperature;
  float compression_ratio;
  float avg_logprob;
  float no_speech_prob;
  uint8_t skipped;
  int32_t temperature_index;
} transcribe_whisper_chunk_trace;

typedef struct transcribe_sortformer_stream_ext { /* full 24, tag "SFST" */
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved;
  int32_t mode; /* 0..3 */
} transcribe_sortformer_stream_ext;

/* ---- version, statuses, logging ---- */
TRANSCRIBE_API const char* transcribe_version(void);
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);
/* A null callback silences the engine (nothing goes to standard error either). */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user);

/* ---- record initialisers (null is ignored) ---- */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p);
TRANSCRIBE_API transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* p);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* p);
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* p);

/* 0 for a null record; 14 when struct_size < 16 or below min_size; 1 when the tag differs. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void* ext, uint32_t tag, uint64_t min_size);

/* ---- backends and devices ---- */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
TRANSCRIBE_API int32_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device transcribe_device_get(int32_t index);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* info);

/* ---- models ---- */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                           const transcribe_model_load_params* params,
                                                           transcribe_model** out_model);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                  transcribe_capabilities* caps);
TRANSCRIBE_API int transcribe_model_supports(const transcribe_model* model, uint32_t feature_bit);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_API transcribe_device transcribe_model_device(const transcribe_model* model);

/* ---- sessions ---- */
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                        const transcribe_session_params* params,
                                                        transcribe_session** out_session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
/* Installs the session's abort hook (a null callback removes it); it stays until replaced.
 * 1 for a null session. */
TRANSCRIBE_API transcribe_status transcribe_session_set_abort_callback(transcribe_session* session,
                                                                      transcribe_abort_callback callback, void* user);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                       transcribe_timings* timings);

/* ---- runs and results (result strings live until the next run, stream call or reset) ---- */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm,
                                               int32_t n_samples, const transcribe_run_params* params);
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API transcribe_timestamp_kind transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index,
                                                       transcribe_segment* out);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index,
                                                    transcribe_word* out);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index,
                                                     transcribe_token* out);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* session,
                                                               int32_t index,
                                                               transcribe_speaker_segment* out);

/* ---- streams ---- */
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                        const transcribe_run_params* run_params,
                                                        const transcribe_stream_params* stream_params);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm,
                                                       int32_t n_samples, transcribe_stream_update* update);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                           transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session* session,
                                                           transcribe_stream_text* text);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
