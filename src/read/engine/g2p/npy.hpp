// .npy arrays of little-endian float32 values (the voice pack's style arrays and the English
// fallback network's weights), and the ZIP archives that hold them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::read {

struct NpyArray {
  std::vector<float> data;
  std::vector<std::uint64_t> shape;
};

// The array, or one of the texts "not an .npy array", ".npy version {} not supported",
// "truncated .npy header", "expected little-endian float32, header {}",
// "fortran-ordered arrays are not supported", "no shape in the .npy header", "shape {}: {}",
// "{} data bytes for shape {}".
std::expected<NpyArray, std::string> read_npy_f32(std::string_view bytes);

// "[2, 256]".
std::string shape_list(const std::vector<std::uint64_t>& shape);

// The most one archive entry may inflate to: far above a voice's style array (about half a
// megabyte) or a weight of the fallback network.
inline constexpr std::uint64_t kMaxArchiveEntryBytes = std::uint64_t{64} << 20;

// A ZIP archive read whole, entries verified by their CRC-32. Errors are the reader's text.
// An entry inflates no further than its header's size and kMaxArchiveEntryBytes.
class ZipArchive {
 public:
  // A file archive lists its names at opening and reads an entry when asked; an archive in
  // memory is read whole at opening.
  static std::expected<ZipArchive, std::string> open_file(const std::filesystem::path& path);
  static std::expected<ZipArchive, std::string> open_memory(std::string_view bytes);
  const std::vector<std::string>& names() const { return names_; }
  // The bytes of an entry; absent when there is none of that name, or it does not read.
  std::optional<std::string> read(std::string_view name) const;
  // The same, telling a damaged entry (the error) from a missing one (absent).
  std::expected<std::optional<std::string>, std::string> read_entry(std::string_view name) const;
  // Every entry, in archive order (archives opened in memory).
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace bf::read
