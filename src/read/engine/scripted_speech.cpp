#include "read/engine/scripted_speech.hpp"

#include <cmath>
#include <cstdint>

namespace bf::read {

std::vector<SpeechService::Voice> ScriptedSpeechService::voices() {
  std::lock_guard g(mu_);
  return voices_;
}

void ScriptedSpeechService::set_voices(std::vector<Voice> v) {
  std::lock_guard g(mu_);
  voices_ = std::move(v);
}

std::vector<ScriptedSpeechService::Request> ScriptedSpeechService::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

bool ScriptedSpeechService::speak(const std::string& identifier, const std::string& text, float rate,
                                  std::function<void(const SpeechBuffer&)> on_buffer) {
  {
    std::lock_guard g(mu_);
    bool known = false;
    for (const auto& v : voices_) known |= v.identifier == identifier;
    if (!known) return false;
    requests_.push_back({identifier, text, rate});
  }
  if (silent.count(identifier)) return true;
  // Rate 0.5 is normal speed; 1.0 twice as fast.
  const double factor = 0.5 / std::max(0.05, static_cast<double>(rate));
  const std::size_t n = static_cast<std::size_t>(static_cast<double>(text.size() * samples_per_char) * factor);
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  SpeechBuffer b;
  b.sample_rate = sample_rate;
  b.channels = 1;
  b.frames = static_cast<std::uint32_t>(n);
  std::vector<std::int16_t> s16;
  if (int16.count(identifier)) {
    s16.resize(n);
    for (std::size_t i = 0; i < n; ++i) s16[i] = static_cast<std::int16_t>(f[i] * 32767.0f);
    b.format = SpeechBuffer::Format::Int16;
    b.data = s16.data();
  } else {
    b.data = f.data();
  }
  on_buffer(b);
  if (!no_end.count(identifier)) on_buffer(SpeechBuffer{});
  return true;
}

}  // namespace bf::read
