// Natural voices (voice names, .npy arrays, chunks, loading and rendering with the fixture
// model) and system voices on the scripted speech service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/clock.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/npy.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/scripted_speech.hpp"
#include "read/engine/system_voices.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;
const fs::path kFx = fs::path(BF_BINARY_DIR) / "fixtures/read";

TEST(KokoroVoiceName, Parsing) {
  auto v = parse_kokoro_voice_name("af_heart");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->display, "Heart");
  EXPECT_EQ(v->language, KokoroLanguage::AmericanEnglish);
  EXPECT_EQ(v->language_tag, "en-US");
  EXPECT_TRUE(v->female);
  v = parse_kokoro_voice_name("am_santa");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->display, "Santa");
  EXPECT_FALSE(v->female);
  ASSERT_TRUE(parse_kokoro_voice_name("ff_siwis"));
  EXPECT_EQ(parse_kokoro_voice_name("ff_siwis")->language, KokoroLanguage::NeedsEspeakFr);
  for (const char* bad : {"zf_xiaobei", "af_", "af-heart", "aff_x", "af_Heart", "af_x1", "ax_y"})
    EXPECT_FALSE(parse_kokoro_voice_name(bad)) << bad;
}

std::string npy_bytes(int major, const std::string& header, std::size_t data_bytes) {
  std::string b = "\x93NUMPY";
  b.push_back(static_cast<char>(major));
  b.push_back(0);
  const auto n = static_cast<std::uint32_t>(header.size());
  b.push_back(static_cast<char>(n & 0xFF));
  b.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (major != 1) {
    b.push_back(static_cast<char>((n >> 16) & 0xFF));
    b.push_back(static_cast<char>((n >> 24) & 0xFF));
  }
  b += header;
  b += std::string(data_bytes, '\0');
  return b;
}

TEST(ReadNpy, ArraysAndTheirErrors) {
  const std::string h = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 256), }";
  auto a = read_npy_f32(npy_bytes(1, h, 2048));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->data.size(), 512u);
  EXPECT_EQ(a->shape, (std::vector<std::uint64_t>{2, 256}));
  auto v3 = read_npy_f32(npy_bytes(3, "{'descr': '<f4', 'fortran_order': False, 'shape': (510, 1, 256), }", 510 * 1024));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->shape, (std::vector<std::uint64_t>{510, 1, 256}));
  auto scalar = read_npy_f32(npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (), }", 4));
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->data.size(), 1u);

  const std::string f8 = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 256), }";
  const std::pair<std::string, std::string> errors[] = {
      {npy_bytes(1, h, 2044), "2044 data bytes for shape [2, 256]"},
      {npy_bytes(1, f8, 4096), "expected little-endian float32, header " + f8},
      {npy_bytes(4, h, 2048), ".npy version 4 not supported"},
      {std::string("\x93NUMPY\x01\x00\x10", 9), "not an .npy array"},
      {npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, x), }", 0),
       "shape x: invalid digit found in string"},
      {npy_bytes(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (2,), }", 8),
       "fortran-ordered arrays are not supported"},
      {npy_bytes(1, "{'descr': '<f4'}", 0), "no shape in the .npy header"},
      {npy_bytes(1, h, 0).substr(0, 40), "truncated .npy header"},
      // A damaged shape must not ask for a huge buffer.
      {npy_bytes(1, "{'descr': '<f4', 'shape': (99999999999, 99999999999), }", 16),
       "16 data bytes for shape [99999999999, 99999999999]"},
  };
  for (const auto& [bytes, want] : errors) {
    auto r = read_npy_f32(bytes);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
}

// Every byte of a small array file flipped: a clear error or a well-formed array, never a crash
// or a buffer larger than the file.
TEST(ReadNpy, ByteFlipSweep) {
  const std::string good = npy_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 4), }", 32);
  for (std::size_t i = 0; i < good.size(); ++i)
    for (unsigned char x : {0x01, 0x80, 0xFF}) {
      std::string b = good;
      b[i] = static_cast<char>(b[i] ^ x);
      auto r = read_npy_f32(b);
      if (r) EXPECT_LE(r->data.size() * 4, b.size()) << i;
      else EXPECT_FALSE(r.error().empty());
    }
}

