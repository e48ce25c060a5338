// Reading a WAV file for a headless run: its format, and its samples as 16-bit integers
// divided by 32767. A data chunk cut short gives the samples that are there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bf::headless {

struct WavFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
  std::uint64_t data_offset = 0;
  std::uint64_t data_claimed = 0;  // the data chunk's size as the header gives it
  std::uint64_t data_bytes = 0;    // what the file really holds of it
};

// Refuses anything but a regular file; every claimed size is bounded by the file's bytes.
Result<WavFormat> read_wav_header(const std::filesystem::path& path);
// Every sample read as a signed 16-bit integer (interleaved, as stored) ÷ 32767.
Result<std::vector<float>> load_wav_samples(const std::filesystem::path& path);

}  // namespace bf::headless
