// Loading model files: architecture recognition, capability and language readers, key
// getters, and damaged files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/native/core/core.hpp"
#include "engine_log_capture.hpp"
#include "temp_dir.hpp"
#include "tests/fixtures/native_stub_family/stub_family.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace {

using bf::gguf_fixture::GgufBuilder;

struct Loaded {
  transcribe_status status;
  transcribe_model* model;
  ~Loaded() { transcribe_model_free(model); }
};

Loaded load(const std::filesystem::path& p, const transcribe_model_load_params* params = nullptr) {
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  transcribe_status st = transcribe_model_load_file(p.c_str(), params, &m);
  return {st, m};
}

TEST(ModelLoad, EveryRegisteredArchitectureIsRecognised) {
  const auto names = transcribe::known_architectures();
  const std::vector<std::string> expected = {
      "parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime", "canary_qwen", "whisper",
      "moonshine", "moonshine_streaming", "sensevoice", "funasr_nano", "gigaam", "granite_speech",
      "granite_speech_nar", "medasr", "moss", "sortformer"};
  ASSERT_EQ(names, expected);
  const auto dir = bf::test::fresh_dir();
  bf::test::EngineLogCapture cap;
  for (const auto& name : names) {
    const auto path = dir / (name + ".gguf");
    ASSERT_TRUE(GgufBuilder(name)
                    .set_str("stt.variant", "tiny-" + name)
                    .set_bool("stt.capability.translate", true)
                    .set_bool("stt.capability.lang_detect", true)
                    .set_bool("stt.capability.streaming", false)
                    .set_str_array("general.languages", {"en", "de", "fr"})
                    .set_str_array("stt.translation.target_languages", {"en", "de"})
                    .set_str_array("stt.translation.pairs", {"de>en", "fr>en"})
                    .set_str("general.name", "fixture " + name)
                    .set_u32("stt.some.count", 3)
                    .write(path));
    {
      // A family this build lacks: recognised, refused as not implemented.
      Loaded l = load(path);
      if (transcribe::find_arch(name)->load == nullptr) {
        EXPECT_EQ(l.status, 2) << name;
        EXPECT_EQ(l.model, nullptr);
      }
    }
    bf::test::ScopedStubFamily stub(name);
    Loaded l = load(path);
    ASSERT_EQ(l.status, 0) << name;
    ASSERT_NE(l.model, nullptr);
    EXPECT_STREQ(transcribe_model_arch_string(l.model), name.c_str());
    EXPECT_EQ(transcribe_model_variant_string(l.model), "tiny-" + name);
    EXPECT_STREQ(transcribe_model_backend(l.model), "cpu");
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(caps.lang_detect, 1);
    EXPECT_EQ(caps.streaming, 0);
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[2], "fr");
    ASSERT_EQ(caps.n_translation_targets, 2);
    EXPECT_STREQ(caps.translation_targets[1], "de");
    EXPECT_TRUE(transcribe::translation_pair_allowed(l.model, "de", "en"));
    EXPECT_FALSE(transcribe::translation_pair_allowed(l.model, "en", "de"));
    EXPECT_EQ(l.model->metadata.at("general.name"), "fixture " + name);
    EXPECT_EQ(l.model->metadata.count("stt.some.count"), 0u);  // only string-valued keys
  }
}

TEST(ModelLoad, CapabilitiesCopyOnlyWhatTheCallerOwns) {
  const auto dir = bf::test::fresh_dir();
  bf::test::ScopedStubFamily stub("sensevoice");
  ASSERT_TRUE(GgufBuilder("sensevoice").set_bool("stt.capability.streaming", true)
                  .set_str_array("general.languages", {"zh"}).write(dir / "m.gguf"));
  Loaded l = load(dir / "m.gguf");
  ASSERT_EQ(l.status, 0);
  transcribe_capabilities caps;
  std::memset(&caps, 0x77, sizeof caps);
  caps.struct_size = 31;
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.struct_size, 31u);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&caps)[31], 0x77);  // beyond the caller's record
  EXPECT_EQ(caps.max_audio_ms, 0x7777777777777777u);
  caps.struct_size = 30;
  EXPECT_EQ(transcribe_model_get_capabilities(l.model, &caps), 14);
}

