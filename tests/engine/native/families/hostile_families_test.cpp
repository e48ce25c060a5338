// Hostile key values for the native families' files: every integer key
// set to each hostile value is refused at load or runs without aborting the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "engine/native/families/families.hpp"
#include "tests/fixtures/hostile_keys/hostile_keys.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace {

using namespace bf::testing;

struct Family {
  const char* name;
  std::function<bool(const std::string&)> write;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class FamilyHostileKeys : public ::testing::TestWithParam<Family> {};

TEST_P(FamilyHostileKeys, EveryValueIsRefusedOrRuns) {
  transcribe::register_all_families();
  const auto path = std::filesystem::temp_directory_path() /
                    ("bf_hostile_" + std::string(GetParam().name) + "_" + std::to_string(::getpid()) + ".gguf");
  ASSERT_TRUE(GetParam().write(path.string()));
  HostileSweep sweep;
  sweep.valid_file = path;
  auto outcomes = sweep_integer_keys(sweep);
  std::filesystem::remove(path);
  EXPECT_GT(outcomes.size(), 20u);
  EXPECT_EQ(faults_of(outcomes), "");
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyHostileKeys,
    ::testing::Values(
        Family{"gigaam", [](const std::string& p) { return bf::fixtures::write_gigaam_gguf(bf::fixtures::rigged_gigaam(), p); }},
        Family{"medasr", [](const std::string& p) { return bf::fixtures::write_medasr_gguf(bf::fixtures::rigged_medasr(), p); }},
        Family{"moonshine",
               [](const std::string& p) { return bf::fixtures::write_moonshine_gguf(bf::fixtures::rigged_moonshine(), p); }},
        Family{"moonshine_streaming",
               [](const std::string& p) {
                 return bf::fixtures::write_moonshine_streaming_gguf(bf::fixtures::rigged_moonshine_streaming(), p);
               }},
        Family{"sensevoice",
               [](const std::string& p) { return bf::fixtures::write_sensevoice_gguf(bf::fixtures::rigged_sensevoice(), p); }},
        Family{"sortformer",
               [](const std::string& p) { return bf::fixtures::write_sortformer_gguf(bf::fixtures::rigged_sortformer(), p); }},
        Family{"whisper",
               [](const std::string& p) {
                 bf::fixtures::WhisperSpec s;
                 s.real_vocab = false;
                 s.d_model = 16;
                 s.num_mels = 8;
                 s.n_audio_ctx = 16;
                 s.n_text_ctx = 12;
                 s.n_samples = 4800;
                 s.nb_max_frames = 30;
                 return bf::fixtures::write_whisper_gguf(bf::fixtures::make_whisper_fixture(s), p);
               }},
        Family{"canary",
               [](const std::string& p) {
                 bf::fixtures::AedSpec s;
                 s.enc_d_model = s.dec_d_model = 16;
                 s.max_position = 16;
                 return bf::fixtures::write_aed_gguf(bf::fixtures::make_aed_fixture(s), p);
               }},
        Family{"cohere_asr",
               [](const std::string& p) {
                 bf::fixtures::AedSpec s;
                 s.family = "cohere_asr";
                 s.enc_d_model = s.dec_d_model = 16;
                 s.max_position = 16;
                 return bf::fixtures::write_aed_gguf(bf::fixtures::make_aed_fixture(s), p);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