TEST(KokoroVoice, DamagedPackSweep) {
  std::ifstream f(kFx / "natural-voices-1.bin", std::ios::binary);
  const std::string pack((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(pack.size(), 1000u);
  const fs::path dir = fs::path(::testing::TempDir()) / ("read_pack_sweep_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int refused = 0;
  for (std::size_t i = 0; i < pack.size(); i += 13) {
    std::string b = pack;
    b[i] = static_cast<char>(b[i] ^ 0xA5);
    {
      std::ofstream o(dir / "pack.bin", std::ios::binary | std::ios::trunc);
      o << b;
    }
    auto v = load_kokoro_voice("x", "ef_dora", kFx / "natural-1.onnx", dir / "pack.bin");
    if (!v) {
      ++refused;
      EXPECT_TRUE(v.error().code() == "read_voice_load" || v.error().code() == "read_voice_missing") << i;
    } else {
      EXPECT_EQ((*v)->style_rows(), 3u);
    }
  }
  EXPECT_GT(refused, 0);
  fs::remove_all(dir);
}

TEST(KokoroIds, VocabularyAndChunks) {
  EXPECT_EQ(kokoro_vocab(U' '), 16);
  EXPECT_EQ(kokoro_vocab(U'ˈ'), 156);
  EXPECT_EQ(kokoro_vocab(U'ᵻ'), 177);
  EXPECT_FALSE(kokoro_vocab(U'7'));
  EXPECT_EQ(kokoro_ids("hə7l"), (std::vector<std::int64_t>{50, 83, 54}));

  auto sizes = [](const std::vector<std::vector<std::int64_t>>& c) {
    std::vector<std::size_t> s;
    for (const auto& x : c) s.push_back(x.size());
    return s;
  };
  EXPECT_EQ(sizes(kokoro_chunks(std::vector<std::int64_t>(510, 43))), (std::vector<std::size_t>{510}));
  std::vector<std::int64_t> spaced(511, 43);
  spaced[300] = 16;
  EXPECT_EQ(sizes(kokoro_chunks(spaced)), (std::vector<std::size_t>{300, 210}));
  EXPECT_EQ(sizes(kokoro_chunks(std::vector<std::int64_t>(511, 43))), (std::vector<std::size_t>{510, 1}));
  std::vector<std::int64_t> lead(600, 43);
  lead[0] = 16;
  EXPECT_EQ(kokoro_chunks(lead)[0].size(), 510u) << "position 0 is never a cut";
  std::vector<std::int64_t> runs(700, 43);
  runs[200] = runs[201] = runs[202] = 16;
  auto c = kokoro_chunks(runs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].size(), 202u) << "the cut is the last space of the window";
  EXPECT_NE(c[1].front(), 16) << "spaces after a cut are skipped";
}

// The fixture model's output carries (id / 1000 + style[0]) * speed, 240 samples per id.
struct Decoded {
  std::vector<std::int64_t> ids;
  float style0 = 0;
  float speed = 0;
};
Decoded decode(const std::vector<float>& out, std::size_t n_padded, float speed) {
  Decoded d;
  d.speed = speed;
  d.style0 = out[0] / speed;  // id 0 first
  for (std::size_t i = 0; i < n_padded; ++i)
    d.ids.push_back(static_cast<std::int64_t>(std::lround((out[i] / speed - d.style0) * 1000)));
  return d;
}

TEST(KokoroVoice, RendersWithTheStyleRowOfTheChunkLength) {
  auto v = load_kokoro_voice("kokoro:ef_dora", "kokoro:ef_dora", kFx / "natural-1.onnx", kFx / "natural-voices-1.bin");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)->id(), "kokoro:ef_dora");
  EXPECT_EQ((*v)->style_rows(), 3u);
  // "de" is one unstressed word: phonemes "De" resolved to "de", ids d e.
  auto a = (*v)->synthesize("  de  ", 3.0f);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sample_rate, 24000u);
  EXPECT_EQ(*a->text, "de");
  ASSERT_EQ(a->samples->size(), 4u * 240);
  auto d = decode(*a->samples, 4, 2.0f);
  EXPECT_EQ(d.ids, (std::vector<std::int64_t>{0, 46, 47, 0}));
  EXPECT_NEAR(d.style0, 0.02f, 1e-5) << "2 ids use style row 1";
  EXPECT_NEAR((*a->samples)[0], 0.02f * 2.0f, 1e-5) << "speed 3.0 runs as 2.0";
  auto slow = (*v)->synthesize("de", 0.2f);
  ASSERT_TRUE(slow);
  EXPECT_NEAR((*slow->samples)[0], 0.02f * 0.5f, 1e-5);
  // A longer sentence uses the last of the three rows.
  auto longer = (*v)->synthesize("Tengo dos gatos.", 1.0f);
  ASSERT_TRUE(longer);
  EXPECT_NEAR((*longer->samples)[0], 0.03f, 1e-5);

  for (const char* blank : {"   ", "\u3000", "@#", "*"}) {
    auto e = (*v)->synthesize(blank, 1.0f);
    ASSERT_FALSE(e) << blank;
    EXPECT_EQ(e.error().code(), "read_empty") << blank;
  }
}

