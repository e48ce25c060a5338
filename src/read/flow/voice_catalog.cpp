#include "read/flow/voice_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "read/download/natural_download.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/system_voices.hpp"

namespace bf::read {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::read";

constexpr std::array<std::string_view, 41> kKokoroNames = {
    "af_heart", "af_bella",  "af_nicole", "af_aoede",   "af_kore",   "af_sarah",  "af_alloy",  "af_nova",
    "af_sky",   "af_jessica", "af_river", "am_fenrir",  "am_michael", "am_puck",  "am_echo",   "am_eric",
    "am_liam",  "am_onyx",   "am_santa",  "am_adam",    "bf_emma",   "bf_isabella", "bf_alice", "bf_lily",
    "bm_fable", "bm_george", "bm_lewis",  "bm_daniel",  "ef_dora",   "em_alex",   "em_santa",  "ff_siwis",
    "hf_alpha", "hf_beta",   "hm_omega",  "hm_psi",     "if_sara",   "im_nicola", "pf_dora",   "pm_alex",
    "pm_santa"};

std::string_view lower_tag(char letter) {
  switch (letter) {
    case 'a': return "en-us";
    case 'b': return "en-gb";
    case 'e': return "es-es";
    case 'f': return "fr-fr";
    case 'h': return "hi-in";
    case 'i': return "it-it";
    case 'p': return "pt-br";
    default: return "";
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string primary_language(std::string_view tag) {
  auto cut = tag.find_first_of("_-");
  return ascii_lower(tag.substr(0, cut));
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::uint32_t u16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The entry names of a ZIP archive from its central directory alone (the arrays are not read).
std::expected<std::vector<std::string>, std::string> zip_entry_names(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot open", path.string()));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 65535);
  if (tail < 22) return std::unexpected(fmt::format("{}: not a ZIP archive", path.string()));
  std::string buf(tail, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail));
  in.read(buf.data(), static_cast<std::streamsize>(tail));
  if (!in) return std::unexpected(fmt::format("{}: read failed", path.string()));
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  std::int64_t eocd = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tail) - 22; i >= 0; --i)
    if (u32(b + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd < 0) return std::unexpected(fmt::format("{}: not a ZIP archive", path.string()));
  const std::uint32_t entries = u16(b + eocd + 10);
  const std::uint64_t cd_size = u32(b + eocd + 12);
  const std::uint64_t cd_offset = u32(b + eocd + 16);
  if (cd_offset > size || cd_size > size - cd_offset || cd_size > (64u << 20))
    return std::unexpected(fmt::format("{}: damaged ZIP directory", path.string()));
  std::string cd(cd_size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(cd_offset));
  in.read(cd.data(), static_cast<std::streamsize>(cd_size));
  if (!in) return std::unexpected(fmt::format("{}: damaged ZIP directory", path.string()));
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<std::string> names;
  std::uint64_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    if (cd_size - at < 46 || u32(p + at) != 0x02014b50)
      return std::unexpected(fmt::format("{}: damaged ZIP directory", path.string()));
    const std::uint64_t name_len = u16(p + at + 28), extra = u16(p + at + 30), comment = u16(p + at + 32);
    if (cd_size - at - 46 < name_len + extra + comment)
      return std::unexpected(fmt::format("{}: damaged ZIP directory", path.string()));
    names.emplace_back(cd.data() + at + 46, name_len);
    at += 46 + name_len + extra + comment;
  }
  return names;
}

}  // namespace

std::expected<fs::path, std::string> voices_dir(const AppDataDir& app_data_dir) {
  if (!app_data_dir) return std::unexpected(std::string("app data dir: no data folder"));
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(fmt::format("app data dir: {}", dir.error().full()));
  fs::path v = *dir / "voices";
  std::error_code ec;
  fs::create_directories(v, ec);
  if (ec || !fs::is_directory(v)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("create {}: {}", v.string(), ec.message()));
  }
  return v;
}

std::optional<NaturalVoiceFiles> natural_voice_files(const AppDataDir& app_data_dir) {
  auto dir = voices_dir(app_data_dir);
  if (!dir) return std::nullopt;
  NaturalVoiceFiles f{*dir / kNaturalModelFile, *dir / kNaturalPackFile};
  std::error_code ec;
  if (!fs::is_regular_file(f.model, ec) || !fs::is_regular_file(f.pack, ec)) return std::nullopt;
  return f;
}

