// Weight lookup by name with type and shape checks, and the legacy ggml whisper ".bin" file:
// its validating reader and the copy of its tensor payloads into backend tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// The tensor, or null after logging the first mismatch. Dimensions are innermost first.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const ggml_type* allowed_types,
                                size_t n_allowed, const int64_t* expected_ne, size_t n_expected,
                                const char* log_name);

inline constexpr uint32_t kLegacyWhisperMagic = 0x67676d6c;  // "lmgg"

struct LegacyTensorRecord {
  std::string name;
  int32_t ttype = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // of the payload in the file
  uint64_t nbytes = 0;
};

struct LegacyWhisperFile {
  std::string path;
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
  uint8_t multilingual = 0;
  int32_t n_languages = 0;
  int32_t mel_n_mel = 0;
  int32_t mel_n_fft = 0;
  std::vector<float> mel_filters;
  std::vector<std::string> vocab;
  std::vector<LegacyTensorRecord> tensors;
};

struct LegacyStreamSlot {
  ggml_tensor* dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

transcribe_status load_legacy_whisper_bin(const char* path, LegacyWhisperFile* out);
transcribe_status stream_legacy_tensors(const char* path, const std::vector<LegacyStreamSlot>& slots,
                                        const char* log_name);

}  // namespace transcribe