// An American voice runs the English front end; a long sentence is cut into chunks of at
// most 510 ids, each run with the style row of its length and padded with one 0 on each side.
TEST(KokoroVoice, EnglishSentencesAndChunks) {
  auto v = load_kokoro_voice("kokoro:af_heart", "af_heart", kFx / "natural-1.onnx", kFx / "natural-voices-1.bin");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)->style_rows(), 510u);
  auto en = english_resources(false);
  ASSERT_TRUE(en) << en.error();
  const auto ids = kokoro_ids((*en)->phonemize("Hello, world."));
  ASSERT_FALSE(ids.empty());
  auto a = (*v)->synthesize("Hello, world.", 1.0f);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->samples->size(), (ids.size() + 2) * 240);
  auto d = decode(*a->samples, ids.size() + 2, 1.0f);
  EXPECT_NEAR(d.style0, static_cast<float>(ids.size()) / 100.0f, 1e-4) << "row n - 1 for n ids";
  EXPECT_EQ(std::vector<std::int64_t>(d.ids.begin() + 1, d.ids.end() - 1), ids);

  std::string longer;
  for (int i = 0; i < 40; ++i) longer += "The quick brown fox jumps over the lazy dog. ";
  const auto chunks = kokoro_chunks(kokoro_ids((*en)->phonemize(longer)));
  ASSERT_GE(chunks.size(), 2u);
  std::size_t want = 0;
  for (const auto& c : chunks) want += (c.size() + 2) * 240;
  auto b = (*v)->synthesize(longer, 1.0f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->samples->size(), want);
  EXPECT_NEAR((*b->samples)[0], static_cast<float>(chunks[0].size()) / 100.0f, 1e-3) << "the first chunk uses its own row";
  EXPECT_LE(chunks[0].size(), 510u);
}

