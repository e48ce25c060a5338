// The engine's object model behind the C interface: the per-architecture operations table,
// the loader record handed to a family, the model and session base classes every family
// derives from, and the session's result set and stream fields.
//
// A family plugs in by filling one constant transcribe_arch_ops table and registering it
// (register_arch, arch.hpp); the C entry points validate arguments and records, then call
// the family's slots. The core takes no locks around these objects: one thread per session.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/records/records.hpp"
#include "transcribe.h"

struct gguf_context;
struct ggml_backend;

namespace transcribe {

class Tokenizer;

// What transcribe_model_load_file hands to a family's load slot; owned by the core for the
// duration of the call (the GGUF context is freed when load returns).
struct ModelFileInfo {
  std::string path;
  std::string architecture;
  std::string variant;  // empty when the file has no stt.variant
  std::map<std::string, std::string> metadata;  // every string-valued key
  gguf_context* gguf = nullptr;                 // key/value and tensor metadata, no data
};

// The result of a session's last run or stream. Getters answer "nothing" while present is 0.
struct ResultSet {
  std::vector<Token> tokens;
  std::vector<Word> words;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::string full_text;
  std::string raw_text;
  std::string language;
  transcribe_timestamp_kind timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  uint8_t present = 0;
};

// One utterance of a batched run.
struct BatchResult {
  ResultSet result;
  transcribe_status status = TRANSCRIBE_OK;
  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

enum StreamState : int32_t { kStreamIdle = 0, kStreamStreaming = 1, kStreamFinished = 2, kStreamFailed = 3 };

struct StreamFields {
  int32_t state = kStreamIdle;  // not touched by reset_result_set
  int32_t revision = 0;
  // Set by families that decide their own commits ("parakeet", "moonshine_streaming").
  int32_t final_segments = 0;
  int32_t final_words = 0;
  int32_t final_tokens = 0;
  transcribe_status failure_status = TRANSCRIBE_OK;
  int64_t audio_fed_us = 0;
  int64_t audio_committed_us = 0;
  int32_t commit_mode = 0;
  int32_t agreement = 0;
  std::string language;
  std::string target_language;
  std::string committed;
  std::string tentative;
  uint64_t committed_len = 0;
  std::deque<std::string> history;
};

// How much audio a language-model decoder's context holds: its positions, the tokens a prompt
// and the answer keep for themselves, how long one audio token lasts and what a position costs
// in the key/value cache. Families that decode with such a context fill it at load.
struct ContextBudget {
  bool present = false;
  int32_t context_tokens = 0;
  int32_t prompt_allowance = 0;
  int32_t output_reserve = 0;
  double ms_per_audio_token = 0;
  int64_t kv_elements_per_position = 0;
};

}  // namespace transcribe

// One constant table per architecture. A null slot means the architecture lacks the
// operation. Records handed to the slots are never null; the run params are the caller's own
// (at least 68 bytes), the stream params a full-size copy with defaults outside the caller's
// struct_size.
struct transcribe_arch_ops {
  const char* name;
  transcribe_status (*load)(const transcribe::ModelFileInfo* info,
                            const transcribe_model_load_params* params, transcribe_model** out);
  transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out);
  transcribe_status (*run)(transcribe_session* session, const float* pcm, int32_t n_samples,
                           const transcribe_run_params* params);
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* pcm,
                                 const int32_t* n_samples, int32_t n_utterances,
                                 const transcribe_run_params* params);
  transcribe_status (*stream_prepare)(transcribe_session* session, const transcribe_run_params* run,
                                      const transcribe_stream_params* stream);
  transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params* run,
                                    const transcribe_stream_params* stream);
  transcribe_status (*stream_feed)(transcribe_session* session, const float* pcm, int32_t n_samples,
                                   transcribe_stream_update* update);
  transcribe_status (*stream_finalize)(transcribe_session* session, transcribe_stream_update* update);
  void (*stream_reset)(transcribe_session* session);
  bool (*ext_supported)(const transcribe_model* model, int kind, uint32_t tag);  // kind 0 run, 1 stream
  transcribe_status (*validate_run)(transcribe_session* session, const transcribe_run_params* params);
};

// A loaded model. Families derive from it; read-only once loaded.
struct transcribe_model {
  transcribe_model();
  virtual ~transcribe_model();
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  const transcribe_arch_ops* ops = nullptr;
  std::string variant;
  std::map<std::string, std::string> metadata;
  std::string backend_name;              // kind name of the primary backend
  ggml_backend* primary_backend = nullptr;  // not owned here: the family frees its backends
  transcribe_capabilities caps{};
  uint64_t features = 0;
  transcribe::ContextBudget context_budget;
  int64_t load_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> translation_targets;
  std::vector<const char*> translation_target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"
};

// The per-run working state of one model.
struct transcribe_session {
  transcribe_session() = default;
  virtual ~transcribe_session();

  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  transcribe_model* model = nullptr;
  uint8_t owns_model = 0;  // 1: transcribe_session_free also deletes the model
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  int32_t kv_precision = 0;
  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
  transcribe::ResultSet result;
  std::vector<transcribe::BatchResult> batch_results;
  bool (*abort_callback)(void* user) = nullptr;
  void* abort_user = nullptr;
  uint8_t aborted = 0;
  uint8_t truncated = 0;
  transcribe::StreamFields stream;
};

namespace transcribe {

// Clears the result set and the stream fields (but not the stream state).
void reset_result_set(transcribe_session* session);
BatchResult snapshot_batch_result(const transcribe_session* session, transcribe_status status);
// True (and the aborted flag set) when the session's abort hook asks to stop.
bool session_should_abort(transcribe_session* session);

// Language lists of a model; the first two rebuild the pointer arrays of caps.
void set_languages(transcribe_model* model, std::vector<std::string> languages);
void set_translation_targets(transcribe_model* model, std::vector<std::string> targets);
void set_translation_pairs(transcribe_model* model, std::vector<std::string> pairs);
bool translation_pair_allowed(const transcribe_model* model, const char* source, const char* target);

}  // namespace transcribe
