// Shared pieces of the fuzz targets: each target defines LLVMFuzzerTestOneInput over one
// reader. Built with libFuzzer in the clang fuzz build, and with replay_main.cpp in every
// build, where ctest feeds it each file of the target's corpus (so an input that once
// crashed stays a test).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bf::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An in-memory file with a path, for readers that take a path: rewritten for every input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("bf-fuzz", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& put(const std::uint8_t* data, std::size_t size) {
    (void)::ftruncate(fd_, 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// A private folder for targets that read a store from a data directory; emptied per input.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    path_ = std::filesystem::path(base) / ("bf-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& fresh() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace bf::fuzz