// A voice reads its own entry of the pack and no other: damage in one voice's array leaves the
// voices before and after it loading.
TEST(KokoroVoice, ADamagedEntryFailsOnlyItsVoice) {
  std::ifstream f(kFx / "natural-voices-1.bin", std::ios::binary);
  std::string pack((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto at = pack.find("af_heart.npy");  // the local header's name comes first
  ASSERT_NE(at, std::string::npos);
  const std::size_t header = at - 30;
  ASSERT_EQ(pack.compare(header, 4, "PK\x03\x04"), 0);
  auto u16 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(pack[i]) | (static_cast<unsigned char>(pack[i + 1]) << 8));
  };
  const std::size_t data = header + 30 + u16(header + 26) + u16(header + 28);
  const std::size_t size = u16(header + 18);  // compressed size (small fixture: below 64 KiB)
  ASSERT_GT(size, 16u);
  pack[data + size / 2] = static_cast<char>(pack[data + size / 2] ^ 0x5A);
  const fs::path dir = fs::path(::testing::TempDir()) / ("read_pack_entry_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream o(dir / "natural-voices-1.bin", std::ios::binary | std::ios::trunc);
    o << pack;
  }
  clear_kokoro_cache();
  for (const char* ok : {"ef_dora", "bf_emma", "hf_alpha"}) {
    auto v = load_kokoro_voice("id", ok, kFx / "natural-1.onnx", dir / "natural-voices-1.bin");
    EXPECT_TRUE(v) << ok << ": " << v.error().text();
  }
  auto bad = load_kokoro_voice("id", "af_heart", kFx / "natural-1.onnx", dir / "natural-voices-1.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "read_voice_load");
  EXPECT_TRUE(bad.error().text().starts_with("voice failed to load: " + (dir / "natural-voices-1.bin").string() + ": "))
      << bad.error().text();
  fs::remove_all(dir);
}

TEST(KokoroVoice, LoadErrors) {
  const auto model = kFx / "natural-1.onnx", pack = kFx / "natural-voices-1.bin";
  struct Case {
    std::string name;
    fs::path model, pack;
    std::string code, text;
  };
  const Case cases[] = {
      {"kokoro:zz_top", model, pack, "read_voice_load", "voice failed to load: unknown Kokoro voice 'zz_top'"},
      {"ef_dora", model, kFx / "missing.bin", "read_voice_missing", "voice files missing: " + (kFx / "missing.bin").string()},
      {"ff_siwis", model, pack, "read_voice_load", "voice failed to load: voice 'ff_siwis' needs espeak-ng, which this build leaves out"},
      {"em_nobody", model, pack, "read_voice_load", "voice failed to load: voice 'em_nobody' is not in " + pack.string()},
      {"ef_bad", model, pack, "read_voice_load", "voice failed to load: voice 'ef_bad' has shape [510, 255]"},
      {"af_bad", model, pack, "read_voice_load", "voice failed to load: voice 'af_bad' has shape [510, 255]"},
      {"am_broken", model, pack, "read_voice_load", "voice failed to load: voice 'am_broken': not an .npy array"},
      {"ef_dora", kFx / "no-model.onnx", pack, "read_voice_missing", "voice files missing: " + (kFx / "no-model.onnx").string()},
      {"ef_dora", model, model, "read_voice_load", ""},  // not an archive
  };
  clear_kokoro_cache();
  for (const auto& c : cases) {
    auto v = load_kokoro_voice("id", c.name, c.model, c.pack);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), c.code) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(v.error().text(), c.text);
    }
  }
  // A model whose inputs are declared in another order is refused at load.
  auto swapped = load_kokoro_voice("id", "ef_dora", kFx / "swapped.onnx", pack);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code(), "read_voice_load");
  EXPECT_NE(swapped.error().text().find("token ids"), std::string::npos) << swapped.error().text();
}

TEST(KokoroVoice, SessionCacheAndInferenceErrors) {
  const auto pack = kFx / "natural-voices-1.bin";
  clear_kokoro_cache();
  auto a = load_kokoro_voice("a", "ef_dora", kFx / "natural-1.onnx", pack);
  auto b = load_kokoro_voice("b", "ef_dora", kFx / "natural-1.onnx", pack);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->shares_session_with(**b));
  clear_kokoro_cache();
  auto c = load_kokoro_voice("c", "ef_dora", kFx / "natural-1.onnx", pack);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*a)->shares_session_with(**c));
  EXPECT_TRUE((*a)->synthesize("de", 1.0f)) << "a voice keeps its session after the cache is cleared";

  auto bad = load_kokoro_voice("d", "ef_dora", kFx / "int_output.onnx", pack);
  ASSERT_TRUE(bad);
  auto r = (*bad)->synthesize("de", 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "read_inference");
  EXPECT_TRUE((*bad)->synthesize("de", 1.0f).error().code() == "read_inference") << "the voice stays usable";
  clear_kokoro_cache();
}

// ---- system voices -----------------------------------------------------------------------

struct ServiceRig {
  std::shared_ptr<ScriptedSpeechService> svc = std::make_shared<ScriptedSpeechService>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ServiceRig() {
    set_speech_service(svc);
    set_system_voice_clock(clock);
  }
  ~ServiceRig() {
    set_speech_service(nullptr);
    set_system_voice_clock(nullptr);
  }
};

