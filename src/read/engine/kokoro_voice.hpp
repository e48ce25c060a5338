// Natural voices: one voice of the Kokoro model, run through ONNX Runtime from
// "natural-1.onnx" with its style array from the voice pack "natural-voices-1.bin". Five steps
// per sentence: the language's front end gives phonemes, the 114-symbol vocabulary gives ids,
// ids are cut into chunks of at most 510, each chunk runs with the style row of its length,
// and the chunks' samples are concatenated. Hebrew sentences go to the automatic system voice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read/engine/read_engine.hpp"
#include "read/engine/system_voices.hpp"

namespace bf::read {

class EnglishG2p;

enum class KokoroLanguage : std::uint8_t { AmericanEnglish, BritishEnglish, Spanish, Hindi, NeedsEspeakFr, NeedsEspeakIt, NeedsEspeakPtBr };

struct KokoroVoiceName {
  std::string name;          // "af_heart"
  std::string display;       // "Heart"
  KokoroLanguage language = KokoroLanguage::AmericanEnglish;
  std::string language_tag;  // "en-US"
  bool female = false;
};
// Language letter (a b e f h i p), gender letter (f m), "_", a lower-case word; else nothing.
std::optional<KokoroVoiceName> parse_kokoro_voice_name(std::string_view name);

// The phoneme vocabulary: the model id of a symbol, or nothing.
std::optional<std::int64_t> kokoro_vocab(char32_t symbol);
// Phonemes to ids (unknown symbols dropped) and ids to chunks of at most 510.
std::vector<std::int64_t> kokoro_ids(std::string_view phonemes);
std::vector<std::vector<std::int64_t>> kokoro_chunks(const std::vector<std::int64_t>& ids);

class KokoroSession;

class KokoroVoice final : public SpeechVoice {
 public:
  VoiceResult<SentenceAudio> synthesize(std::string_view sentence, float speed) override;
  std::string id() const override { return id_; }
  std::size_t style_rows() const { return style_rows_; }
  // Whether two voices run on one model session.
  bool shares_session_with(const KokoroVoice& other) const { return session_ == other.session_; }

 private:
  friend VoiceResult<std::unique_ptr<KokoroVoice>> load_kokoro_voice(std::string, std::string_view,
                                                                     const std::filesystem::path&,
                                                                     const std::filesystem::path&);
  KokoroLanguage front_end_ = KokoroLanguage::AmericanEnglish;
  std::shared_ptr<const EnglishG2p> english_;
  std::vector<float> style_;
  std::string id_;
  std::unique_ptr<SystemVoice> auto_voice_;
  std::shared_ptr<KokoroSession> session_;
  std::size_t style_rows_ = 1;
};

// Errors: read_voice_load ("unknown Kokoro voice '{}'", "voice '{}' needs espeak-ng, which this
// build leaves out", "voice '{}' is not in {}", "voice '{}': {}", "voice '{}' has shape {}",
// "{model}: {onnx message}", an input that is not what the model must take) and
// read_voice_missing (the pack or model path).
VoiceResult<std::unique_ptr<KokoroVoice>> load_kokoro_voice(std::string voice_id, std::string_view voice_name,
                                                            const std::filesystem::path& model_path,
                                                            const std::filesystem::path& pack_path);
void clear_kokoro_cache();

// The dialect's shared English front end (word list and optional fallback network), made on
// first use; an error when the embedded word list is damaged.
std::expected<std::shared_ptr<const EnglishG2p>, std::string> english_resources(bool british);

}  // namespace bf::read
