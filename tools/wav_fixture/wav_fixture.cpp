#include "tools/wav_fixture/wav_fixture.hpp"

#include <fstream>

namespace bf::fixtures {

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate,
               std::uint16_t channels, std::uint16_t bits, std::uint16_t tag) {
  std::ofstream o(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  o << "RIFF";
  u32(36 + bytes);
  o << "WAVEfmt ";
  u32(16);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  o << "data";
  u32(bytes);
  o.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

}  // namespace bf::fixtures