TEST(SystemVoices, ListingResolvingAndTheAutomaticChoice) {
  ServiceRig rig;
  EXPECT_EQ(system_voice_for_id("system:auto").error().code(), "read_no_voice") << "no voices listed";
  rig.svc->set_voices({
      {"en-us-classic", "Zed", "en-US", 300, false},
      {"com.apple.speech.synthesis.voice.alex", "Alex", "en-US", 2, false},
      {"en-us-plain", "Bea", "en-US", 2, false},
      {"novelty", "Bubbles", "en-US", 1, true},
      {"com.apple.eloquence.en-US.Eddy", "Eddy", "en-US", 1, false},
      {"he-1", "Carmit", "he-IL", 1, false},
      {"ar-1", "Maged", "ar-SA", 1, false},
      {"ja-1", "Kyoko", "ja-JP", 1, false},
      {"en-gb", "Daniel", "en-GB", 1, false},
      {"en-au", "Karen", "en-AU", 1, false},
  });
  auto list = system_voices();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].id, "system:ar-1");
  EXPECT_EQ(list[1].language, "en-AU");
  EXPECT_EQ(list[3].id, "system:en-us-classic") << "quality descending, clamped to 255";
  EXPECT_EQ(list[3].quality, 255);
  EXPECT_EQ(list[4].name, "Alex") << "equal quality: by name";

  EXPECT_EQ((*system_voice_for_id(""))->id(), "system:auto");
  EXPECT_FALSE((*system_voice_for_id("system:auto"))->identifier());
  EXPECT_EQ((*system_voice_for_id("he-1"))->id(), (*system_voice_for_id("system:he-1"))->id());
  EXPECT_EQ(system_voice_for_id("system:gone").error().text(), "voice files missing: gone");

  EXPECT_EQ(script_choice(U"אבג ابت").tag, "ar") << "a tie goes to the later row";
  EXPECT_EQ(script_choice(U"ひら漢字漢字漢").tag, "ja");
  EXPECT_EQ(script_choice(U"漢字漢字漢").tag, "zh");
  EXPECT_EQ(script_choice(U"hello").tag, "en");
  EXPECT_EQ(*auto_voice_identifier(U"hello", list), "en-us-classic");
  EXPECT_EQ(*auto_voice_identifier(U"שלום", list), "he-1");
  EXPECT_EQ(auto_voice_identifier(U"漢字", list).error().text(), "no Chinese voice is installed on this computer");
  const std::vector<SystemVoiceInfo> tie{{"system:com.apple.speech.synthesis.voice.a", "A", "en-US", 1},
                                         {"system:b", "B", "en-US", 1}};
  EXPECT_EQ(*auto_voice_identifier(U"hi", tie), "b") << "a classic voice loses a tie";
  const std::vector<SystemVoiceInfo> dialects{{"system:au", "A", "en-AU", 1}, {"system:gb", "Z", "en-GB", 1}};
  EXPECT_EQ(*auto_voice_identifier(U"hi", dialects), "gb");
  const std::vector<SystemVoiceInfo> french{{"system:fr1", "Amélie", "fr-FR", 1}, {"system:fr2", "Thomas", "fr-FR", 1}};
  EXPECT_EQ(*auto_voice_identifier(U"hello", french), "fr1") << "English falls back to the first voice";
  EXPECT_EQ(auto_voice_identifier(U"hello", {}).error().code(), "read_no_voice");
}

// Speech engines tag voices with ISO 639-3 codes (espeak-ng's Chinese voices are "cmn", "yue"
// and "hak"); the automatic choice looks for the two-letter tags of its script table.
TEST(SystemVoices, LanguageTagsOfTheEngines) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"zh-CN", "zh", 2},  {"cmn", "zh", 2},   {"cmn-LATN-PINYIN", "zh", 2}, {"yue", "zh", 1}, {"hak", "zh", 1},
      {"zho", "zh", 1},    {"arb", "ar", 2},   {"ar", "ar", 2},              {"heb", "he", 2}, {"EN-us", "en", 2},
      {"zha", "zh", 0},    {"arn", "ar", 0},   {"jam", "ja", 0},             {"hil", "hi", 0}, {"ja", "zh", 0},
      {"", "zh", 0},       {"en-US", "", 0}};
  for (auto [lang, tag, want] : cases) EXPECT_EQ(language_match(lang, tag), want) << lang << " for " << tag;

  // espeak-ng's own Chinese voices, in the order they are listed.
  const std::vector<SystemVoiceInfo> espeak{{"system:espeak-ng/Chinese (Cantonese)", "Chinese (Cantonese)", "yue", 0},
                                            {"system:espeak-ng/Chinese (Mandarin, latin as English)",
                                             "Chinese (Mandarin, latin as English)", "cmn", 0},
                                            {"system:espeak-ng/Hakka Chinese", "Hakka Chinese", "hak", 0},
                                            {"system:espeak-ng/English (America)", "English (America)", "en-US", 0}};
  auto zh = auto_voice_identifier(U"你好，世界。", espeak);
  ASSERT_TRUE(zh) << zh.error().text();
  EXPECT_EQ(*zh, "espeak-ng/Chinese (Mandarin, latin as English)") << "Mandarin before the other Chinese languages";
  const std::vector<SystemVoiceInfo> cantonese{espeak[0], espeak[3]};
  EXPECT_EQ(*auto_voice_identifier(U"你好", cantonese), "espeak-ng/Chinese (Cantonese)");
  EXPECT_EQ(*auto_voice_identifier(U"hello", espeak), "espeak-ng/English (America)");
}

