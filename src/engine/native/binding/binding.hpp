// The application's binding to the native speech engine: owned handles, statuses turned into
// error values with readable messages, owned copies of every engine string, the engine's log
// lines forwarded into the application's log, a version check, and one mutex per model that
// serialises its runs and streams (a run or a second stream while a stream is open is refused
// at once with Busy, never waited for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/records/records.hpp"
#include "transcribe.h"

namespace bf::engine {

inline constexpr const char* kBindingVersion = "0.2.0";

enum class Task : int32_t { Transcribe = 0, Translate = 1 };
enum class Timestamps : int32_t { None = 0, Default = 1, Segment = 2, Word = 3, Token = 4 };
enum class Control : int32_t { Default = 0, Off = 1, On = 2 };

struct Timings {
  float load_ms = 0;
  float frontend_ms = 0;
  float encode_ms = 0;
  float decode_ms = 0;
};

struct TranscribeResult {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;  // absent when the engine gave none
  int32_t timestamp_kind = 0;
  std::vector<transcribe::Segment> segments;
  std::vector<transcribe::Word> words;
  std::vector<transcribe::Token> tokens;
  std::vector<transcribe::SpeakerSegment> speaker_segments;
  Timings timings;
};

enum class ErrorKind {
  InvalidArgument,
  NotImplemented,
  ModelNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  AbiMismatch,
  InputTooLong,
  Aborted,
  Truncated,
  VersionMismatch,
  InteriorNul,
  Busy,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  std::optional<TranscribeResult> partial;  // Aborted and Truncated carry what was decoded

  static Error from_status(transcribe_status status, std::string_view context = {});
  // The kind's prefix followed by the message.
  std::string display() const;
};

template <typename T>
using Expected = std::expected<T, Error>;

// The sortformer stream extension: a mode 0..3 (other values keep the default).
struct SortformerExt {
  int32_t mode = 0;
};

// The whisper run extension; every unset field keeps the engine's default.
struct WhisperExt {
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<int32_t> max_prompt_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  std::optional<float> compression_ratio_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> no_speech_threshold;
  std::optional<uint32_t> seed;
  std::optional<float> max_initial_timestamp;
};

struct RunOptions {
  Task task = Task::Transcribe;
  Timestamps timestamps = Timestamps::Default;
  Control pnc = Control::Default;
  Control itn = Control::Default;
  Control diarize = Control::Default;
  bool keep_special_tokens = false;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  int32_t arch_param = -1;
  std::variant<std::monostate, SortformerExt, WhisperExt> ext;
};

// The C run parameters with the strings and extension they point to; not movable, since
// `params` points into it.
struct RunParams {
  transcribe_run_params params{};
  std::string language;
  std::string target_language;
  std::string prompt;
  transcribe_whisper_run_ext whisper{};
  transcribe_sortformer_stream_ext sortformer{};

  RunParams() = default;
  RunParams(const RunParams&) = delete;
  RunParams& operator=(const RunParams&) = delete;
};

Expected<std::unique_ptr<RunParams>> build_run_params(const RunOptions& options);

struct Capabilities {
  std::vector<std::string> languages;
  std::vector<std::string> translation_targets;
  uint32_t sample_rate = 0;
  bool lang_detect = false;
  bool translate = false;
  bool streaming = false;
  bool realtime = false;
  uint64_t max_audio_ms = 0;
  int32_t timestamp_granularity = 0;
};

struct DeviceInfo {
  std::string name;
  std::string description;
  std::string backend;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
  int32_t type = 4;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator, 4 unknown
  transcribe_device handle = nullptr;
  std::optional<int32_t> index;  // absent for a model's own device
};

struct StreamUpdate {
  bool changed = false;
  bool final = false;
  int32_t revision = 0;
  int64_t audio_ms = 0;
  int64_t committed_audio_ms = 0;
  int64_t pending_audio_ms = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
};

struct StreamText {
  std::string committed;
  std::string tentative;
  std::string full;
};

// Installs the log bridge and initialises the engine's backends.
Expected<void> init_backends();
std::vector<DeviceInfo> list_devices();
// The --list-devices listing.
std::string format_device_listing(const std::vector<DeviceInfo>& devices);

namespace logging {
// Engine log lines into the application's log, target "transcribe_native::logging".
void native_log_callback(int level, const char* text, void* user);
}  // namespace logging

namespace version {
// The longest leading run of digits and dots, trailing dots removed.
std::string base_version(std::string_view version);
// The VersionMismatch error for a library version whose base differs from the binding's.
std::optional<Error> check(std::string_view library_version);
}  // namespace version

// Copies engine text, replacing invalid UTF-8 with U+FFFD; null becomes empty.
std::string lossy_string(const char* text);

TranscribeResult collect_result(const transcribe_session* session);

class Session;

class Model : public std::enable_shared_from_this<Model> {
 public:
  static Expected<std::shared_ptr<Model>> load(const std::string& path, int32_t backend_request = 0,
                                               transcribe_device device = nullptr);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // n_threads 0: the engine's own choice.
  Expected<Session> new_session(int32_t n_threads = 0);
  Capabilities capabilities() const;
  Expected<DeviceInfo> device_info() const;
  transcribe_model* handle() const { return handle_; }

 private:
  explicit Model(transcribe_model* handle) : handle_(handle) {}
  friend class Session;
  friend class Stream;
  transcribe_model* handle_;
  std::mutex mu_;
  bool stream_active_ = false;  // guarded by mu_
};

class Stream;

class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Expected<TranscribeResult> run(std::span<const float> samples, const RunOptions& options);
  Expected<TranscribeResult> run(const float* samples, size_t count, const RunOptions& options);
  // The stream refers to this session, which must outlive it.
  Expected<Stream> stream_begin(const RunOptions& options);
  // The hook the engine asks before a run and between decoding steps (null removes it).
  void set_abort_callback(transcribe_abort_callback callback, void* user) {
    transcribe_session_set_abort_callback(handle_, callback, user);
  }
  transcribe_session* handle() const { return handle_; }
  const std::shared_ptr<Model>& model() const { return model_; }

 private:
  Session(std::shared_ptr<Model> model, transcribe_session* handle) : model_(std::move(model)), handle_(handle) {}
  friend class Model;
  friend class Stream;
  std::shared_ptr<Model> model_;
  transcribe_session* handle_ = nullptr;
};

class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) = delete;
  ~Stream();  // dropping a running stream resets it
  Stream(const Stream&) = delete;

  Expected<StreamUpdate> feed(std::span<const float> samples);
  Expected<StreamUpdate> feed(const float* samples, size_t count);
  StreamText text() const;
  Expected<StreamUpdate> finalize();
  void reset();
  bool active() const { return active_; }

 private:
  explicit Stream(Session* session) : session_(session), active_(true) {}
  friend class Session;
  void drop();
  Session* session_;
  bool active_;
};

}  // namespace bf::engine
