// The voice catalogue, the automatic choice, the installed-voice list and load_voice on the
// fixture voice pack and scripted system voices.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/flow/read_fixture.hpp"

namespace bf::read {
namespace {

using testing::ReadRig;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A ZIP archive of empty stored entries: enough for the pack's directory.
std::string zip_of(const std::vector<std::string>& names) {
  std::string local, central;
  auto u16 = [](std::string& s, std::uint32_t v) { s += char(v & 0xff), s += char((v >> 8) & 0xff); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  for (const auto& n : names) {
    const auto offset = static_cast<std::uint32_t>(local.size());
    u32(local, 0x04034b50), u16(local, 20), u16(local, 0), u16(local, 0), u32(local, 0), u32(local, 0);
    u32(local, 0), u32(local, 0), u16(local, n.size()), u16(local, 0), local += n;
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, 0), u32(central, 0), u32(central, 0), u16(central, n.size());
    u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += n;
  }
  std::string out = local + central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, names.size()), u16(out, names.size());
  u32(out, central.size()), u32(out, local.size()), u16(out, 0);
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> ids(const std::vector<NaturalVoiceEntry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.id);
  return out;
}

TEST(VoiceCatalog, IdsFollowTheTableOrder) {
  const auto cat = natural_voice_catalog();
  ASSERT_EQ(cat.size(), 41u);
  EXPECT_EQ(cat.front(), (NaturalVoiceEntry{"natural:en-us-f-1", "en-US", "af_heart", true, 1}));
  EXPECT_EQ(cat[11], (NaturalVoiceEntry{"natural:en-us-m-1", "en-US", "am_fenrir", false, 1}));
  EXPECT_EQ(cat.back(), (NaturalVoiceEntry{"natural:pt-br-m-2", "pt-BR", "pm_santa", false, 2}));
  struct Case {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {{"natural:hi-in-m-2", "hm_psi"},  {"natural:en-us-m-9", "am_adam"}, {"natural:en-gb-m-4", "bm_daniel"},
               {"natural:es-es-m-2", "em_santa"}, {"natural:en-us-f-12", std::nullopt}, {"en-gb-f-1", std::nullopt},
               {"natural:", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(kokoro_name_for_natural_id(c.id), c.name) << c.id;
}

TEST(VoiceCatalog, AutomaticChoiceByAppLanguage) {
  const std::vector<std::string> us_only{"natural:en-us-f-1"};
  const std::vector<std::string> us_gb{"natural:en-us-f-3", "natural:en-gb-m-2", "natural:en-gb-f-4"};
  struct Case {
    std::string language;
    std::vector<std::string> installed;
    std::optional<std::string> best, fallback;
  } cases[] = {
      {"en-GB", us_only, "natural:en-us-f-1", "natural:en-us-f-1"},
      {"en_GB", us_gb, "natural:en-gb-f-4", "natural:en-gb-f-4"},  // the exact region first, catalogue order
      {"en", us_gb, "natural:en-us-f-3", "natural:en-us-f-3"},
      {"fr", us_gb, std::nullopt, "natural:en-us-f-3"},
      {"", us_gb, std::nullopt, "natural:en-us-f-3"},
      {"es-MX", {"natural:es-es-m-1", "natural:en-us-f-1"}, "natural:es-es-m-1", "natural:es-es-m-1"},
      {"en-GB", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(best_natural_voice(c.language, c.installed), c.best) << c.language;
    EXPECT_EQ(default_natural_voice(c.language, c.installed), c.fallback) << c.language;
  }
}

TEST(VoiceCatalog, InstalledVoicesComeFromThePackDirectory) {
  ReadRig rig(true);
  const AppDataDir dd = [d = rig.dir]() -> Result<fs::path> { return d; };
  // The fixture pack holds ef_dora, af_heart, bf_emma and hf_alpha: catalogue order.
  EXPECT_EQ(ids(list_voices(dd)), (std::vector<std::string>{"natural:en-us-f-1", "natural:en-gb-f-1",
                                                               "natural:es-es-f-1", "natural:hi-in-f-1"}));
  // Voices that need espeak-ng, names outside the catalogue and other entries are never offered.
  write_file(rig.dir / "voices" / kNaturalPackFile,
             zip_of({"ff_siwis.npy", "af_heart.npy", "af_zzz.npy", "readme.txt", "if_sara.npy"}));
  EXPECT_EQ(ids(list_voices(dd)), (std::vector<std::string>{"natural:en-us-f-1"}));
  {
    log::ScopedCapture logs;
    write_file(rig.dir / "voices" / kNaturalPackFile, "not a zip at all");
    EXPECT_TRUE(list_voices(dd).empty());
    EXPECT_TRUE(logs.contains("read: the natural voices could not be read: "));
  }
  fs::remove(rig.dir / "voices" / kNaturalModelFile);
  EXPECT_FALSE(natural_voice_files(dd));
  EXPECT_TRUE(list_voices(dd).empty());
  // The folder cannot be made where a file stands.
  const AppDataDir blocked = [d = rig.dir / "voices" / kNaturalPackFile]() -> Result<fs::path> { return d; };
  auto v = voices_dir(blocked);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("create ")) << v.error();
  auto none = voices_dir([]() -> Result<fs::path> { return fail("unset"); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("app data dir: ")) << none.error();
}

TEST(LoadVoice, ChoosesAndSavesTheEffectiveVoice) {
  struct Case {
    std::string name;
    bool natural_files;
    std::vector<std::string> system;
    std::string app_language, saved, requested;
    std::string effective;  // empty: an error
    std::string saved_after;
    std::string log;
  } cases[] = {
      {"empty, en-GB", true, {"v1"}, "en-GB", "", "", "natural:en-gb-f-1", "natural:en-gb-f-1", ""},
      {"empty, fr", true, {"v1"}, "fr", "", "", "natural:en-us-f-1", "natural:en-us-f-1", ""},
      {"no natural voice", false, {"v1"}, "fr", "", "", "system:auto", "system:auto", ""},
      {"standard id", true, {"v1"}, "es", "", "en-gb-f-1", "natural:es-es-f-1", "natural:es-es-f-1", ""},
      {"unknown natural id", true, {"v1"}, "hi", "", "natural:en-us-f-12", "natural:hi-in-f-1", "natural:hi-in-f-1", ""},
      {"system voice", true, {"v1", "v2"}, "en", "", "system:v2", "system:v2", "system:v2", ""},
      {"system voice gone", true, {"v1"}, "en", "system:v9", "system:v9", "system:auto", "system:auto",
       "read: system voice 'system:v9' is gone; using the automatic choice"},
      {"no voice at all", false, {}, "en", "system:v9", "", "", "system:v9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRig rig(c.natural_files, c.system, [&](settings::AppSettings& s) {
      s.app_language = c.app_language;
      s.read_voice = c.saved;
    });
    log::ScopedCapture logs;
    auto r = load_voice(rig.st, c.requested);
    if (c.effective.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "read_no_voice (no voice is installed or selected)");
      EXPECT_FALSE(rig.st->engine->voice_id());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.effective);
      EXPECT_EQ(rig.st->engine->voice_id(), c.effective);
      EXPECT_TRUE(logs.contains("read: voice '" + c.effective + "' loaded"));
    }
    EXPECT_EQ(rig.store->settings_from_store().read_voice, c.saved_after);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
  EXPECT_EQ(load_voice(nullptr, "").error(), "read-aloud is not initialised");
}

// A natural voice the user chose that cannot be had right now (its files are away during a
// download or removal, or it fails to load) falls back for this session only: the saved
// choice stays, so the next load tries it again.
TEST(LoadVoice, ATransientNaturalFailureKeepsTheChosenVoice) {
  ReadRig rig(false, {"v1"}, [](settings::AppSettings& s) { s.read_voice = "natural:en-gb-f-1"; });
  auto r = load_voice(rig.st, "natural:en-gb-f-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "system:auto");
  EXPECT_EQ(rig.store->settings_from_store().read_voice, "natural:en-gb-f-1");

  rig.install_natural_files();
  write_file(rig.dir / "voices" / kNaturalModelFile, "damaged model");
  {
    log::ScopedCapture logs;
    r = load_voice(rig.st, "natural:en-gb-f-1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "system:auto");
    EXPECT_TRUE(logs.contains("read: natural voice 'natural:en-gb-f-1' did not load: "));
  }
  EXPECT_EQ(rig.store->settings_from_store().read_voice, "natural:en-gb-f-1");

  rig.install_natural_files();
  r = load_voice(rig.st, rig.store->settings_from_store().read_voice);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "natural:en-gb-f-1");
  EXPECT_EQ(rig.st->engine->voice_id(), "natural:en-gb-f-1");
}

// A natural file that a download checked and that changed since is not loaded.
TEST(LoadVoice, ANaturalFileChangedSinceItsCheckIsNotLoaded) {
  ReadRig rig(true, {"v1"}, [](settings::AppSettings& s) { s.read_voice = "natural:en-us-f-1"; });
  const auto model = rig.dir / "voices" / kNaturalModelFile;
  const ojson record = {{"version", 1},
                        {"files", {{std::string(kNaturalModelFile),
                                    {{"size", fs::file_size(model)}, {"mtime_ns", 1}, {"sha256", std::string(64, '0')}}}}}};
  write_file(rig.dir / "voices" / "natural-verified.json", record.dump());
  log::ScopedCapture logs;
  auto r = load_voice(rig.st, "natural:en-us-f-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "system:auto");
  EXPECT_TRUE(logs.contains("read: natural voice 'natural:en-us-f-1' did not load: 'natural-1.onnx' has changed since it was checked"));
  EXPECT_EQ(rig.store->settings_from_store().read_voice, "natural:en-us-f-1");
}

TEST(LoadVoice, ASystemVoiceFreesTheNaturalModelAndANaturalOneKeepsIt) {
  ReadRig rig(true, {"v1"});
  const auto model = rig.dir / "voices" / kNaturalModelFile, pack = rig.dir / "voices" / kNaturalPackFile;
  auto before = load_kokoro_voice("natural:en-us-f-1", "af_heart", model, pack);
  ASSERT_TRUE(before);
  ASSERT_TRUE(load_voice(rig.st, "natural:es-es-f-1"));
  auto kept = load_kokoro_voice("natural:en-us-f-1", "af_heart", model, pack);
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*before)->shares_session_with(**kept));
  ASSERT_TRUE(load_voice(rig.st, "system:v1"));
  auto after = load_kokoro_voice("natural:en-us-f-1", "af_heart", model, pack);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*before)->shares_session_with(**after));
}

// Loads from several threads at once end with the saved id naming the installed voice.
TEST(LoadVoice, ConcurrentLoadsLeaveTheSettingAndTheEngineAgreeing) {
  ReadRig rig(true, {"v1", "v2"});
  const std::vector<std::string> wanted{"system:v1", "natural:en-us-f-1", "system:v2", "natural:hi-in-f-1"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (const auto& id : wanted) threads.emplace_back([&rig, id] { EXPECT_TRUE(load_voice(rig.st, id)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rig.st->engine->voice_id(), rig.store->settings_from_store().read_voice);
  }
}

}  // namespace
}  // namespace bf::read
