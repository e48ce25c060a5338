#include "read/engine/speechd_service.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <mutex>

#include <espeak-ng/speak_lib.h>
#include <speech-dispatcher/libspeechd.h>

#include "base/log.hpp"

namespace bf::read {

namespace {

constexpr const char* T = "brook_fen_read::engine";
constexpr std::string_view kModule = "espeak-ng";

// espeak-ng keeps global state: one renderer for the process, behind one lock.
std::mutex g_espeak_mu;
int g_espeak_rate = 0;  // sample rate, 0 until initialised, -1 when it failed
std::vector<std::int16_t>* g_sink = nullptr;

int synth_callback(short* wav, int n, espeak_EVENT*) {
  if (wav && n > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + n);
  return 0;
}

struct Connection {
  SPDConnection* c = nullptr;
  Connection() {
    char* err = nullptr;
    c = spd_open2("brook-fen", "read", nullptr, SPD_MODE_SINGLE, nullptr, 1, &err);
    if (!c) {
      bf::log::info(T, "read: speech-dispatcher is not reachable: {}", err ? err : "no connection");
    }
    free(err);
  }
  ~Connection() {
    if (c) spd_close(c);
  }
};

class SpeechDispatcherService final : public SpeechService {
 public:
  std::vector<Voice> voices() override {
    {
      // Listing through speech-dispatcher takes about a second; the automatic voice asks for
      // every sentence, so a recent listing is reused.
      std::lock_guard g(mu_);
      if (listed_at_ && std::chrono::steady_clock::now() - *listed_at_ < std::chrono::seconds(30)) return cached_;
    }
    std::vector<Voice> out;
    Connection conn;
    if (!conn.c) return out;
    bool has_module = false;
    if (char** mods = spd_list_modules(conn.c)) {
      for (char** m = mods; *m; ++m) has_module |= kModule == *m;
      free_spd_modules(mods);
    }
    if (!has_module || spd_set_output_module(conn.c, std::string(kModule).c_str()) != 0) return out;
    SPDVoice** vs = spd_list_synthesis_voices(conn.c);
    if (!vs) return out;
    for (SPDVoice** v = vs; *v; ++v) {
      // Variants multiply every voice by dozens; the base voices are the ones a person picks.
      const char* variant = (*v)->variant;
      if (variant && *variant && std::strcmp(variant, "none") != 0) continue;
      if (!(*v)->name || !(*v)->language) continue;
      out.push_back({std::string(kModule) + "/" + (*v)->name, (*v)->name, (*v)->language, 0, false});
    }
    free_spd_voices(vs);
    std::lock_guard g(mu_);
    languages_.clear();
    for (const auto& v : out) languages_.emplace_back(v.identifier, v.language);
    cached_ = out;
    listed_at_ = std::chrono::steady_clock::now();
    return out;
  }

  bool speak(const std::string& identifier, const std::string& text, float rate,
             std::function<void(const SpeechBuffer&)> on_buffer) override {
    std::string language;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, lang] : languages_)
        if (id == identifier) language = lang;
    }
    if (language.empty()) return false;
    std::vector<std::int16_t> samples;
    int sample_rate;
    {
      std::lock_guard g(g_espeak_mu);
      if (g_espeak_rate == 0) {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
        g_espeak_rate = r > 0 ? r : -1;
        if (r > 0) espeak_SetSynthCallback(synth_callback);
      }
      if (g_espeak_rate < 0) return false;
      espeak_VOICE spec{};
      std::string lower;
      for (char c : language) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      spec.languages = lower.c_str();
      if (espeak_SetVoiceByProperties(&spec) != EE_OK) return false;
      // Rate 0.5 is normal speed; the ends of the scale are espeak-ng's slowest and fastest.
      const double r = std::clamp(static_cast<double>(rate), 0.0, 1.0);
      const int wpm = r >= 0.5 ? static_cast<int>(espeakRATE_NORMAL + (r - 0.5) * 2 * (espeakRATE_MAXIMUM - espeakRATE_NORMAL))
                               : static_cast<int>(espeakRATE_NORMAL - (0.5 - r) * 2 * (espeakRATE_NORMAL - espeakRATE_MINIMUM));
      espeak_SetParameter(espeakRATE, wpm, 0);
      g_sink = &samples;
      const auto err = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
      espeak_Synchronize();
      g_sink = nullptr;
      if (err != EE_OK) return false;
      sample_rate = g_espeak_rate;
    }
    SpeechBuffer b;
    b.format = SpeechBuffer::Format::Int16;
    b.sample_rate = sample_rate;
    b.channels = 1;
    b.frames = static_cast<std::uint32_t>(samples.size());
    b.data = samples.data();
    if (b.frames > 0) on_buffer(b);
    on_buffer(SpeechBuffer{});
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> languages_;
  std::vector<Voice> cached_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
};

}  // namespace

std::shared_ptr<SpeechService> make_speech_dispatcher_service() {
  Connection probe;
  if (!probe.c) return nullptr;
  return std::make_shared<SpeechDispatcherService>();
}

}  // namespace bf::read
