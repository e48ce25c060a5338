// Weight lookup with type and shape checks, and the legacy whisper ".bin" reader on valid and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/native/core/core.hpp"
#include "engine_log_capture.hpp"
#include "temp_dir.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace {

using bf::gguf_fixture::LegacyWhisperLayout;

TEST(TensorLookup, EachMismatchHasItsMessage) {
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 384, 2), "w");
  const ggml_type f32[] = {GGML_TYPE_F32};
  const ggml_type f16_q8[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0};
  const int64_t ne_384[] = {384};
  const int64_t ne_384_2[] = {384, 2};
  const int64_t ne_384_3[] = {384, 3};
  struct Case {
    const char* name;
    const ggml_type* types;
    size_t n_types;
    const int64_t* ne;
    size_t n_ne;
    std::string message;  // empty: found
  } cases[] = {
      {"absent", f32, 1, ne_384_2, 2, "fam: missing tensor \"absent\""},
      {"w", f16_q8, 2, ne_384_2, 2, "fam: tensor \"w\" type mismatch: expected one of {f16,q8_0}, got f32"},
      {"w", f32, 0, ne_384_2, 2, "fam: tensor \"w\" type mismatch: expected one of {}, got f32"},
      {"w", f32, 1, ne_384, 0, "fam: bad expected_ne size 0 for \"w\""},
      {"w", f32, 1, ne_384_3, 2, "fam: tensor \"w\" shape mismatch: expected ne[1]=3, got 2"},
      {"w", f32, 1, ne_384, 1, "fam: tensor \"w\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"w", f32, 1, ne_384_2, 2, ""},
  };
  for (const auto& c : cases) {
    bf::test::EngineLogCapture cap;
    ggml_tensor* t = transcribe::get_tensor_checked(ctx, c.name, c.types, c.n_types, c.ne, c.n_ne, "fam");
    EXPECT_EQ(t == nullptr, !c.message.empty()) << c.message;
    if (!c.message.empty()) {
      EXPECT_TRUE(cap.contains(3, c.message)) << c.message;
    } else {
      EXPECT_TRUE(cap.lines().empty());
    }
  }
  ggml_free(ctx);
}

