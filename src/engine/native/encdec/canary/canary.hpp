// The canary family: multilingual recognition and speech translation with a conformer encoder
// and a transformer decoder steered by a prompt of special tokens (source and target language,
// task, punctuation). Registered as the "canary" architecture; whole utterances only.
#pragma once

#include <string>
#include <vector>

#include "engine/native/encdec/common/aed.hpp"

namespace transcribe::canary {

struct CanarySpecial {
  int32_t startoftranscript = -1, endoftext = -1, pad = -1, startofcontext = -1, nospeech = -1, pnc = -1, nopnc = -1,
          itn = -1, noitn = -1, timestamp = -1, notimestamp = -1, diarize = -1, nodiarize = -1, spkchange = -1,
          audioseparator = -1, transcribe = -1, translate = -1;
};

class CanaryModel : public encdec::AedModel {
 public:
  std::string prompt_format;
  bool single_sp = false;
  bool encoder_decoder_proj = false;
  CanarySpecial special;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;
  std::vector<std::string> pairs;
};

class CanarySession : public encdec::AedSession {};

bool register_canary_arch();
const transcribe_arch_ops* canary_ops();
transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out);

int32_t lang_token_id(const CanaryModel& m, const char* code);
bool translation_pair_advertised(const CanaryModel& m, const char* src, const char* tgt);
std::vector<int32_t> build_prompt_canary(const CanaryModel& m, int32_t src, int32_t tgt, const std::string& task,
                                         bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc);
// Ids the prompt of this model's format takes.
int prompt_length(const CanaryModel& m);

}  // namespace transcribe::canary
