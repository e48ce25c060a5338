// Damaged and mismatched model folders: a missing file, a graph with other input or output
// names, a truncated or garbage graph and broken vocabularies each give a clear error at
// load, never a crash inside the runtime. Also run under AddressSanitizer.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/onnx/canary/canary.hpp"
#include "engine/onnx/cohere/cohere.hpp"
#include "engine/onnx/gigaam/gigaam.hpp"
#include "engine/onnx/moonshine/moonshine.hpp"
#include "engine/onnx/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/onnx/onnx_fixture_dir.hpp"
#include "engine/onnx/parakeet/parakeet.hpp"
#include "engine/onnx/sense_voice/sense_voice.hpp"

namespace bf::onnx {
namespace {

namespace fs = std::filesystem;

template <typename E>
std::optional<Error> error_of(const Res<E>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::optional<Error> load(const std::string& family, const fs::path& dir) {
  if (family == "sense_voice") return error_of(SenseVoiceEngine::load(dir));
  if (family == "parakeet") return error_of(ParakeetEngine::load(dir));
  if (family == "gigaam") return error_of(GigaAmEngine::load(dir));
  if (family == "moonshine") return error_of(MoonshineEngine::load(dir, 7));
  if (family == "canary") return error_of(CanaryEngine::load(dir));
  if (family == "moonshine_streaming") return error_of(MoonshineStreamingEngine::load(dir, Quantization::FP32, 0));
  if (family == "cohere") return error_of(CohereEngine::load(dir));
  ADD_FAILURE() << "no family " << family;
  return std::nullopt;
}

void truncate_half(const fs::path& p) {
  auto n = fs::file_size(p);
  fs::resize_file(p, n / 2);
}
void overwrite(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

TEST(DamagedFolders, EachGivesAClearErrorAtLoad) {
  struct Case {
    std::string name, family;
    std::function<void(const fs::path&)> damage;
    ErrorKind kind;
    std::string message;  // a part of the displayed text; {dir} stands for the folder
  };
  const Case cases[] = {
      {"missing vocabulary", "gigaam", [](const fs::path& d) { fs::remove(d / "vocab.txt"); }, ErrorKind::ModelNotFound,
       "model not found: {dir}/vocab.txt"},
      {"missing graph", "sense_voice", [](const fs::path& d) { fs::remove(d / "model.int8.onnx"); },
       ErrorKind::ModelNotFound, "model not found: {dir}/model.onnx"},
      {"missing preprocessor", "parakeet", [](const fs::path& d) { fs::remove(d / "nemo128.onnx"); },
       ErrorKind::Inference, "File at `{dir}/nemo128.onnx` does not exist"},
      {"missing tokenizer", "moonshine", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); },
       ErrorKind::ModelNotFound, "model not found: {dir}/tokenizer.json"},
      {"missing component", "moonshine_streaming", [](const fs::path& d) { fs::remove(d / "decoder_kv.onnx"); },
       ErrorKind::ModelNotFound, "model not found: {dir}/decoder_kv.ort"},
      {"missing encoder", "cohere", [](const fs::path& d) { fs::remove(d / "cohere-encoder.int8.onnx"); },
       ErrorKind::ModelNotFound, "model not found: {dir}/cohere-encoder.int4.onnx"},
      {"unreadable vocabulary", "canary", [](const fs::path& d) { fs::remove(d / "vocab.txt"); }, ErrorKind::Config,
       "config error: Failed to read vocab file: No such file or directory (os error 2)"},
      {"truncated graph", "parakeet", [](const fs::path& d) { truncate_half(d / "encoder-model.int8.onnx"); },
       ErrorKind::Inference, "inference error: "},
      {"truncated graph", "cohere", [](const fs::path& d) { truncate_half(d / "cohere-decoder.int8.onnx"); },
       ErrorKind::Inference, "inference error: "},
      {"garbage graph", "gigaam", [](const fs::path& d) { overwrite(d / "model.onnx", std::string(300, '\x7f')); },
       ErrorKind::Inference, "inference error: "},
      {"empty graph", "moonshine", [](const fs::path& d) { overwrite(d / "encoder_model.onnx", ""); },
       ErrorKind::Inference, "inference error: "},
      {"other family's graph", "parakeet",
       [](const fs::path& d) { fs::copy_file(fixture_dir() / "gigaam" / "model.onnx", d / "decoder_joint-model.onnx",
                                             fs::copy_options::overwrite_existing); },
       ErrorKind::Config, "decoder-joint graph decoder_joint-model.onnx has no input named 'encoder_outputs'"},
      {"other family's graph", "canary",
       [](const fs::path& d) { fs::copy_file(fixture_dir() / "gigaam" / "model.onnx", d / "encoder-model.int8.onnx",
                                             fs::copy_options::overwrite_existing); },
       ErrorKind::Config, "encoder graph encoder-model.int8.onnx has no input named 'audio_signal'"},
      {"other family's graph", "moonshine_streaming",
       [](const fs::path& d) { fs::copy_file(d / "encoder.onnx", d / "adapter.onnx", fs::copy_options::overwrite_existing); },
       ErrorKind::Config, "Moonshine streaming adapter graph adapter.onnx has no input named 'encoded'"},
      {"other family's graph", "cohere",
       [](const fs::path& d) { fs::copy_file(d / "cohere-encoder.int8.onnx", d / "cohere-decoder.int8.onnx",
                                             fs::copy_options::overwrite_existing); },
       ErrorKind::Config, "Cohere decoder graph cohere-decoder.int8.onnx has no input named 'tokens'"},
      {"other family's graph", "moonshine",
       [](const fs::path& d) { fs::copy_file(d / "encoder_model.onnx", d / "decoder_model_merged.onnx",
                                             fs::copy_options::overwrite_existing); },
       ErrorKind::Config, "Moonshine decoder graph decoder_model_merged.onnx has no input named 'input_ids'"},
      {"no blank piece", "parakeet", [](const fs::path& d) { overwrite(d / "vocab.txt", "a 0\nb 1\n"); }, ErrorKind::Io,
       "Missing <blk> token in vocabulary"},
      {"huge vocabulary id", "gigaam", [](const fs::path& d) { overwrite(d / "vocab.txt", "a 0\nb 4294967295\n"); },
       ErrorKind::Config, "vocabulary id 4294967295 is above the limit"},
      {"broken tokenizer", "moonshine", [](const fs::path& d) { overwrite(d / "tokenizer.json", "{\"model\": "); },
       ErrorKind::Config, " at line 1 column"},
      {"broken configuration", "moonshine_streaming",
       [](const fs::path& d) { overwrite(d / "streaming_config.json", "{\"depth\": 2}"); }, ErrorKind::Config,
       "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
      {"empty tokenizer", "moonshine_streaming", [](const fs::path& d) { overwrite(d / "tokenizer.bin", "\x05" "ab"); },
       ErrorKind::Config, "No tokens found in tokenizer.bin"},
      {"vocabulary not UTF-8", "sense_voice", [](const fs::path& d) { overwrite(d / "tokens.txt", "a 0\n\xC3\x28 1\n"); },
       ErrorKind::Io, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + ": " + c.name);
    TempDir t;
    auto dir = copy_fixture(t, c.family);
    c.damage(dir);
    auto err = load(c.family, dir);
    ASSERT_TRUE(err) << "loaded anyway";
    EXPECT_EQ(err->kind, c.kind) << err->display();
    std::string want = c.message;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    EXPECT_NE(err->display().find(want), std::string::npos) << err->display();
  }
}

TEST(DamagedFolders, MismatchedCountsAndShapesAreRefusedNamingWhatIsMissing) {
  auto three = SenseVoiceEngine::load(fixture_dir() / "sense_voice_three_inputs");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().display(),
            "config error: SenseVoice graph model.int8.onnx declares 3 input(s); a SenseVoice model needs 4 (features, "
            "length, language, text normalisation)");
  auto wrong = GigaAmEngine::load(fixture_dir() / "gigaam_wrong_input");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "config error: GigaAM graph model.onnx has no input named 'features'");
}

TEST(DamagedFolders, ShortOrOddAudioIsNoCrash) {
  // Lengths around each family's frame and chunk sizes.
  auto sv = SenseVoiceEngine::load(fixture_dir() / "sense_voice");
  auto gg = GigaAmEngine::load(fixture_dir() / "gigaam");
  auto ms = MoonshineStreamingEngine::load(fixture_dir() / "moonshine_streaming", Quantization::FP32, 0);
  ASSERT_TRUE(sv && gg && ms);
  for (std::size_t n : {0u, 1u, 319u, 320u, 399u, 1281u, 1359u, 1360u}) {
    std::vector<float> x(n, 0.5f);
    EXPECT_TRUE(sv->transcribe(x, "", true)) << n;
    EXPECT_TRUE(gg->transcribe(x)) << n;
    EXPECT_TRUE(ms->transcribe(x)) << n;
  }
}

}  // namespace
}  // namespace bf::onnx