std::vector<NaturalVoiceEntry> natural_voice_catalog() {
  std::vector<NaturalVoiceEntry> out;
  out.reserve(kKokoroNames.size());
  for (std::size_t i = 0; i < kKokoroNames.size(); ++i) {
    const std::string_view name = kKokoroNames[i];
    std::uint32_t number = 1;
    for (std::size_t j = 0; j < i; ++j)
      if (kKokoroNames[j].substr(0, 2) == name.substr(0, 2)) ++number;
    const std::string tag(lower_tag(name[0]));
    const bool female = name[1] == 'f';
    NaturalVoiceEntry e;
    e.id = fmt::format("natural:{}-{}-{}", tag, female ? 'f' : 'm', number);
    e.language = tag;
    if (auto dash = e.language.find('-'); dash != std::string::npos)
      for (std::size_t k = dash + 1; k < e.language.size(); ++k)
        e.language[k] = static_cast<char>(e.language[k] - 'a' + 'A');
    e.kokoro_name = std::string(name);
    e.female = female;
    e.number = number;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> kokoro_name_for_natural_id(std::string_view id) {
  for (auto& e : natural_voice_catalog())
    if (e.id == id) return e.kokoro_name;
  return std::nullopt;
}

std::vector<NaturalVoiceEntry> list_voices(const AppDataDir& app_data_dir) {
  auto files = natural_voice_files(app_data_dir);
  if (!files) return {};
  auto names = zip_entry_names(files->pack);
  if (!names) {
    log::warn(kTarget, "read: the natural voices could not be read: {}", names.error());
    return {};
  }
  std::vector<std::string> offered;
  for (const auto& n : *names) {
    if (!n.ends_with(".npy")) continue;
    std::string stem = n.substr(0, n.size() - 4);
    auto parsed = parse_kokoro_voice_name(stem);
    if (!parsed) continue;
    switch (parsed->language) {
      case KokoroLanguage::AmericanEnglish:
      case KokoroLanguage::BritishEnglish:
      case KokoroLanguage::Spanish:
      case KokoroLanguage::Hindi: offered.push_back(std::move(stem)); break;
      default: break;  // needs espeak-ng, which this build leaves out
    }
  }
  std::vector<NaturalVoiceEntry> out;
  for (auto& e : natural_voice_catalog())
    if (contains(offered, e.kokoro_name)) out.push_back(std::move(e));
  return out;
}

std::optional<std::string> best_natural_voice(std::string_view app_language, const std::vector<std::string>& installed) {
  const std::string primary = primary_language(app_language);
  std::vector<NaturalVoiceEntry> exact, rest;
  std::string wanted = ascii_lower(app_language);
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  const bool has_region = wanted.find('-') != std::string::npos;
  for (auto& e : natural_voice_catalog()) {
    if (primary_language(e.language) != primary) continue;
    if (has_region && ascii_lower(e.language) == wanted) exact.push_back(std::move(e));
    else rest.push_back(std::move(e));
  }
  for (const auto* list : {&exact, &rest})
    for (const auto& e : *list)
      if (contains(installed, e.id)) return e.id;
  return std::nullopt;
}

std::optional<std::string> default_natural_voice(std::string_view app_language,
                                                 const std::vector<std::string>& installed) {
  const std::string primary = primary_language(app_language);
  std::string code = "en-us";
  if (primary == "es") code = "es-es";
  else if (primary == "fr") code = "fr-fr";
  else if (primary == "hi") code = "hi-in";
  else if (primary == "it") code = "it-it";
  else if (primary == "pt") code = "pt-br";
  else if (primary == "en" && ascii_lower(app_language).ends_with("gb")) code = "en-gb";
  for (const std::string& prefix : {"natural:" + code + "-", std::string("natural:en-us-")})
    for (const auto& e : natural_voice_catalog())
      if (e.id.starts_with(prefix) && contains(installed, e.id)) return e.id;
  return std::nullopt;
}

std::string read_error_text(const ReadError& e) { return fmt::format("{} ({})", e.code(), e.text()); }

namespace {

bool is_natural_id(std::string_view id) { return id.size() > 8 && id.starts_with("natural:"); }

// Installs `voice`, keeping the place in the text: a reading in progress restarts its sentence
// with the new voice, a paused one stays paused there (its kept audio is of the old voice).
void install_voice(ReadEngine& engine, std::unique_ptr<SpeechVoice> voice) {
  enum class Was { Other, Playing, Paused } was = Was::Other;
  std::int32_t index = -1;
  {
    auto l = engine.lock();
    auto& s = engine.state(l);
    if (s.index >= 0 && (s.playing || s.synthesizing)) was = Was::Playing;
    else if (s.index >= 0 && s.paused) was = Was::Paused;
    if (was != Was::Other) {
      index = s.index;
      engine.halt(l, false);
      s.paused_audio.reset();
      s.resume_pos_ms = 0;
      s.playing = false;
      s.paused = false;
      s.index = -1;
    }
  }
  if (was == Was::Other) {
    engine.stop();
    engine.set_voice(std::move(voice));
    engine.notify(engine.status());
    return;
  }
  engine.set_voice(std::move(voice));
  ReadSnapshot snap;
  {
    auto l = engine.lock();
    auto& s = engine.state(l);
    if (s.index == -1 && !s.playing && s.sentences && static_cast<std::size_t>(index) < s.sentences->size()) {
      s.index = index;
      if (was == Was::Playing) engine.start_worker(l, static_cast<std::uint32_t>(index));
      else s.paused = true;
    }
    snap = engine.snapshot(l);
  }
  engine.notify(snap);
}

}  // namespace

namespace {

std::expected<std::string, std::string> load_voice_serialised(const ReadStatePtr& st, std::string_view requested) {
  const settings::AppSettings s = st->settings ? st->settings->settings_from_store() : settings::AppSettings{};
  std::vector<std::string> installed;
  for (auto& e : list_voices(st->app_data_dir)) installed.push_back(std::move(e.id));

  const std::string req(requested);
  std::optional<std::string> natural;
  std::string system;
  if (req.size() >= 7 && req.starts_with("system:")) {
    system = req;
  } else if (req.size() > 7 && req.starts_with("natural:") && contains(installed, req)) {
    natural = req;
  } else {
    natural = best_natural_voice(s.app_language, installed);
    if (!natural) natural = default_natural_voice(s.app_language, installed);
    if (!natural) system = std::string(kSystemAuto);
  }

  std::unique_ptr<SpeechVoice> voice;
  std::string effective;
  if (natural) {
    auto files = natural_voice_files(st->app_data_dir);
    auto name = kokoro_name_for_natural_id(*natural);
    if (files && name) {
      if (auto sound = check_natural_files_before_load(files->model.parent_path()); !sound) {
        log::warn(kTarget, "read: natural voice '{}' did not load: {}", *natural, sound.error());
      } else if (auto v = load_kokoro_voice(*natural, *name, files->model, files->pack)) {
        voice = std::move(*v);
        effective = *natural;
      } else {
        log::warn(kTarget, "read: natural voice '{}' did not load: {}", *natural, v.error().text());
      }
    }
    if (!voice) system = std::string(kSystemAuto);
  }
  if (!voice) {
    auto v = system_voice_for_id(system);
    if (!v && v.error().kind == ReadError::Kind::VoiceMissing && system != kSystemAuto) {
      log::warn(kTarget, "read: system voice '{}' is gone; using the automatic choice", system);
      v = system_voice_for_id(kSystemAuto);
    }
    if (!v) return std::unexpected(read_error_text(v.error()));
    effective = (*v)->id();
    voice = std::move(*v);
  }

  install_voice(*st->engine, std::move(voice));
  if (!is_natural_id(effective)) clear_kokoro_cache();

  // A natural voice of the catalogue that cannot be had right now (files mid-download or
  // removed, a failed load) stays the saved choice: only the voice in use falls back.
  const bool keep_choice = effective != req && kokoro_name_for_natural_id(req).has_value();
  const std::string saved = keep_choice ? req : effective;
  if (st->settings) {
    auto r = st->settings->update_settings_if([&](settings::AppSettings& rec) {
      if (rec.read_voice == saved) return false;
      rec.read_voice = saved;
      return true;
    });
    if (!r) log::warn(kTarget, "read: the voice '{}' could not be saved: {}", saved, r.error().full());
  }
  log::info(kTarget, "read: voice '{}' loaded", effective);
  return effective;
}

}  // namespace

std::expected<std::string, std::string> load_voice(const ReadStatePtr& st, std::string_view requested) {
  if (!st || !st->engine) return std::unexpected(std::string(kNotInitialised));
  std::lock_guard serial(st->voice_load_mu);
  return load_voice_serialised(st, requested);
}

std::expected<std::string, std::string> load_saved_voice(const ReadStatePtr& st, bool only_if_none) {
  if (!st || !st->engine) return std::unexpected(std::string(kNotInitialised));
  std::lock_guard serial(st->voice_load_mu);
  if (only_if_none)
    if (auto id = st->engine->voice_id()) return *id;
  const std::string saved = st->settings ? st->settings->settings_from_store().read_voice : std::string();
  return load_voice_serialised(st, saved);
}

}  // namespace bf::read
