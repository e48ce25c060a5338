// Listing, resolving and rendering system voices. Rendering waits for the service's buffers on
// a channel: 100 ms steps, a failure when nothing arrives within 15 s, and the end of the
// sentence after 3 s without a new buffer when the service sends no end marker.
#include "read/engine/system_voices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <cstring>
#include <mutex>

#include "base/channel.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {
std::mutex g_mu;
std::shared_ptr<SpeechService> g_service;
std::shared_ptr<Clock> g_clock;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

void set_speech_service(std::shared_ptr<SpeechService> service) {
  std::lock_guard g(g_mu);
  g_service = std::move(service);
}
std::shared_ptr<SpeechService> speech_service() {
  std::lock_guard g(g_mu);
  return g_service;
}
void set_system_voice_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard g(g_mu);
  g_clock = std::move(clock);
}
static std::shared_ptr<Clock> voice_clock() {
  std::lock_guard g(g_mu);
  return g_clock ? g_clock : Clock::system();
}

std::optional<SpeechChunk> convert_speech_buffer(const SpeechBuffer& b) {
  if (b.frames == 0 || !b.data) return std::nullopt;
  const std::size_t stride = (b.interleaved && b.channels > 1) ? b.channels : 1;
  SpeechChunk c;
  c.sample_rate = b.sample_rate <= 0 ? 0 : b.sample_rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(b.sample_rate);
  c.samples.reserve(b.frames);
  if (b.format == SpeechBuffer::Format::Float32) {
    const float* p = static_cast<const float*>(b.data);
    for (std::uint32_t i = 0; i < b.frames; ++i) c.samples.push_back(p[i * stride]);
  } else if (b.format == SpeechBuffer::Format::Int16) {
    const std::int16_t* p = static_cast<const std::int16_t*>(b.data);
    for (std::uint32_t i = 0; i < b.frames; ++i) c.samples.push_back(static_cast<float>(p[i * stride]) / 32768.0f);
  } else {
    return std::nullopt;
  }
  return c;
}

std::vector<SystemVoiceInfo> system_voices() {
  auto svc = speech_service();
  std::vector<SystemVoiceInfo> out;
  if (!svc) return out;
  for (auto& v : svc->voices()) {
    if (v.novelty || starts_with(v.identifier, "com.apple.eloquence.")) continue;
    out.push_back({"system:" + v.identifier, v.name, v.language,
                   static_cast<std::uint8_t>(std::clamp(v.quality, 0, 255))});
  }
  std::stable_sort(out.begin(), out.end(), [](const SystemVoiceInfo& a, const SystemVoiceInfo& b) {
    if (a.language != b.language) return a.language < b.language;
    if (a.quality != b.quality) return a.quality > b.quality;
    return a.name < b.name;
  });
  return out;
}

float system_voice_rate(float speed) {
  static constexpr std::array<std::pair<float, float>, 13> table{{{0.556f, 0.0f},
                                                                  {0.668f, 0.1f},
                                                                  {0.716f, 0.2f},
                                                                  {0.835f, 0.3f},
                                                                  {0.910f, 0.4f},
                                                                  {1.0f, 0.5f},
                                                                  {1.08f, 0.52f},
                                                                  {1.294f, 0.55f},
                                                                  {1.425f, 0.57f},
                                                                  {1.588f, 0.60f},
                                                                  {1.83f, 0.65f},
                                                                  {2.11f, 0.70f},
                                                                  {2.8f, 0.80f}}};
  const float s = std::isnan(speed) ? 1.0f : std::clamp(speed, 0.5f, 2.0f);
  if (s <= table[0].first) return 0.0f;
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i].first >= s) {
      const auto [s0, r0] = table[i - 1];
      const auto [s1, r1] = table[i];
      return r0 + (s - s0) / (s1 - s0) * (r1 - r0);
    }
  }
  return 0.8f;
}

