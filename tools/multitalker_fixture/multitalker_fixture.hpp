// Parakeet files that embed a sortformer diarizer: the recogniser's keys and tensors, the
// diarizer's keys beside them and its tensors under a name prefix, as a multitalker model is
// shipped. The rigged pair follows the two tone voices of the rigged diarizer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"

namespace bf::fixtures {

struct MultitalkerFixture {
  ParakeetFixture asr;
  SortformerFixture diar;
  std::string prefix = "sortformer.";  // written as stt.parakeet.diarizer.tensor_prefix unless the default
};

// Both parts at once; the diarizer shares the recogniser's front-end keys, so its mel count
// follows the recogniser's.
MultitalkerFixture make_multitalker_fixture(const ParakeetSpec& asr, SortformerSpec diar);

bool write_multitalker_gguf(const MultitalkerFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit = {});

// A cache-aware RNN-T recogniser (right context 1) with a neutral speaker kernel whose
// encoder passes the log-mel bands of the rigged voices through and whose head says "the" at
// the onset of voice 1 and "fox" at the onset of voice 2 (once per stream: the predictor
// remembers the last word), embedded with the rigged diarizer.
MultitalkerFixture rigged_multitalker();
inline constexpr int kRiggedVoiceWord[3] = {0, 1, 4};  // word id per voice (1, 2)

}  // namespace bf::fixtures
