// Loading the encoder-decoder families' fixtures for their tests.
#pragma once

#include <filesystem>
#include <string>

#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace bf::testing {

// A fixture written out and loaded on the CPU.
inline ModelPtr load_aed(const bf::fixtures::AedFixture& fx, const char* stem) {
  transcribe::canary::register_canary_arch();
  transcribe::cohere::register_cohere_arch();
  const std::string path = temp_model_path(stem);
  EXPECT_TRUE(bf::fixtures::write_aed_gguf(fx, path));
  ModelPtr m = load_model_file(path);
  std::filesystem::remove(path);
  return m;
}

}  // namespace bf::testing