ScriptChoice script_choice(std::u32string_view sentence) {
  std::size_t he = 0, ar = 0, hi = 0, kana = 0, han = 0;
  for (char32_t c : sentence) {
    if (c >= 0x05D0 && c <= 0x05EA) ++he;
    else if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF)) ++ar;
    else if (c >= 0x0900 && c <= 0x097F) ++hi;
    else if (c >= 0x3040 && c <= 0x30FF) ++kana;
    else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) ++han;
  }
  const std::size_t ja = kana > 0 ? kana + han : 0;
  const std::size_t zh = kana == 0 ? han : 0;
  static const std::array<std::pair<const char*, const char*>, 5> rows{
      {{"he", "Hebrew"}, {"ar", "Arabic"}, {"hi", "Hindi"}, {"ja", "Japanese"}, {"zh", "Chinese"}}};
  const std::array<std::size_t, 5> totals{he, ar, hi, ja, zh};
  std::size_t best = 0;
  int at = -1;
  for (int i = 0; i < 5; ++i)
    if (totals[i] > 0 && totals[i] >= best) {  // a tie goes to the later row
      best = totals[i];
      at = i;
    }
  if (at < 0) return {"en", "English"};
  return {rows[at].first, rows[at].second};
}

namespace {
// Speech engines tag many voices with the ISO 639-3 code of one member of a macrolanguage
// (espeak-ng's Chinese voices are "cmn", "yue" and "hak"), or with a three-letter code, where
// the desktop and the script table use the two-letter one. Each row: a two-letter tag, the
// member its plain tag usually means, then the other codes that count as the same language.
struct LanguageRow {
  std::string_view tag;
  std::string_view principal;
  std::array<std::string_view, 12> others;
};
constexpr std::array<LanguageRow, 20> kLanguageRows{{
    {"zh", "cmn", {"zho", "chi", "yue", "hak", "nan", "wuu", "hsn", "gan", "cjy", "cpx", "czh", "mnp"}},
    {"ar", "arb", {"ara", "arz", "apc", "ajp", "ary", "arq", "aeb", "acm", "afb", "ayl", "apd", "acq"}},
    {"fa", "pes", {"fas", "per", "prs"}},
    {"ms", "zsm", {"msa", "may"}},
    {"no", "nob", {"nor", "nb", "nn", "nno"}},
    {"et", "ekk", {"est"}},
    {"lv", "lvs", {"lav", "ltg"}},
    {"sw", "swh", {"swa"}},
    {"uz", "uzn", {"uzb"}},
    {"ku", "kmr", {"kur", "ckb"}},
    {"om", "gaz", {"orm"}},
    {"sq", "als", {"sqi", "alb"}},
    {"he", "heb", {}},
    {"hi", "hin", {}},
    {"ja", "jpn", {}},
    {"en", "eng", {}},
    {"de", "deu", {"ger"}},
    {"fr", "fra", {"fre"}},
    {"es", "spa", {}},
    {"ru", "rus", {}},
}};

std::string lower_primary(std::string_view language) {
  std::string p(language.substr(0, language.find('-')));
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return p;
}
}  // namespace

int language_match(std::string_view voice_language, std::string_view tag) {
  const std::string primary = lower_primary(voice_language);
  const std::string want = lower_primary(tag);
  if (primary.empty() || want.empty()) return 0;
  if (primary == want) return 2;
  for (const auto& row : kLanguageRows) {
    if (row.tag != want) continue;
    if (primary == row.principal) return 2;
    for (auto o : row.others)
      if (!o.empty() && primary == o) return 1;
  }
  return 0;
}

