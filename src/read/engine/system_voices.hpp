// System voices: the desktop's own speech voices (speech-dispatcher on Linux, a scripted
// service in tests) behind one small port. A voice id is "system:" + the service's voice
// identifier; "system:auto" chooses a voice per sentence from the script it is written in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "read/engine/read_engine.hpp"

namespace bf::read {

struct SystemVoiceInfo {
  std::string id;        // "system:" + identifier
  std::string name;
  std::string language;  // "en-US"
  std::uint8_t quality = 0;
  bool operator==(const SystemVoiceInfo&) const = default;
};

// One buffer the service renders. Only the first channel is used.
struct SpeechBuffer {
  enum class Format : std::uint8_t { Float32, Int16, Other };
  Format format = Format::Float32;
  double sample_rate = 0;
  std::uint32_t channels = 1;
  bool interleaved = true;
  std::uint32_t frames = 0;          // 0: the end marker
  const void* data = nullptr;        // interleaved or first-channel data; null: missing
};

// What the buffer callback forwards: samples with their rate, or the end marker (absent).
struct SpeechChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
// The buffer callback's conversion; absent means "send the end marker".
std::optional<SpeechChunk> convert_speech_buffer(const SpeechBuffer& b);

// The platform's speech service.
class SpeechService {
 public:
  struct Voice {
    std::string identifier;
    std::string name;
    std::string language;
    int quality = 0;
    bool novelty = false;
  };
  virtual ~SpeechService() = default;
  virtual std::vector<Voice> voices() = 0;
  // Starts rendering `text` with the voice at `rate` (0.0 slowest .. 0.5 normal .. 1.0
  // fastest); `on_buffer` is called from any thread with every buffer and finally with the end
  // marker (frames 0). False when the voice no longer exists.
  virtual bool speak(const std::string& identifier, const std::string& text, float rate,
                     std::function<void(const SpeechBuffer&)> on_buffer) = 0;
};

// The process-wide service (none: no system voices). Set at start-up.
void set_speech_service(std::shared_ptr<SpeechService> service);
std::shared_ptr<SpeechService> speech_service();
// The clock of the render waits (tests use a manual one).
void set_system_voice_clock(std::shared_ptr<Clock> clock);

// Sorted by language, then quality (highest first), then name; novelty voices and
// "com.apple.eloquence." identifiers left out.
std::vector<SystemVoiceInfo> system_voices();

// The speed-to-rate table, interpolated, after clamping the speed to 0.5..2.0.
float system_voice_rate(float speed);

// The automatic choice for one sentence: the tag ("en", "he", ...) and the language name.
struct ScriptChoice {
  std::string tag;
  std::string language;
};
ScriptChoice script_choice(std::u32string_view sentence);
// Whether a voice's language tag is the language of a two-letter tag: 2 for the language
// itself (any region; "cmn" for "zh"), 1 for another language it covers ("yue" for "zh"),
// 0 for none.
int language_match(std::string_view voice_language, std::string_view tag);
// The best listed voice for a tag, or the error of the automatic choice.
VoiceResult<std::string> auto_voice_identifier(std::u32string_view sentence, const std::vector<SystemVoiceInfo>& voices);

class SystemVoice final : public SpeechVoice {
 public:
  SystemVoice(std::string id, std::optional<std::string> identifier)
      : id_(std::move(id)), identifier_(std::move(identifier)) {}
  VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float speed) override;
  std::string id() const override { return id_; }
  const std::optional<std::string>& identifier() const { return identifier_; }

 private:
  std::string id_;
  std::optional<std::string> identifier_;
};

VoiceResult<std::unique_ptr<SystemVoice>> system_voice_for_id(std::string_view id);

}  // namespace bf::read
