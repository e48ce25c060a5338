// Model folders in "packs": the family is read from the file names, the least set of names
// each family needs; anything else is not a model.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "managers/models/model_folders.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {
namespace {

namespace fs = std::filesystem;

TEST(ModelFolders, FamilyFromTheFileNames) {
  struct Case {
    std::vector<std::string> files;
    std::optional<EngineType> family;
  } cases[] = {
      {{"streaming_config.json", "tokenizer.bin", "frontend.ort"}, EngineType::MoonshineStreaming},
      {{"tokenizer.json", "encoder_model.onnx", "decoder_model_merged.onnx"}, EngineType::Moonshine},
      {{"tokenizer.json", "encoder_model.onnx"}, std::nullopt},
      {{"tokens.txt", "cohere-encoder.int8.onnx", "cohere-decoder.int8.onnx"}, EngineType::Cohere},
      {{"vocabulary.txt", "onnx/encoder_model.int8.onnx", "onnx/decoder_model_merged.int8.onnx"}, EngineType::Cohere},
      {{"tokens.txt", "cohere-encoder.int4.onnx", "cohere-decoder.int4.onnx"}, EngineType::Cohere},
      {{"nemo128.onnx", "vocab.txt", "encoder-model.int8.onnx", "decoder_joint-model.onnx"}, EngineType::Parakeet},
      {{"nemo128.onnx", "vocab.txt", "encoder-model.onnx", "decoder-model.int8.onnx"}, EngineType::Canary},
      {{"vocab.txt", "encoder-model.onnx", "decoder-model.onnx"}, std::nullopt},
      {{"model.int8.onnx", "tokens.txt"}, EngineType::SenseVoice},
      {{"model.onnx", "vocab.txt"}, EngineType::GigaAM},
      {{"model.onnx"}, std::nullopt},
      {{"notes.txt"}, std::nullopt},
  };
  int serial = 0;
  for (const auto& c : cases) {
    auto dir = fs::temp_directory_path() / ("bf-folders-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << "x";
    }
    EXPECT_EQ(onnx_family_of_folder(dir), c.family) << c.files.front();
    if (c.family) {
      auto m = model_folder_record(dir, *c.family);
      EXPECT_EQ(m.id, dir.filename().string());
      EXPECT_TRUE(m.is_directory && m.is_custom && m.is_downloaded);
      EXPECT_EQ(m.engine_type, *c.family);
    }
    fs::remove_all(dir);
  }
}

TEST(ModelFolders, DiscoveryOffersModelFoldersOnly) {
  auto packs = fs::temp_directory_path() / ("bf-packs-" + std::to_string(::getpid()));
  fs::remove_all(packs);
  auto gigaam = [&](const std::string& name) {
    fs::create_directories(packs / name);
    std::ofstream(packs / name / "model.onnx") << "x";
    std::ofstream(packs / name / "vocab.txt") << "a 0\n";
  };
  gigaam("my-gigaam");
  gigaam("half.extracting");
  gigaam(".hidden");
  gigaam("translation-engine");
  fs::create_directories(packs / "empty");
  ModelMap map;
  ASSERT_TRUE(discover_custom_models(*Catalog::embedded(), packs, map));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "my-gigaam");
  EXPECT_EQ(map.begin()->second.engine_type, EngineType::GigaAM);
  EXPECT_EQ(map.begin()->second.filename, "my-gigaam");
  fs::remove_all(packs);
}

}  // namespace
}  // namespace bf::models
