// Small PCM WAV files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bf::fixtures {

// A plain 44-byte header over the 16-bit `samples`; `bits` and `tag` change only the header,
// so a test can label the same bytes as another encoding.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
               std::uint32_t rate = 16000, std::uint16_t channels = 1, std::uint16_t bits = 16,
               std::uint16_t tag = 1);

}  // namespace bf::fixtures
