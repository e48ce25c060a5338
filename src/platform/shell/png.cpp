// A small PNG reader for the tray icons: 8-bit greyscale, grey+alpha, RGB and RGBA images,
// not interlaced, decoded to RGBA. The icons ship with the program, so anything else is an
// error rather than a case to support.
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

Result<RgbaImage> load_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string(), "io");
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto bad = [&](const std::string& why) { return fail(path.string() + " is not a usable PNG file: " + why, "image"); };
  if (file.size() < 8 || std::memcmp(file.data(), kMagic, 8) != 0) return bad("no PNG signature");

  std::uint32_t width = 0, height = 0;
  int color = -1, channels = 0;
  std::vector<std::uint8_t> idat;
  std::size_t pos = 8;
  bool ended = false;
  while (pos + 12 <= file.size()) {
    std::uint32_t len = be32(&file[pos]);
    if (len > file.size() - pos - 12) return bad("a chunk runs past the end");
    std::string type(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    const std::uint8_t* data = &file[pos + 8];
    if (type == "IHDR") {
      if (len != 13) return bad("short header");
      width = be32(data);
      height = be32(data + 4);
      if (data[8] != 8) return bad("only 8-bit channels are read");
      color = data[9];
      if (data[12] != 0) return bad("interlaced images are not read");
      channels = color == 0 ? 1 : color == 4 ? 2 : color == 2 ? 3 : color == 6 ? 4 : 0;
      if (channels == 0) return bad("colour type " + std::to_string(color) + " is not read");
      if (width == 0 || height == 0 || width > 4096 || height > 4096) return bad("size out of range");
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      ended = true;
      break;
    }
    pos += 12 + len;
  }
  if (channels == 0) return bad("no header");
  if (!ended) return bad("no end chunk");

  const std::size_t stride = std::size_t(width) * channels;
  std::vector<std::uint8_t> raw((stride + 1) * height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size())
    return bad("the image data does not inflate to its size");

  std::vector<std::uint8_t> cur(stride), prev(stride, 0);
  RgbaImage img{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = &raw[y * (stride + 1)];
    int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      int a = i >= std::size_t(channels) ? cur[i - channels] : 0;
      int b = prev[i];
      int c = i >= std::size_t(channels) ? prev[i - channels] : 0;
      int x = line[1 + i];
      switch (filter) {
        case 0: break;
        case 1: x += a; break;
        case 2: x += b; break;
        case 3: x += (a + b) / 2; break;
        case 4: x += paeth(a, b, c); break;
        default: return bad("unknown row filter");
      }
      cur[i] = std::uint8_t(x);
    }
    for (std::uint32_t px = 0; px < width; ++px) {
      const std::uint8_t* s = &cur[px * channels];
      std::uint8_t* d = &img.pixels[(std::size_t(y) * width + px) * 4];
      switch (channels) {
        case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
        case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
        case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
        default: std::memcpy(d, s, 4); break;
      }
    }
    std::swap(cur, prev);
  }
  return img;
}

}  // namespace bf::platform::shell
