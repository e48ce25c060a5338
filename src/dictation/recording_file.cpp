// Where a dictation's recording goes and how it is checked. Two dictations can end within
// one second (a remembered press starts the next one at once); each claims its own name by
// creating the file exclusively, so neither overwrites the other and each history entry
// points to its own audio.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "dictation/actions.hpp"

namespace bf::dictation {

Result<std::string> claim_recording_name(const std::filesystem::path& dir, std::int64_t unix_seconds) {
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? fmt::format("brook-fen-{}.wav", unix_seconds)
                              : fmt::format("brook-fen-{}-{}.wav", unix_seconds, n);
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return fail(fmt::format("cannot create {}: {}", (dir / name).string(), std::strerror(errno)));
  }
  return fail(fmt::format("no free recording name for second {} in {}", unix_seconds, dir.string()));
}

Result<std::uint64_t> wav_sample_count(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  auto u32 = [](const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return fail("not a RIFF WAVE file");
  std::uint16_t bits = 0, channels = 0;
  for (;;) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return fail("no data chunk");
    const std::uint32_t size = u32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16)) return fail("short fmt chunk");
      channels = static_cast<std::uint16_t>(fmt[2] | fmt[3] << 8);
      bits = static_cast<std::uint16_t>(fmt[14] | fmt[15] << 8);
      in.seekg(size - 16 + (size & 1), std::ios::cur);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (bits != 16 || channels != 1) return fail("not 16-bit mono PCM");
      // The size field as written and the bytes really there must agree.
      const auto at = in.tellg();
      in.seekg(0, std::ios::end);
      const auto there = static_cast<std::uint64_t>(in.tellg() - at);
      if (there < size) return fail(fmt::format("data chunk claims {} bytes, {} present", size, there));
      return size / 2;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

}  // namespace bf::dictation
