// The cohere_asr family: a conformer encoder with a projection to the decoder width and a
// pre-norm transformer decoder that reads a fixed ten-token prompt (punctuation on, no inverse
// normalisation, timestamps or diarization) in the run's language. Whole utterances only.
#pragma once

#include "engine/native/encdec/common/aed.hpp"

namespace transcribe::cohere {

class CohereModel : public encdec::AedModel {};
class CohereSession : public encdec::AedSession {};

inline constexpr int kPromptLength = 10;

bool register_cohere_arch();
const transcribe_arch_ops* cohere_ops();
transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);
// The ten prompt ids for `language` ("en" when null); empty after logging an unknown piece.
std::vector<int32_t> build_prompt(const CohereModel& m, const char* language);

}  // namespace transcribe::cohere