TEST(LegacyWhisper, ValidFileIsReadIntoItsRecord) {
  const auto dir = bf::test::fresh_dir();
  LegacyWhisperLayout layout;
  std::vector<float> bias(384);
  for (int i = 0; i < 384; ++i) bias[i] = 0.5f * i;
  layout.tensors = {{"encoder.conv1.bias", 0, {384, 1}, {}}, {"decoder.w", 8, {64, 2}, {}}};
  layout.tensors[0].payload.resize(384 * 4);
  std::memcpy(layout.tensors[0].payload.data(), bias.data(), 384 * 4);
  ASSERT_TRUE(bf::gguf_fixture::write_legacy_whisper(dir / "ok.bin", layout));
  transcribe::LegacyWhisperFile f;
  ASSERT_EQ(transcribe::load_legacy_whisper_bin((dir / "ok.bin").c_str(), &f), 0);
  EXPECT_EQ(f.path, (dir / "ok.bin").string());
  EXPECT_EQ(f.n_vocab, 51865);
  EXPECT_EQ(f.n_audio_state, 384);
  EXPECT_EQ(f.n_text_layer, 4);
  EXPECT_EQ(f.ftype, 1);
  EXPECT_EQ(f.multilingual, 1);
  EXPECT_EQ(f.n_languages, 99);
  EXPECT_EQ(f.mel_filters.size(), 80u * 201u);
  EXPECT_FLOAT_EQ(f.mel_filters[5], 0.005f);
  EXPECT_EQ(f.vocab, layout.vocab);
  ASSERT_EQ(f.tensors.size(), 2u);
  EXPECT_EQ(f.tensors[0].name, "encoder.conv1.bias");
  EXPECT_EQ(f.tensors[0].nbytes, 384u * 4u);
  EXPECT_EQ(f.tensors[0].ne[0], 384);
  EXPECT_EQ(f.tensors[0].ne[2], 1);
  EXPECT_EQ(f.tensors[1].ttype, 8);
  EXPECT_EQ(f.tensors[1].nbytes, 2u * 2u * 34u);  // two Q8_0 blocks per row
  EXPECT_EQ(f.tensors[1].offset, f.tensors[0].offset + 384 * 4 + 3 * 4 + 2 * 4 + 9);

  // The payload streams into a backend tensor.
  transcribe::BackendSelection sel;
  ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "whisper", &sel), 0);
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* dst = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 384);
  ggml_set_name(dst, "encoder.conv1.bias");
  ggml_tensor* wrong = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 383);
  ggml_set_name(wrong, "small");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel.primary);
  const std::string path = (dir / "ok.bin").string();
  ASSERT_EQ(transcribe::stream_legacy_tensors(path.c_str(), {{dst, f.tensors[0].offset, f.tensors[0].nbytes}}, "ws"), 0);
  std::vector<float> back(384);
  ggml_backend_tensor_get(dst, back.data(), 0, 384 * 4);
  EXPECT_EQ(back, bias);
  EXPECT_EQ(transcribe::stream_legacy_tensors(path.c_str(), {}, "ws"), 0);
  {
    bf::test::EngineLogCapture cap;
    EXPECT_EQ(transcribe::stream_legacy_tensors(path.c_str(), {{wrong, f.tensors[0].offset, f.tensors[0].nbytes}}, "ws"), 4);
    EXPECT_TRUE(cap.contains(3, "ws: tensor \"small\" byte-size mismatch (.bin says 1536, ggml expects 1532)"));
    EXPECT_EQ(transcribe::stream_legacy_tensors(path.c_str(), {{nullptr, 0, 0}}, "ws"), 4);
    EXPECT_TRUE(cap.contains(3, "ws: stream slot has null dst tensor"));
    const uint64_t end = bf::gguf_fixture::file_size(dir / "ok.bin");
    EXPECT_EQ(transcribe::stream_legacy_tensors(path.c_str(), {{dst, end - 100, 1536}}, "ws"), 4);
    EXPECT_TRUE(cap.contains(3, "ws: short read for tensor \"encoder.conv1.bias\""));
    EXPECT_EQ(transcribe::stream_legacy_tensors((dir / "gone.bin").c_str(), {{dst, 0, 1536}}, "ws"), 4);
    EXPECT_TRUE(cap.contains(3, "ws: failed to reopen " + (dir / "gone.bin").string() + " for tensor data"));
  }
  transcribe::guarded_buffer_free(buf);
  ggml_free(ctx);
}

TEST(LegacyWhisper, LanguageCountFollowsTheVocabulary) {
  const auto dir = bf::test::fresh_dir();
  const std::tuple<int32_t, int, int> cases[] = {{51865, 1, 99}, {51866, 1, 100}, {51864, 0, 99}};
  for (auto [n_vocab, multilingual, languages] : cases) {
    LegacyWhisperLayout layout;
    layout.n_vocab = n_vocab;
    ASSERT_TRUE(bf::gguf_fixture::write_legacy_whisper(dir / "v.bin", layout));
    transcribe::LegacyWhisperFile f;
    ASSERT_EQ(transcribe::load_legacy_whisper_bin((dir / "v.bin").c_str(), &f), 0);
    EXPECT_EQ(f.multilingual, multilingual) << n_vocab;
    EXPECT_EQ(f.n_languages, languages) << n_vocab;
  }
}

struct DamagedCase {
  const char* what;
  void (*damage)(LegacyWhisperLayout&);
  transcribe_status want;
  std::string message;  // the start of the one line logged after "whisper-bin: "; empty: success
};

