// The loaded speech engine: one family per EngineType, behind one interface. The manager
// takes it out of its slot to use it and never holds a lock while it runs.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "engine/records/records.hpp"
#include "managers/models/model_info.hpp"

namespace bf::transcription {

enum class NativeTask : std::uint8_t { Transcribe, Translate };
std::string_view native_task_name(NativeTask t);

// What one run asks of the engine.
struct RunRequest {
  std::optional<std::string> language;         // source language; none: model default/detect
  std::optional<std::string> target_language;  // translation target
  NativeTask task = NativeTask::Transcribe;
  std::optional<std::string> initial_prompt;
  bool inverse_text_normalisation = false;
  // Meeting runs: segment timestamps and a fixed sampling seed.
  bool segment_timestamps = false;
  std::optional<std::uint32_t> seed;
  // Asked between decoding steps by engines that can stop early; true ends the run with an
  // error. Unset: the run goes to its end.
  std::function<bool()> should_abort;
};

struct EngineOutput {
  std::string text;
  std::optional<std::string> language;  // what the engine reports having heard
  std::vector<transcribe::Segment> segments;
  std::vector<transcribe::Word> words;
  std::vector<transcribe::Token> tokens;
};

struct EngineCapabilities {
  std::vector<std::string> languages;
  bool streaming = false;
  bool translate = false;
  bool language_detection = false;
  std::string arch;
  std::string variant;
  bool initial_prompt = false;  // feature bit 0
  bool long_audio = false;      // feature bit 2: takes long audio itself
};

struct StreamUpdate {
  bool committed_changed = false;
  bool tentative_changed = false;
  std::int32_t revision = 0;
  std::int64_t audio_ms = 0;
  std::int64_t committed_audio_ms = 0;
  std::int64_t pending_audio_ms = 0;
};
struct StreamText {
  std::string committed;
  std::string tentative;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // One run over 16 kHz mono samples. May throw; callers go through call_engine.
  virtual Result<EngineOutput> run(std::span<const float> samples, const RunRequest& request) = 0;
  virtual EngineCapabilities capabilities() const { return {}; }
  // Backend kind name ("cpu", "metal"; "onnx" for the ONNX families).
  virtual std::string backend_name() const = 0;

  virtual Result<void> stream_begin(const RunRequest&) { return fail("streaming is not supported"); }
  virtual Result<StreamUpdate> stream_feed(std::span<const float>) { return fail("streaming is not supported"); }
  virtual Result<void> stream_finalize() { return fail("streaming is not supported"); }
  virtual void stream_reset() {}
  virtual StreamText stream_text() const { return {}; }
  virtual std::optional<std::string> detected_language() const { return std::nullopt; }
};

// The engine slot's content: the family and its engine.
struct LoadedEngine {
  models::EngineType type = models::EngineType::TranscribeNative;
  std::unique_ptr<SpeechEngine> engine;

  bool is_native() const { return type == models::EngineType::TranscribeNative; }
};

// The code of the error call_engine makes of an exception.
inline constexpr std::string_view kEnginePanicCode = "engine_panic";

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Calls into an engine so that nothing it throws goes further: an exception comes back as an
// error with code kEnginePanicCode and the exception's text ("unknown panic" when it has
// none). A call that returns a Result keeps its own errors; any other value is wrapped.
template <class F>
auto call_engine(F&& f) -> typename detail::AsResult<std::invoke_result_t<F&>>::type {
  auto panic = [](const char* what) { return fail(what && what[0] ? what : "unknown panic", std::string(kEnginePanicCode)); };
  try {
    return f();
  } catch (const std::exception& e) {
    return panic(e.what());
  } catch (...) {
    return panic(nullptr);
  }
}

// "Failed to load {family} model {}: {}" and "{Family} transcription failed: {}".
std::string load_failure_message(models::EngineType t, std::string_view model_id, std::string_view error);
std::string transcription_failure_message(models::EngineType t, std::string_view error);

}  // namespace bf::transcription
