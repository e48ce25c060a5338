// Dictation recordings on disk: RIFF WAVE, PCM 16-bit signed, mono, 16000 Hz, 44-byte
// header and nothing else.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace bf::audio {

// Writes the file (truncating an existing one). Both size fields are written as 0 first
// and filled in at the end, so a file cut short by a crash says so.
Result<void> save_wav(const std::filesystem::path& path, std::vector<float> samples);

// x * 32767 truncated toward zero, saturated, NaN as 0, limited to -32768..32767.
std::int16_t wav_sample(float x);

}  // namespace bf::audio