TEST(SystemVoices, RateTable) {
  const std::pair<float, float> cases[] = {{1.0f, 0.5f}, {0.5f, 0.0f}, {1.5f, 0.5838f}, {2.5f, 0.6804f}, {0.3f, 0.0f}};
  for (auto [speed, rate] : cases) EXPECT_NEAR(system_voice_rate(speed), rate, 1e-3) << speed;
}

TEST(SystemVoices, BufferConversion) {
  const std::int16_t s16[] = {16384, -32768};
  auto c = convert_speech_buffer({SpeechBuffer::Format::Int16, 22050.9, 1, true, 2, s16});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(c->sample_rate, 22050u);
  const float stereo[] = {0.1f, 0.9f, 0.2f, 0.8f};
  c = convert_speech_buffer({SpeechBuffer::Format::Float32, 48000, 2, true, 2, stereo});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples, (std::vector<float>{0.1f, 0.2f})) << "the left channel only";
  EXPECT_FALSE(convert_speech_buffer({SpeechBuffer::Format::Other, 48000, 1, true, 2, stereo}));
  EXPECT_FALSE(convert_speech_buffer({SpeechBuffer::Format::Float32, 48000, 1, true, 0, stereo}));
}

TEST(SystemVoices, Rendering) {
  ServiceRig rig;
  {
    auto none = system_voice_for_id("system:auto");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "read_no_voice");
  }
  rig.svc->set_voices({{"en1", "Ann", "en-US", 1, false}, {"he1", "Dan", "he-IL", 1, false}});
  rig.svc->int16 = {"he1"};
  auto v = system_voice_for_id("system:auto");
  ASSERT_TRUE(v);
  auto a = (*v)->synthesize("  Hello there. ", 2.0f);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a->text, "Hello there.");
  EXPECT_EQ(a->sample_rate, 22050u);
  auto req = rig.svc->requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].identifier, "en1");
  EXPECT_NEAR(req[0].rate, 0.6804f, 1e-3);
  auto h = (*v)->synthesize("שלום", 1.0f);
  ASSERT_TRUE(h);
  EXPECT_EQ(rig.svc->requests().back().identifier, "he1");
  EXPECT_EQ((*v)->synthesize(" ", 1.0f).error().code(), "read_empty");
}

TEST(SystemVoices, SilentServicesTimeOut) {
  ServiceRig rig;
  rig.svc->set_voices({{"mute", "Mute", "en-US", 1, false}, {"open", "Open", "en-US", 1, false}});
  rig.svc->silent = {"mute"};
  rig.svc->no_end = {"open"};
  std::thread driver([&] {
    for (int i = 0; i < 400; ++i)
      if (!rig.clock->advance_when_waiting(std::chrono::milliseconds(100), 1, std::chrono::milliseconds(500))) break;
  });
  auto mute = system_voice_for_id("system:mute");
  auto r = (*mute)->synthesize("Hello", 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "synthesis failed: the system voice produced no audio (is the app's main loop running?)");
  // Without an end marker the sentence ends 3 s after the last buffer, with what arrived.
  auto open = system_voice_for_id("system:open");
  auto a = (*open)->synthesize("Hello", 1.0f);
  driver.join();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->samples->empty());
}

// A natural voice hands Hebrew sentences to the automatic system voice.
TEST(KokoroVoice, HebrewGoesToTheSystemVoice) {
  ServiceRig rig;
  auto v = load_kokoro_voice("x", "ef_dora", kFx / "natural-1.onnx", kFx / "natural-voices-1.bin");
  ASSERT_TRUE(v);
  auto none = (*v)->synthesize("hola א", 1.0f);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "read_no_voice");
  rig.svc->set_voices({{"he1", "Dan", "he-IL", 1, false}});
  auto a = (*v)->synthesize("hola א", 1.0f);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sample_rate, 22050u);
  clear_kokoro_cache();
}

}  // namespace
}  // namespace bf::read
