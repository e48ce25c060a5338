// brook-fen --transcribe-file with ONNX model folders placed in "packs": each of the seven
// families is discovered from its file names and prints the text its tiny graphs are
// rigged for; a damaged folder gives the family's load error.
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/subprocess.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";
const fs::path kFixtures = fs::path(BF_BINARY_DIR) / "fixtures" / "onnx";

struct DataFolder {
  fs::path dir, packs;
  std::vector<std::string> env;
  DataFolder() {
    static int serial = 0;
    dir = fs::temp_directory_path() / ("bf-onnx-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    packs = dir / "data/com.brookfen.app/packs";
    fs::create_directories(packs);
    env = {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_RUNTIME_DIR=" + dir.string()};
    std::vector<std::int16_t> pcm(32000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(3000.0 * std::sin(0.01 * static_cast<double>(i)));
    bf::fixtures::write_wav(dir / "clip.wav", pcm);
  }
  ~DataFolder() { fs::remove_all(dir); }
  void install(const std::string& fixture, const std::string& id) const {
    fs::copy(kFixtures / fixture, packs / id, fs::copy_options::recursive);
  }
  bf::test::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), kExe);
    return bf::test::run_process(args, env, dir.string());
  }
};

TEST(OnnxFolders, EachFamilyPrintsItsRiggedText) {
  struct Case {
    std::string fixture, id, text;
  } cases[] = {
      {"sense_voice", "my-sensevoice", "hello world don't"},
      {"parakeet", "my-parakeet", "hello, world."},
      {"gigaam", "my-gigaam", "привет мир"},
      {"moonshine", "my-moonshine", "hello world \xE2\x82\xAC"},
      {"canary", "my-canary", "hello, world"},
      {"moonshine_streaming", "my-moonshine-streaming", "hello world."},
      {"cohere_hf", "my-cohere", "Hello!"},
  };
  DataFolder d;
  for (const auto& c : cases) d.install(c.fixture, c.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = d.run({"--transcribe-file", "clip.wav", "--model", c.id});
    ASSERT_EQ(r.status, 0) << r.err;
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "model=" + c.id);
    EXPECT_NE(r.out.find(" backend=onnx "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(nl + 1), "text: " + c.text + "\n");
  }
}

TEST(OnnxFolders, ADamagedFolderGivesTheFamilysLoadError) {
  DataFolder d;
  d.install("gigaam", "broken-gigaam");
  d.install("canary", "plain-file");
  fs::remove(d.packs / "broken-gigaam" / "vocab.txt");
  fs::copy_file(kFixtures / "gigaam" / "vocab.txt", d.packs / "broken-gigaam" / "tokens.txt");  // now looks SenseVoice
  auto r = d.run({"--transcribe-file", "clip.wav", "--model", "broken-gigaam"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to load SenseVoice model broken-gigaam: config error: SenseVoice graph model.onnx "
                       "declares 2 input(s); a SenseVoice model needs 4"),
            std::string::npos)
      << r.err;
  // A folder that no longer fits any family is not offered at all.
  fs::remove(d.packs / "plain-file" / "nemo128.onnx");
  r = d.run({"--transcribe-file", "clip.wav", "--model", "plain-file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Model not found: plain-file"), std::string::npos) << r.err;
}

}  // namespace
