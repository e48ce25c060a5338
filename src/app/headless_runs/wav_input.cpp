// Every size a header claims is checked against the bytes the file really has before anything
// is allocated, so a 44-byte file cannot ask for gigabytes. Only regular files are read: a FIFO
// or a device would block or never end.
#include "app/headless_runs/wav_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace bf::headless {

namespace {
std::uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The fmt fields read; the rest of a longer chunk is skipped.
constexpr std::uint32_t kFmtRead = 40;

class File {
 public:
  explicit File(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait; regular files ignore it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      error_ = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      error_ = S_ISFIFO(st.st_mode) ? "not a regular file (a FIFO)"
               : S_ISDIR(st.st_mode) ? "not a regular file (a folder)"
                                     : "not a regular file";
    } else {
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `at`, or false.
  bool read_at(std::uint64_t at, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string error_;
  std::uint64_t size_ = 0;
};

Result<WavFormat> read_header(const File& in) {
  unsigned char riff[12];
  if (!in.read_at(0, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("no RIFF tag found");
  WavFormat f;
  bool have_fmt = false;
  std::uint64_t pos = 12;
  for (;;) {
    unsigned char hdr[8];
    if (!in.read_at(pos, hdr, 8)) return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    const std::uint32_t size = u32(hdr + 4);
    pos += 8;
    const std::uint64_t left = in.size() > pos ? in.size() - pos : 0;
    if (std::memcmp(hdr, "fmt ", 4) == 0) {
      if (size < 16) return fail("invalid fmt chunk size");
      if (size > left)
        return fail(fmt::format("the fmt chunk claims {} bytes but only {} are left in the file", size, left));
      unsigned char body[kFmtRead] = {};
      if (!in.read_at(pos, body, std::min(size, kFmtRead))) return fail("unexpected end of file in fmt chunk");
      std::uint16_t tag = u16(body);
      f.channels = u16(body + 2);
      f.sample_rate = u32(body + 4);
      f.bits_per_sample = u16(body + 14);
      if (tag == 0xFFFE && size >= 40) tag = u16(body + 24);
      if (tag != 1 && tag != 3) return fail("unsupported wav format tag " + std::to_string(tag));
      f.is_float = tag == 3;
      if (f.channels == 0) return fail("invalid channel count 0");
      have_fmt = true;
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (!have_fmt) return fail("missing fmt chunk");
      f.data_offset = pos;
      f.data_claimed = size;
      f.data_bytes = std::min<std::uint64_t>(size, left);
      return f;
    } else if (size > left) {
      return fail("unexpected end of file");
    }
    pos += static_cast<std::uint64_t>(size) + (size & 1);
  }
}

}  // namespace

Result<WavFormat> read_wav_header(const std::filesystem::path& path) {
  File in(path);
  if (!in.error().empty()) return fail(in.error());
  return read_header(in);
}

Result<std::vector<float>> load_wav_samples(const std::filesystem::path& path) {
  File in(path);
  if (!in.error().empty()) return fail(in.error());
  auto f = read_header(in);
  if (!f) return fail(f.error());
  if (f->bits_per_sample != 16 || f->is_float) return fail("samples are not 16-bit integers");
  std::vector<float> out;
  try {
    // Written in place, in large pieces: a minute of audio is a million samples.
    const std::size_t n = static_cast<std::size_t>(f->data_bytes / 2);
    out.resize(n);
    std::vector<unsigned char> buf(std::min<std::size_t>(n * 2, std::size_t{1} << 18));
    std::size_t done = 0;
    while (done < n) {
      const std::size_t k = std::min(buf.size() / 2, n - done);
      if (!in.read_at(f->data_offset + done * 2, buf.data(), k * 2)) break;
      float* to = out.data() + done;
      for (std::size_t i = 0; i < k; ++i)
        to[i] = static_cast<float>(static_cast<std::int16_t>(u16(buf.data() + 2 * i)) / 32767.0);
      done += k;
    }
    out.resize(done);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("not enough memory for {} samples", f->data_bytes / 2));
  }
  return out;
}

}  // namespace bf::headless
