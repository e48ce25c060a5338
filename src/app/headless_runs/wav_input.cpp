#include "app/headless_runs/wav_input.hpp"

#include <cstring>
#include <fstream>

namespace bf::headless {

namespace {
std::uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

Result<WavFormat> read_wav_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("No such file or directory");
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("no RIFF tag found");
  WavFormat f;
  bool have_fmt = false;
  std::uint64_t pos = 12;
  for (;;) {
    unsigned char hdr[8];
    if (!in.read(reinterpret_cast<char*>(hdr), 8)) return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    std::uint32_t size = u32(hdr + 4);
    pos += 8;
    if (std::memcmp(hdr, "fmt ", 4) == 0) {
      if (size < 16) return fail("invalid fmt chunk size");
      std::vector<unsigned char> body(size);
      if (!in.read(reinterpret_cast<char*>(body.data()), size)) return fail("unexpected end of file in fmt chunk");
      std::uint16_t tag = u16(body.data());
      f.channels = u16(body.data() + 2);
      f.sample_rate = u32(body.data() + 4);
      f.bits_per_sample = u16(body.data() + 14);
      if (tag == 0xFFFE && size >= 40) tag = u16(body.data() + 24);
      if (tag != 1 && tag != 3) return fail("unsupported wav format tag " + std::to_string(tag));
      f.is_float = tag == 3;
      if (f.channels == 0) return fail("invalid channel count 0");
      have_fmt = true;
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (!have_fmt) return fail("missing fmt chunk");
      f.data_offset = pos;
      f.data_bytes = size;
      return f;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
      if (!in) return fail("unexpected end of file");
    }
    pos += size + (size & 1);
  }
}

Result<std::vector<float>> load_wav_samples(const std::filesystem::path& path) {
  auto f = read_wav_header(path);
  if (!f) return fail(f.error());
  if (f->bits_per_sample != 16 || f->is_float) return fail("samples are not 16-bit integers");
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(f->data_offset));
  std::vector<float> out;
  out.reserve(f->data_bytes / 2);
  std::vector<unsigned char> buf(8192);
  std::uint64_t left = f->data_bytes;
  while (left >= 2) {
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left & ~1ull));
    in.read(reinterpret_cast<char*>(buf.data()), want);
    auto got = in.gcount();
    if (got < 2) break;
    for (std::streamsize i = 0; i + 1 < got; i += 2)
      out.push_back(static_cast<float>(static_cast<std::int16_t>(u16(buf.data() + i)) / 32767.0));
    left -= static_cast<std::uint64_t>(got);
    if (got < want) break;
  }
  return out;
}

}  // namespace bf::headless
