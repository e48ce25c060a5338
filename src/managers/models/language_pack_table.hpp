// The fixed table of dictation language packs: which catalog file is which pack, and its
// model family. The catalog maps files to pack ids with it; the registry reads the family
// ("whisper" packs can transcribe meetings); the transcription manager shares it.
#pragma once

#include <array>
#include <string_view>

namespace bf::models {

struct LanguagePack {
  std::string_view model_file;  // "<repository folder>/<file name>"
  std::string_view pack_id;     // "dictation-en-1"
  std::string_view family;      // "parakeet", "whisper", ...
};

extern const std::array<LanguagePack, 56> LANGUAGE_PACKS;

// First row whose model file (or pack id) equals the text exactly; nullptr when none.
const LanguagePack* language_pack_by_file(std::string_view model_file);
const LanguagePack* language_pack_by_id(std::string_view pack_id);

}  // namespace bf::models
