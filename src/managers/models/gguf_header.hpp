// A bounded reader of the metadata at the front of a GGUF file, used to describe custom
// model files before any engine opens them. The file is untrusted: every length is checked
// against fixed limits before anything is allocated, and at most 16 MiB are ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bf::models {

struct GgufHeaderInfo {
  std::optional<std::string> name;          // "general.name"
  std::optional<std::string> architecture;  // "general.architecture"
  std::optional<std::string> variant;       // "stt.variant"
  std::optional<std::vector<std::string>> languages;  // "general.languages"
  std::optional<bool> streaming;            // "stt.capability.streaming"
  std::optional<bool> translate;            // "stt.capability.translate"
  std::optional<bool> lang_detect;          // "stt.capability.lang_detect"
  bool operator==(const GgufHeaderInfo&) const = default;
};

inline constexpr std::size_t kGgufFirstRead = 65536;
inline constexpr std::size_t kGgufMaxRead = 16u * 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxKeys = 1'000'000;
inline constexpr std::uint64_t kGgufMaxString = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxArray = 16'777'216;
inline constexpr std::uint64_t kGgufMaxKeptArray = 4096;

// What one read did, for callers that watch the limits.
struct GgufReadStats {
  std::size_t largest_buffer = 0;  // bytes of the largest buffer used
  int passes = 0;                  // reads from the start of the file
  std::string error;               // why the header was refused (empty when it was read)
};

// Outcome of parsing one buffer: done, refused (with a reason), or needs at least `needed`
// bytes from the start of the file.
struct GgufParse {
  enum class Status { done, refused, need_more } status = Status::refused;
  GgufHeaderInfo info;
  std::string error;
  std::uint64_t needed = 0;
};
GgufParse parse_gguf_buffer(std::span<const std::byte> buffer);

// All fields absent when the file is not a readable GGUF file.
GgufHeaderInfo read_gguf_metadata(const std::filesystem::path& path, GgufReadStats* stats = nullptr);

}  // namespace bf::models
