// The speech service of the virtual desktop: a voice list set by the test, and renders that
// answer at once with a tone whose length follows the text and the rate. Every request is
// recorded. A voice can be made to stay silent (never answer) or to omit the end marker.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "read/engine/system_voices.hpp"

namespace bf::read {

class ScriptedSpeechService final : public SpeechService {
 public:
  struct Request {
    std::string identifier;
    std::string text;
    float rate = 0;
  };
  std::vector<Voice> voices() override;
  bool speak(const std::string& identifier, const std::string& text, float rate,
             std::function<void(const SpeechBuffer&)> on_buffer) override;

  void set_voices(std::vector<Voice> v);
  std::vector<Request> requests() const;
  // Samples per character of text at rate 0.5 (halved at rate 1.0), and the sample rate.
  std::uint32_t samples_per_char = 220;
  std::uint32_t sample_rate = 22050;
  std::set<std::string> silent;      // identifiers that never answer
  std::set<std::string> no_end;      // identifiers that send no end marker
  std::set<std::string> int16;       // identifiers that answer in 16-bit samples

 private:
  mutable std::mutex mu_;
  std::vector<Voice> voices_;
  std::vector<Request> requests_;
};

}  // namespace bf::read
