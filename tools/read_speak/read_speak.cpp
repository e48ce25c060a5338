// Reads a text aloud with the read engine: a system voice (speech-dispatcher) or a natural voice
// (model and voice pack), on the computer's output device or into a 16 kHz WAV file through the
// virtual output.
//
//   read-speak [--voice system:auto|system:ID|kokoro:NAME] [--model natural-1.onnx]
//              [--pack natural-voices-1.bin] [--speed 1.0] [--out FILE.wav] [--list] TEXT...
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "audio/wav_writer.hpp"
#include "base/clock.hpp"
#include "platform/audio/portaudio_host.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/read_engine.hpp"
#include "read/engine/speechd_service.hpp"
#include "read/engine/text_prep.hpp"

using namespace bf::read;
namespace pa = bf::platform::audio;

int main(int argc, char** argv) {
  std::string voice_id = "system:auto", model = "natural-1.onnx", pack = "natural-voices-1.bin", out, text;
  float speed = 1.0f;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--voice") voice_id = next();
    else if (a == "--model") model = next();
    else if (a == "--pack") pack = next();
    else if (a == "--speed") speed = std::stof(next());
    else if (a == "--out") out = next();
    else if (a == "--list") list = true;
    else text += (text.empty() ? "" : " ") + a;
  }
  set_speech_service(make_speech_dispatcher_service());
  if (list) {
    for (const auto& v : system_voices()) std::printf("%s\t%s\t%s\n", v.id.c_str(), v.language.c_str(), v.name.c_str());
    return 0;
  }
  VoiceResult<std::unique_ptr<SpeechVoice>> voice = std::unexpected(ReadError::no_voice());
  if (voice_id.starts_with("kokoro:")) {
    auto k = load_kokoro_voice(voice_id, voice_id, model, pack);
    if (k) voice = std::unique_ptr<SpeechVoice>(std::move(*k));
    else voice = std::unexpected(k.error());
  } else {
    auto s = system_voice_for_id(voice_id);
    if (s) voice = std::unique_ptr<SpeechVoice>(std::move(*s));
    else voice = std::unexpected(s.error());
  }
  if (!voice) {
    std::fprintf(stderr, "read-speak: %s: %s\n", voice.error().code().c_str(), voice.error().text().c_str());
    return 1;
  }
  const auto sentences = split_sentences(prepare_text(text));
  if (sentences.empty()) {
    std::fprintf(stderr, "read-speak: nothing to say\n");
    return 1;
  }
  std::shared_ptr<pa::AudioHost> host;
  std::shared_ptr<pa::VirtualOutputDevice> dev;
  std::shared_ptr<bf::Clock> clock;
  if (out.empty()) {
    auto h = pa::make_portaudio_host();
    if (!h) {
      std::fprintf(stderr, "read-speak: %s\n", h.error().full().c_str());
      return 1;
    }
    host = *h;
    clock = bf::Clock::system();
  } else {
    auto v = std::make_shared<pa::VirtualAudioHost>();
    dev = v->add_output("File", {1, 16000, std::nullopt, pa::SampleFormat::F32});
    v->set_default_output(v->id_of(*dev));
    host = v;
    clock = std::make_shared<bf::ManualClock>();
  }
  auto engine = ReadEngine::create(std::make_unique<DevicePlayer>(host, nullptr), ReadEngineOptions{clock, {}});
  engine->set_voice(std::move(*voice));
  engine->set_speed(speed);
  engine->speak_sentences(sentences);
  auto* manual = dynamic_cast<bf::ManualClock*>(clock.get());
  while (true) {
    auto s = engine->status();
    if (!s.playing && !s.synthesizing) break;
    if (manual) {
      dev->pump(1600);
      manual->advance_when_waiting(std::chrono::milliseconds(40), 1, std::chrono::milliseconds(200));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (auto e = engine->status().error) std::fprintf(stderr, "read-speak: %s: %s\n", e->first.c_str(), e->second.c_str());
  if (dev) {
    auto rec = dev->recorded();
    if (auto r = bf::audio::save_wav(out, rec); !r) {
      std::fprintf(stderr, "read-speak: %s\n", r.error().full().c_str());
      return 1;
    }
    std::printf("%s: %.2f s\n", out.c_str(), static_cast<double>(rec.size()) / 16000.0);
  }
  return engine->status().error ? 1 : 0;
}
