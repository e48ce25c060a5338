// A small RIFF WAVE reader: enough for test material, theme sounds and custom sounds.
#include <cstring>

#include "base/files.hpp"
#include "platform/audio/virtual_host.hpp"

namespace bf::platform::audio {

namespace {
std::uint32_t le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t le16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
}  // namespace

Result<WavData> parse_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return fail("not a RIFF WAVE file");
  std::size_t pos = 12;
  std::uint16_t fmt_tag = 0, bits = 0;
  WavData out;
  bool have_fmt = false;
  while (pos + 8 <= b.size()) {
    std::string_view id = b.substr(pos, 4);
    std::size_t size = le32(b.data() + pos + 4);
    std::size_t body = pos + 8;
    std::size_t avail = std::min(size, b.size() - body);
    if (id == "fmt ") {
      if (avail < 16) return fail("format chunk too short");
      fmt_tag = le16(b.data() + body);
      out.channels = le16(b.data() + body + 2);
      out.sample_rate = le32(b.data() + body + 4);
      bits = le16(b.data() + body + 14);
      if (fmt_tag == 0xFFFE && avail >= 26) fmt_tag = le16(b.data() + body + 24);
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail("data chunk before format chunk");
      if (out.channels == 0) return fail("WAV file has no channels");
      const std::size_t width = bits / 8;
      const bool is_float = fmt_tag == 3;
      if (!(fmt_tag == 1 || is_float) || width == 0 || (is_float && width != 4 && width != 8) ||
          (!is_float && width > 4))
        return fail("unsupported WAV encoding");
      const char* p = b.data() + body;
      std::size_t n = avail / width;
      out.samples.reserve(n);
      for (std::size_t i = 0; i < n; ++i, p += width) {
        float v = 0;
        if (is_float && width == 4) {
          std::memcpy(&v, p, 4);
        } else if (is_float) {
          double d;
          std::memcpy(&d, p, 8);
          v = static_cast<float>(d);
        } else if (width == 1) {
          v = (static_cast<int>(static_cast<std::uint8_t>(*p)) - 128) / 128.0f;
        } else if (width == 2) {
          v = static_cast<std::int16_t>(le16(p)) / 32768.0f;
        } else if (width == 3) {
          std::int32_t x = (static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint8_t>(p[1]) << 8) |
                            (static_cast<std::int8_t>(p[2]) * 65536));
          v = x / 8388608.0f;
        } else {
          v = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
        }
        out.samples.push_back(v);
      }
      return out;
    }
    pos = body + size + (size & 1);
  }
  return fail("WAV file has no data chunk");
}

Result<WavData> read_wav_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return parse_wav(*bytes);
}

}  // namespace bf::platform::audio
