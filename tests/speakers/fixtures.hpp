// Where the build wrote the speaker fixtures (tools/speakers_fixture).
#pragma once

#include <filesystem>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace bf::speakers::test {

inline std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(BF_BINARY_DIR) / "fixtures" / "speakers" / name;
}

inline std::vector<float> two_voices() {
  std::ifstream in(fixture("two_voices.f32"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

struct SpokenTurn {
  int voice;
  double t0, t1;
};
inline std::vector<SpokenTurn> two_voices_schedule() {
  std::ifstream in(fixture("two_voices.json"));
  auto j = nlohmann::json::parse(in);
  std::vector<SpokenTurn> out;
  for (const auto& t : j) out.push_back({t["voice"].get<int>(), t["t0"].get<double>(), t["t1"].get<double>()});
  return out;
}

}  // namespace bf::speakers::test
