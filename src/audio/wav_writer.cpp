#include "audio/wav_writer.hpp"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"

namespace bf::audio {

std::int16_t wav_sample(float x) {
  const float v = x * 32767.0f;
  std::int32_t i;
  if (std::isnan(v)) i = 0;
  else if (v >= 2147483647.0f) i = INT32_MAX;
  else if (v <= -2147483648.0f) i = INT32_MIN;
  else i = static_cast<std::int32_t>(v);
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(i, -32768, 32767));
}

namespace {
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

Result<void> save_wav(const std::filesystem::path& path, std::vector<float> samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(std::strerror(errno));
  auto err = [&](const char* what) {
    std::string e = fmt::format("{}: {}", what, std::strerror(errno));
    std::fclose(f);
    return fail(e);
  };
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  unsigned char h[44] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, 16000);
  put32(h + 28, 32000);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  if (std::fwrite(h, 1, 44, f) != 44) return err("write");
  unsigned char buf[2];
  for (float x : samples) {
    put16(buf, static_cast<std::uint16_t>(wav_sample(x)));
    if (std::fwrite(buf, 1, 2, f) != 2) return err("write");
  }
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  unsigned char sz[4];
  put32(sz, 36 + data);
  if (std::fseek(f, 4, SEEK_SET) != 0 || std::fwrite(sz, 1, 4, f) != 4) return err("finish");
  put32(sz, data);
  if (std::fseek(f, 40, SEEK_SET) != 0 || std::fwrite(sz, 1, 4, f) != 4) return err("finish");
  if (std::fflush(f) != 0) return err("flush");
  // On disk before the history row that names it is committed: a power cut must not leave an
  // entry pointing at an empty file.
  if (::fsync(::fileno(f)) != 0) return err("sync");
  if (std::fclose(f) != 0) return fail(fmt::format("close: {}", std::strerror(errno)));
  bf::log::debug("brook_fen_lib::audio_toolkit::audio::utils", "Saved WAV file: \"{}\"", path.string());
  return {};
}

}  // namespace bf::audio
