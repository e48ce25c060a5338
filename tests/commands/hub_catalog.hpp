// A one-pack catalog whose default quant is served by the loopback hub fixture, for the
// download commands: the pack's body, its digest and the catalog document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "managers/models/download.hpp"

namespace bf::commands::testing {

inline constexpr std::string_view kPackId = "dictation-en-1";

// Bytes that no compression or pattern shortcut explains.
inline std::string pack_body(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

inline std::string sha256_of(const std::string& bytes, const std::filesystem::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  auto hex = models::sha256_file_hex(scratch);
  std::filesystem::remove(scratch);
  return hex ? *hex : std::string();
}

inline std::string catalog_document(const std::string& body, const std::filesystem::path& scratch) {
  nlohmann::ordered_json row = {
      {"id", "brookfen/parakeet-unified-en-0.6b-gguf"},
      {"name", "Parakeet"},
      {"description", "d"},
      {"languages", {"en"}},
      {"capabilities", {{"streaming", true}, {"translate", false}, {"lang_detect", false}}},
      {"files",
       {{{"filename", "parakeet-unified-en-0.6b-Q4_K_M.gguf"},
         {"quant", "Q4_K_M"},
         {"size_bytes", 10},
         {"sha256", sha256_of("x", scratch)}},
        {{"filename", "parakeet-unified-en-0.6b-Q8_0.gguf"},
         {"quant", "Q8_0"},
         {"size_bytes", body.size()},
         {"sha256", sha256_of(body, scratch)}}}},
      {"default_quant", "Q8_0"},
  };
  return nlohmann::ordered_json{{"models", {row}}}.dump();
}

}  // namespace bf::commands::testing