TEST(ModelLoad, RefusedFilesAndRequests) {
  const auto dir = bf::test::fresh_dir();
  bf::test::ScopedStubFamily stub("parakeet");
  ASSERT_TRUE(GgufBuilder("parakeet").write(dir / "good.gguf"));
  ASSERT_TRUE(GgufBuilder("Parakeet").write(dir / "case.gguf"));
  ASSERT_TRUE(GgufBuilder("unknown_family").write(dir / "unknown.gguf"));
  ASSERT_TRUE(GgufBuilder("parakeet").set_u32("stt.variant", 2).write(dir / "variant_int.gguf"));
  ASSERT_TRUE(GgufBuilder().set_str("general.name", "no arch").write(dir / "no_arch.gguf"));
  ASSERT_TRUE(GgufBuilder().set_u32("general.architecture", 1).write(dir / "arch_int.gguf"));
  ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "three.bin", {'G', 'G', 'U'}));
  ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "text.txt", std::vector<uint8_t>(64, 'a')));

  struct Case {
    std::string file;
    transcribe_status want;
    std::string message;  // empty: no line expected
  } cases[] = {
      {"good.gguf", 0, ""},
      {"case.gguf", 5, ""},
      {"unknown.gguf", 5, ""},
      {"variant_int.gguf", 4, ""},
      {"no_arch.gguf", 4, ""},
      {"arch_int.gguf", 4, ""},
      {"missing.gguf", 3, ""},
      {"three.bin", 4, "transcribe_model_load_file: short read on file magic for " + (dir / "three.bin").string()},
      {"text.txt", 4, ""},
  };
  for (const auto& c : cases) {
    bf::test::EngineLogCapture cap;
    Loaded l = load(dir / c.file);
    EXPECT_EQ(l.status, c.want) << c.file;
    EXPECT_EQ(l.status == 0, l.model != nullptr) << c.file;
    if (!c.message.empty()) {
      EXPECT_TRUE(cap.contains(3, c.message)) << c.file;
    }
  }

  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = 7;
  {
    bf::test::EngineLogCapture cap;
    EXPECT_EQ(load(dir / "good.gguf", &params).status, 1);
    EXPECT_TRUE(cap.contains(3, "transcribe_model_load_file: invalid backend request 7"));
  }
  params.backend = -1;
  EXPECT_EQ(load(dir / "good.gguf", &params).status, 1);
  params.backend = 0;
  params.struct_size = 16;
  EXPECT_EQ(load(dir / "good.gguf", &params).status, 14);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, nullptr), 1);
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), 1);
  EXPECT_EQ(m, nullptr);
}

