// Builds GGUF headers byte by byte for tests, including malformed ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bf::models::testing {

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3, std::uint64_t kv_count = 0) {
    bytes_ = "GGUF";
    u32(version);
    u64(0);  // tensors
    u64(kv_count);
  }
  GgufWriter& u8(std::uint8_t v) { return raw(&v, 1); }
  GgufWriter& u16(std::uint16_t v) { return le(v, 2); }
  GgufWriter& u32(std::uint32_t v) { return le(v, 4); }
  GgufWriter& u64(std::uint64_t v) { return le(v, 8); }
  GgufWriter& str(const std::string& s) {
    u64(s.size());
    bytes_ += s;
    return *this;
  }
  // One key/value entry of a string, a bool or a u32.
  GgufWriter& kv_str(const std::string& k, const std::string& v) { return str(k).u32(8).str(v); }
  GgufWriter& kv_bool(const std::string& k, bool v) { return str(k).u32(7).u8(v ? 1 : 0); }
  GgufWriter& kv_u32(const std::string& k, std::uint32_t v) { return str(k).u32(4).u32(v); }
  GgufWriter& kv_u16(const std::string& k, std::uint16_t v) { return str(k).u32(2).u16(v); }
  GgufWriter& kv_strs(const std::string& k, const std::vector<std::string>& v) {
    str(k).u32(9).u32(8).u64(v.size());
    for (const auto& s : v) str(s);
    return *this;
  }
  // Sets the key/value count in the header.
  GgufWriter& count(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) bytes_[16 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  void write(const std::filesystem::path& p) const {
    std::ofstream(p, std::ios::binary) << bytes_;
  }

 private:
  GgufWriter& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  GgufWriter& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string bytes_;
};

}  // namespace bf::models::testing