VoiceResult<std::string> auto_voice_identifier(std::u32string_view sentence, const std::vector<SystemVoiceInfo>& voices) {
  const ScriptChoice choice = script_choice(sentence);
  auto classic = [](const SystemVoiceInfo& v) {
    return v.id.find("com.apple.eloquence.") != std::string::npos ||
           v.id.find("com.apple.speech.synthesis.voice.") != std::string::npos;
  };
  // After the two English dialects, a voice of the language the tag itself means (Mandarin for
  // "zh") comes before the other languages it covers.
  auto rank = [&](const SystemVoiceInfo& v) {
    return v.language == "en-US" ? 0 : v.language == "en-GB" ? 1 : language_match(v.language, choice.tag) == 2 ? 2 : 3;
  };
  const SystemVoiceInfo* best = nullptr;
  for (const auto& v : voices) {
    if (language_match(v.language, choice.tag) == 0) continue;
    if (!best) {
      best = &v;
      continue;
    }
    auto key = [&](const SystemVoiceInfo& x) {
      return std::make_tuple(-static_cast<int>(x.quality), classic(x) ? 1 : 0, rank(x), x.name);
    };
    if (key(v) < key(*best)) best = &v;
  }
  if (!best) {
    if (choice.tag == "en") {
      if (voices.empty()) return std::unexpected(ReadError::no_voice());
      best = &voices.front();
    } else {
      return std::unexpected(ReadError::no_language_voice(choice.language));
    }
  }
  std::string id = best->id;
  if (starts_with(id, "system:")) id = id.substr(7);
  return id;
}

VoiceResult<std::unique_ptr<SystemVoice>> system_voice_for_id(std::string_view id) {
  auto voices = system_voices();
  if (voices.empty()) return std::unexpected(ReadError::no_voice());
  if (id.empty() || id == "system:auto") return std::make_unique<SystemVoice>("system:auto", std::nullopt);
  std::string ident(id);
  if (starts_with(ident, "system:")) ident = ident.substr(7);
  for (const auto& v : voices)
    if (v.id == "system:" + ident) return std::make_unique<SystemVoice>("system:" + ident, ident);
  return std::unexpected(ReadError::voice_missing(ident));
}

VoiceResult<SentenceAudio> SystemVoice::synthesize(std::string_view sentence, float speed) {
  const std::u32string trimmed = uni::trim(uni::decode(sentence));
  if (trimmed.empty()) return std::unexpected(ReadError::empty());
  auto svc = speech_service();
  std::string ident;
  if (identifier_) {
    ident = *identifier_;
  } else {
    auto chosen = auto_voice_identifier(trimmed, system_voices());
    if (!chosen) return std::unexpected(chosen.error());
    ident = *chosen;
  }
  if (!svc) return std::unexpected(ReadError::voice_missing(ident));
  const std::string text = uni::encode(trimmed);
  struct Msg {
    bool end = true;
    SpeechChunk chunk;
  };
  auto [tx, rx] = make_channel<Msg>();
  auto sender = std::make_shared<Sender<Msg>>(std::move(tx));
  auto sender_mu = std::make_shared<std::mutex>();
  const bool started = svc->speak(ident, text, system_voice_rate(speed), [sender, sender_mu](const SpeechBuffer& b) {
    std::lock_guard g(*sender_mu);
    auto c = convert_speech_buffer(b);
    Msg m;
    if (c) {
      m.end = false;
      m.chunk = std::move(*c);
    }
    (void)sender->send(std::move(m));
  });
  if (!started) return std::unexpected(ReadError::voice_missing(ident));
  auto clock = voice_clock();
  const auto t0 = clock->now();
  auto last = t0;
  bool any = false;
  std::vector<float> samples;
  std::uint32_t rate = 0;
  while (true) {
    RecvStatus st;
    auto msg = rx.recv_until(*clock, clock->now() + std::chrono::milliseconds(100), &st);
    if (st == RecvStatus::closed) break;
    if (msg) {
      if (msg->end) break;
      samples.insert(samples.end(), msg->chunk.samples.begin(), msg->chunk.samples.end());
      rate = msg->chunk.sample_rate;
      any = true;
      last = clock->now();
      continue;
    }
    const auto now = clock->now();
    if (!any && now - t0 > std::chrono::seconds(15))
      return std::unexpected(ReadError::inference("the system voice produced no audio (is the app's main loop running?)"));
    if (any && now - last > std::chrono::seconds(3)) break;
  }
  if (samples.empty()) return std::unexpected(ReadError::empty());
  return make_sentence_audio(std::move(samples), text, rate);
}

}  // namespace bf::read