class DamagedLegacyWhisper : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLegacyWhisper, FailsWithItsStatusAndMessage) {
  const auto& c = GetParam();
  const auto dir = bf::test::fresh_dir();
  LegacyWhisperLayout layout;
  c.damage(layout);
  ASSERT_TRUE(bf::gguf_fixture::write_legacy_whisper(dir / "d.bin", layout));
  bf::test::EngineLogCapture cap;
  transcribe::LegacyWhisperFile f;
  EXPECT_EQ(transcribe::load_legacy_whisper_bin((dir / "d.bin").c_str(), &f), c.want);
  if (c.message.empty()) {
    EXPECT_TRUE(cap.lines().empty());
  } else {
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].first, 3);
    EXPECT_EQ(cap.lines()[0].second.rfind("whisper-bin: " + c.message, 0), 0u) << cap.lines()[0].second;
  }
  // Through the C interface the same file never crashes and never gives a model.
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "d.bin").c_str(), nullptr, &m), c.want == 0 ? 2 : c.want);
  EXPECT_EQ(m, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Legacy, DamagedLegacyWhisper,
    testing::Values(
        DamagedCase{"bad_magic", [](LegacyWhisperLayout& s) { s.magic = 0x46554747; }, 4,
                    "bad magic 0x46554747 (expected 0x67676d6c for legacy whisper .bin)"},
        DamagedCase{"geometry", [](LegacyWhisperLayout& s) { s.n_audio_layer = 65; }, 5,
                    "hparams do not match a known Whisper geometry (n_audio_layer=65 n_text_layer=4 n_mels=80 "
                    "n_vocab=51865) — refusing to load as Whisper"},
        DamagedCase{"state_not_multiple", [](LegacyWhisperLayout& s) { s.n_text_head = 7; }, 5,
                    "hparams do not match a known Whisper geometry"},
        DamagedCase{"negative_ftype", [](LegacyWhisperLayout& s) { s.ftype = -1; }, 5,
                    "hparams do not match a known Whisper geometry"},
        DamagedCase{"n_mel_disagrees", [](LegacyWhisperLayout& s) { s.mel_n_mel = 128; }, 4,
                    "mel filter n_mel=128 disagrees with hparams n_mels=80"},
        DamagedCase{"n_fft_200", [](LegacyWhisperLayout& s) { s.mel_n_fft = 200; }, 4,
                    "mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        DamagedCase{"vocab_plus_64",
                    [](LegacyWhisperLayout& s) { s.vocab.assign(static_cast<size_t>(s.n_vocab) + 64, std::string()); },
                    0, ""},
        DamagedCase{"vocab_plus_65", [](LegacyWhisperLayout& s) { s.n_vocab_entries = s.n_vocab + 65; }, 4,
                    "implausible vocab count 51930 (hparams n_vocab=51865)"},
        DamagedCase{"vocab_absurd_length", [](LegacyWhisperLayout& s) { s.vocab[1] = std::string(1025, 'a'); }, 4,
                    "vocab token 1 claims absurd length 1025"},
        DamagedCase{"vocab_short",
                    [](LegacyWhisperLayout& s) {
                      s.n_vocab_entries = 5;
                      s.tensors.clear();
                    },
                    4, "short read on vocab token 3 length"},
        DamagedCase{"q8_1", [](LegacyWhisperLayout& s) { s.tensors[0].ttype = 9; }, 4, "unknown ttype 9"},
        DamagedCase{"q4_0_row_48", [](LegacyWhisperLayout& s) { s.tensors = {{"enc.w", 2, {48, 2}, {1, 2, 3}}}; }, 4,
                    "tensor \"enc.w\" has 0 nbytes (type=q4_0, ne=[48,2,1,1] not a multiple of block size)"},
        DamagedCase{"n_dims_5", [](LegacyWhisperLayout& s) { s.tensors[0].ne = {1, 1, 1, 1, 1}; }, 4,
                    "tensor n_dims=5 out of range"},
        DamagedCase{"dim_zero", [](LegacyWhisperLayout& s) { s.tensors[0].ne = {384, 0}; }, 4,
                    "tensor dim ne[1]=0 non-positive"},
        DamagedCase{"long_name", [](LegacyWhisperLayout& s) { s.tensors[0].name = std::string(257, 'n'); }, 4,
                    "tensor name_len=257 out of range"},
        DamagedCase{"stray_bytes", [](LegacyWhisperLayout& s) { s.trailing = {1, 2}; }, 4,
                    "truncated tensor header (after 1 tensors)"},
        DamagedCase{"payload_cut", [](LegacyWhisperLayout& s) { s.tensors[0].payload.assign(100, 0); }, 4,
                    "tensor \"encoder.conv1.bias\" payload runs past end of file"},
        DamagedCase{"size_overflows",
                    [](LegacyWhisperLayout& s) { s.tensors[0] = {"big", 0, {0x7fffffff, 0x7fffffff, 0x7fffffff}, {1}}; },
                    4, "tensor \"big\" has 0 nbytes"},
        DamagedCase{"size_beyond_file",
                    [](LegacyWhisperLayout& s) { s.tensors[0] = {"big", 0, {65536, 65536}, {1}}; },
                    4, "tensor \"big\" payload runs past end of file (offset="},
        DamagedCase{"no_tensors", [](LegacyWhisperLayout& s) { s.tensors.clear(); }, 4, "file declares no tensors"}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.what); });

