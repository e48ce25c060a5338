// Where the build wrote the tiny ONNX model folders, and scratch folders for tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bf::onnx {

inline std::filesystem::path fixture_dir() { return std::filesystem::path(BF_BINARY_DIR) / "fixtures" / "onnx"; }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int serial = 0;
    path = std::filesystem::temp_directory_path() /
           ("bf-onnx-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void touch(const std::filesystem::path& p) { std::ofstream(p) << ""; }

// A copy of one fixture folder that a test may damage.
inline std::filesystem::path copy_fixture(const TempDir& d, const std::string& name) {
  auto dst = d.path / name;
  std::filesystem::copy(fixture_dir() / name, dst, std::filesystem::copy_options::recursive);
  return dst;
}

}  // namespace bf::onnx