// Damaged files: each fails with its status and message, and none crashes (also run under
// AddressSanitizer).
TEST(DamagedModelFile, TruncatedWrongTypeAndWrongShape) {
  const auto dir = bf::test::fresh_dir();
  bf::test::ScopedStubFamily stub("gigaam");
  GgufBuilder good("gigaam");
  good.set_str_array("general.languages", {"ru"}).add_f32("stub.weight", {4, 2}).add_f32("other", {64, 16});
  ASSERT_TRUE(good.write(dir / "good.gguf"));
  {
    Loaded l = load(dir / "good.gguf");
    ASSERT_EQ(l.status, 0);
  }
  const uint64_t size = bf::gguf_fixture::file_size(dir / "good.gguf");
  ASSERT_GT(size, 200u);
  // Cut inside the tensor data, inside the tensor infos, and inside the header.
  for (uint64_t keep : {size - 17, size / 2, uint64_t{40}, uint64_t{10}, uint64_t{4}}) {
    std::filesystem::copy_file(dir / "good.gguf", dir / "cut.gguf", std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(bf::gguf_fixture::truncate_file(dir / "cut.gguf", keep));
    bf::test::EngineLogCapture cap;
    Loaded l = load(dir / "cut.gguf");
    EXPECT_EQ(l.status, 4) << keep;
    EXPECT_EQ(l.model, nullptr);
    if (keep == size - 17) {
      EXPECT_TRUE(cap.contains("stub: short read for tensor \"other\"")) << keep;
    }
  }
  {
    GgufBuilder b = good;
    ASSERT_TRUE(b.retype("stub.weight", GGML_TYPE_F16).write(dir / "type.gguf"));
    bf::test::EngineLogCapture cap;
    Loaded l = load(dir / "type.gguf");
    EXPECT_EQ(l.status, 4);
    EXPECT_TRUE(cap.contains(3, "stub: tensor \"stub.weight\" type mismatch: expected one of {f32}, got f16"));
  }
  {
    GgufBuilder b = good;
    ASSERT_TRUE(b.reshape("stub.weight", {4, 3}).write(dir / "shape.gguf"));
    bf::test::EngineLogCapture cap;
    Loaded l = load(dir / "shape.gguf");
    EXPECT_EQ(l.status, 4);
    EXPECT_TRUE(cap.contains(3, "stub: tensor \"stub.weight\" shape mismatch: expected ne[1]=2, got 3"));
  }
  {
    std::filesystem::copy_file(dir / "good.gguf", dir / "magic.gguf");
    ASSERT_TRUE(bf::gguf_fixture::overwrite_bytes(dir / "magic.gguf", 0, "GGUX"));
    EXPECT_EQ(load(dir / "magic.gguf").status, 4);
  }
}

// Every single-byte corruption of a small model's header, keys and tensor infos is refused
// or loaded, never a crash.
TEST(DamagedModelFile, EveryCorruptedHeaderByteIsHandled) {
  const auto dir = bf::test::fresh_dir();
  bf::test::ScopedStubFamily stub("moss");
  ASSERT_TRUE(GgufBuilder("moss")
                  .set_str("stt.variant", "v")
                  .set_str_array("general.languages", {"en", "fr"})
                  .set_bool("stt.capability.streaming", true)
                  .add_f32("stub.weight", {4, 2})
                  .add_typed("q", GGML_TYPE_Q8_0, {32, 2})
                  .write(dir / "good.gguf"));
  std::vector<uint8_t> good;
  {
    std::ifstream f(dir / "good.gguf", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(f), {});
  }
  gguf_init_params gp{true, nullptr};
  gguf_context* meta = gguf_init_from_file((dir / "good.gguf").c_str(), gp);
  ASSERT_NE(meta, nullptr);
  const size_t header_end = gguf_get_data_offset(meta);
  gguf_free(meta);
  bf::test::EngineLogCapture quiet;
  int loaded = 0, refused = 0;
  for (size_t at = 0; at < header_end; ++at) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(good[at] ^ 0x01)}) {
      if (value == good[at]) continue;
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "bad.gguf", bad));
      Loaded l = load(dir / "bad.gguf");
      EXPECT_EQ(l.status == 0, l.model != nullptr) << at;
      (l.status == 0 ? loaded : refused)++;
    }
  }
  EXPECT_GT(refused, 0);
  std::printf("corrupted headers: %d loaded, %d refused\n", loaded, refused);
}

TEST(LegacyHandOff, WhisperMagicNeverReachesTheGgufReader) {
  const auto dir = bf::test::fresh_dir();
  bf::gguf_fixture::LegacyWhisperLayout layout;
  ASSERT_TRUE(bf::gguf_fixture::write_legacy_whisper(dir / "ok.bin", layout));
  layout.n_mels = 81;
  ASSERT_TRUE(bf::gguf_fixture::write_legacy_whisper(dir / "foreign.bin", layout));
  ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "lmgg_only.bin", {'l', 'm', 'g', 'g', 'G', 'G', 'U', 'F'}));
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(load(dir / "ok.bin").status, 2);          // valid, but no whisper family built
  EXPECT_EQ(load(dir / "foreign.bin").status, 5);     // not a whisper geometry
  EXPECT_EQ(load(dir / "lmgg_only.bin").status, 4);
  EXPECT_TRUE(cap.contains("whisper-bin: short read on hparams"));

  static int calls = 0;
  transcribe::set_legacy_whisper_loader([](const char*, const transcribe_model_load_params*, transcribe_model** out) {
    ++calls;
    *out = new transcribe_model();  // a half-built model that the core must delete
    return transcribe_status{4};
  });
  Loaded l = load(dir / "lmgg_only.bin");
  transcribe::set_legacy_whisper_loader(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(l.status, 4);
  EXPECT_EQ(l.model, nullptr);
}

