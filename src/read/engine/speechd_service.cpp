#include "read/engine/speechd_service.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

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

// espeak-ng writes languages in lower case ("en-us"); speech-dispatcher, and with it the ids
// stored in settings, upper-cases every subtag after the first ("en-US", "en-GB-X-RP").
std::string desktop_language(std::string_view espeak_language) {
  std::string out;
  bool first = true;
  for (char c : espeak_language) {
    if (c == '-') first = false;
    if (!first && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (first && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
  }
  return out;
}

bool ensure_espeak_locked() {
  if (g_espeak_rate == 0) {
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
    g_espeak_rate = r > 0 ? r : -1;
    if (r > 0) espeak_SetSynthCallback(synth_callback);
  }
  return g_espeak_rate > 0;
}

class SpeechDispatcherService final : public SpeechService {
 public:
  // Read afresh on every call. speech-dispatcher says whether its espeak-ng module is there;
  // the module's voices come from espeak-ng's own list, which is what the module reports but
  // takes milliseconds where speech-dispatcher's listing of every variant takes seconds, and
  // the automatic voice lists once per sentence.
  std::vector<Voice> voices() override {
    std::vector<Voice> out;
    Connection conn;
    if (!conn.c) return out;
    bool has_module = false;
    if (char** mods = spd_list_modules(conn.c)) {
      for (char** m = mods; *m; ++m) has_module |= kModule == *m;
      free_spd_modules(mods);
    }
    if (!has_module) return out;
    std::lock_guard g(g_espeak_mu);
    if (!ensure_espeak_locked()) return out;
    const espeak_VOICE** vs = espeak_ListVoices(nullptr);
    if (!vs) return out;
    for (const espeak_VOICE** v = vs; *v; ++v) {
      // languages: a priority byte, then the language, then further pairs; the first is the voice's.
      if (!(*v)->name || !(*v)->languages || !(*v)->languages[0]) continue;
      const std::string name = (*v)->name;
      out.push_back({std::string(kModule) + "/" + name, name, desktop_language((*v)->languages + 1), 0, false});
    }
    return out;
  }

  bool speak(const std::string& identifier, const std::string& text, float rate,
             std::function<void(const SpeechBuffer&)> on_buffer) override {
    const std::string prefix = std::string(kModule) + "/";
    if (identifier.substr(0, prefix.size()) != prefix) return false;
    // The voice by its own name: two voices of one language differ in more than the language.
    const std::string name = identifier.substr(prefix.size());
    std::vector<std::int16_t> samples;
    int sample_rate;
    {
      std::lock_guard g(g_espeak_mu);
      if (!ensure_espeak_locked()) return false;
      if (espeak_SetVoiceByName(name.c_str()) != EE_OK) return false;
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
};

}  // namespace

std::shared_ptr<SpeechService> make_speech_dispatcher_service() {
  Connection probe;
  if (!probe.c) return nullptr;
  return std::make_shared<SpeechDispatcherService>();
}

}  // namespace bf::read