// Every single-byte corruption of the header, vocabulary and tensor records is refused or
// read, never a crash; a file read as valid still has every payload inside the file.
TEST(LegacyWhisper, EveryCorruptedStructureByteIsHandled) {
  const auto dir = bf::test::fresh_dir();
  LegacyWhisperLayout layout;
  layout.tensors = {{"a", 0, {4, 2}, {}}, {"b", 8, {32, 1}, {}}};
  const std::vector<uint8_t> good = bf::gguf_fixture::legacy_whisper_bytes(layout);
  const size_t filters_end = 4 + 13 * 4 + 80 * 201 * 4;
  std::vector<size_t> positions;
  for (size_t i = 0; i < 4 + 13 * 4; ++i) positions.push_back(i);
  for (size_t i = filters_end; i < good.size(); ++i) positions.push_back(i);
  bf::test::EngineLogCapture quiet;
  int refused = 0;
  for (size_t at : positions) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(good[at] ^ 0x40)}) {
      if (value == good[at]) continue;
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "bad.bin", bad));
      transcribe::LegacyWhisperFile f;
      if (transcribe::load_legacy_whisper_bin((dir / "bad.bin").c_str(), &f) != 0) {
        ++refused;
        continue;
      }
      for (const auto& t : f.tensors) EXPECT_LE(t.offset + t.nbytes, bad.size()) << at;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(LegacyWhisper, ShortFilesAndMissingFiles) {
  const auto dir = bf::test::fresh_dir();
  transcribe::LegacyWhisperFile f;
  EXPECT_EQ(transcribe::load_legacy_whisper_bin((dir / "none.bin").c_str(), &f), 3);
  EXPECT_EQ(transcribe::load_legacy_whisper_bin(nullptr, &f), 1);
  ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "two.bin", {'l', 'm'}));
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(transcribe::load_legacy_whisper_bin((dir / "two.bin").c_str(), &f), 4);
  EXPECT_TRUE(cap.contains(3, "whisper-bin: short read on magic"));
  std::vector<uint8_t> full = bf::gguf_fixture::legacy_whisper_bytes(LegacyWhisperLayout{});
  full.resize(4 + 4 * 11 + 4 + 100);  // cut inside the mel filterbank
  ASSERT_TRUE(bf::gguf_fixture::write_bytes(dir / "cut.bin", full));
  EXPECT_EQ(transcribe::load_legacy_whisper_bin((dir / "cut.bin").c_str(), &f), 4);
  EXPECT_TRUE(cap.contains(3, "whisper-bin: short read on mel filterbank (16080 floats)"));
}

}  // namespace