TEST(GgufGetters, ResultConventions) {
  const auto dir = bf::test::fresh_dir();
  ASSERT_TRUE(GgufBuilder("x")
                  .set_str("s", "text")
                  .set_u32("u", 0x80000001u)
                  .set_i32("i", -5)
                  .set_f32("f", 1.5f)
                  .set_bool("b", true)
                  .set_str_array("sa", {"a", "b"})
                  .set_i32_array("ia", {1, -2, 3})
                  .write(dir / "k.gguf"));
  gguf_init_params gp{};
  gp.no_alloc = true;
  gguf_context* ctx = gguf_init_from_file((dir / "k.gguf").c_str(), gp);
  ASSERT_NE(ctx, nullptr);
  using namespace transcribe;
  std::string s = "keep";
  uint32_t u = 7;
  int32_t i = 9;
  float f = 2.0f;
  std::vector<std::string> sa;
  std::vector<int32_t> ia;
  EXPECT_EQ(gguf_get_opt_string(ctx, "absent", &s), 0);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(gguf_get_opt_string(ctx, "u", &s), 2);
  EXPECT_EQ(gguf_get_opt_string(ctx, "s", &s), 1);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(gguf_get_opt_u32(ctx, "i", &u), 2);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(gguf_get_opt_u32(ctx, "u", &u), 1);
  EXPECT_EQ(gguf_get_opt_int(ctx, "u", &i), 1);
  EXPECT_LT(i, 0);  // an unsigned value above 2^31 is stored as a negative signed value
  EXPECT_EQ(gguf_get_opt_int(ctx, "i", &i), 1);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(gguf_get_opt_int(ctx, "f", &i), 2);
  EXPECT_EQ(gguf_get_opt_f32(ctx, "f", &f), 1);
  EXPECT_FLOAT_EQ(f, 1.5f);
  EXPECT_EQ(gguf_get_opt_string_array(ctx, "ia", &sa), 2);
  EXPECT_EQ(gguf_get_opt_string_array(ctx, "sa", &sa), 1);
  EXPECT_EQ(sa, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gguf_get_opt_i32_array(ctx, "sa", &ia), 2);
  EXPECT_EQ(gguf_get_opt_i32_array(ctx, "ia", &ia), 1);
  EXPECT_EQ(ia, (std::vector<int32_t>{1, -2, 3}));

  bf::test::EngineLogCapture cap;
  EXPECT_EQ(gguf_require_u32(ctx, "i", "fam", &u), 4);
  EXPECT_TRUE(cap.contains(3, "fam: required KV \"i\" missing or wrong type"));
  EXPECT_EQ(gguf_require_string(ctx, "s", "fam", &s), 0);
  EXPECT_EQ(gguf_require_f32(ctx, "nope", "fam", &f), 4);
  bool b = false;
  EXPECT_EQ(gguf_get_bool_or(ctx, "absent", "fam", true, &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(gguf_get_bool_or(ctx, "s", "fam", false, &b), 4);
  EXPECT_TRUE(cap.contains(3, "fam: optional KV \"s\" has wrong type"));
  EXPECT_EQ(gguf_get_i32_or(ctx, "u", "fam", 3, &i), 4);  // signed 32-bit only
  EXPECT_EQ(gguf_get_i32_or(ctx, "absent", "fam", 3, &i), 0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(gguf_get_string_or(ctx, "absent", "fam", "dflt", &s), 0);
  EXPECT_EQ(s, "dflt");
  gguf_free(ctx);
}

TEST(GgufGetters, LanguageListsStopAtAMistypedList) {
  const auto dir = bf::test::fresh_dir();
  ASSERT_TRUE(GgufBuilder("x")
                  .set_str_array("general.languages", {"en", "es"})
                  .set_i32_array("stt.translation.pairs", {1, 2})
                  .set_u32("stt.capability.streaming", 1)
                  .write(dir / "k.gguf"));
  gguf_init_params gp{};
  gp.no_alloc = true;
  gguf_context* ctx = gguf_init_from_file((dir / "k.gguf").c_str(), gp);
  ASSERT_NE(ctx, nullptr);
  transcribe_model m;
  EXPECT_EQ(transcribe::read_language_lists(ctx, &m), 4);
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "es"}));
  EXPECT_EQ(m.caps.n_languages, 2);
  EXPECT_EQ(transcribe::read_capability_flags(ctx, &m.caps), 4);
  EXPECT_EQ(transcribe::read_language_lists(nullptr, &m), 1);
  EXPECT_EQ(transcribe::read_capability_flags(nullptr, &m.caps), 1);
  gguf_free(ctx);

  EXPECT_TRUE(transcribe::translation_pair_allowed(&m, nullptr, nullptr));  // no pairs listed
  transcribe::set_translation_pairs(&m, {"en>es"});
  EXPECT_FALSE(transcribe::translation_pair_allowed(&m, "", "es"));
  EXPECT_TRUE(transcribe::translation_pair_allowed(&m, "en", "es"));
}

}  // namespace
