// Turns tensor dumps on into a fresh folder for one test and reads back what the runs wrote:
// each dump's description (name, stage, shape, element type) and its raw values.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/temp_dir.hpp"

namespace bf::test {

struct Dump {
  std::string name, stage, dtype;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

class DumpDir {
 public:
  DumpDir() : dir(fresh_dir()) {
    ::setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
    transcribe::debug_dump_reset_for_tests();
  }
  ~DumpDir() {
    ::unsetenv("TRANSCRIBE_DUMP_DIR");
    transcribe::debug_dump_reset_for_tests();
  }
  DumpDir(const DumpDir&) = delete;
  DumpDir& operator=(const DumpDir&) = delete;

  // The dump of that name, or none when either of its two files is missing or unreadable.
  std::optional<Dump> read(const std::string& name) const {
    std::ifstream js(dir / (name + ".json"));
    std::ifstream raw(dir / (name + ".f32"), std::ios::binary);
    if (!js || !raw) return std::nullopt;
    const auto j = nlohmann::json::parse(js, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    Dump d;
    d.name = j.value("name", "");
    d.stage = j.value("stage", "");
    d.dtype = j.value("dtype", "");
    if (j.contains("shape")) d.shape = j["shape"].get<std::vector<int64_t>>();
    raw.seekg(0, std::ios::end);
    d.values.resize(static_cast<size_t>(raw.tellg()) / sizeof(float));
    raw.seekg(0);
    raw.read(reinterpret_cast<char*>(d.values.data()), static_cast<std::streamsize>(d.values.size() * sizeof(float)));
    return d;
  }

  // The names of every dump written so far.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".json") out.insert(e.path().stem().string());
    return out;
  }

  void clear() const {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  }

  const std::filesystem::path dir;
};

struct ExpectedDump {
  std::string name, stage;
  std::vector<int64_t> shape;
};

// Each expected dump is there with its name, stage, shape, 32-bit floats and as many values
// as its shape holds.
inline void expect_dumps(const DumpDir& dumps, const std::vector<ExpectedDump>& expected) {
  for (const auto& e : expected) {
    const auto d = dumps.read(e.name);
    ASSERT_TRUE(d.has_value()) << e.name;
    EXPECT_EQ(d->name, e.name);
    EXPECT_EQ(d->stage, e.stage) << e.name;
    EXPECT_EQ(d->shape, e.shape) << e.name;
    EXPECT_EQ(d->dtype, "f32") << e.name;
    int64_t n = 1;
    for (int64_t v : e.shape) n *= v;
    EXPECT_EQ(static_cast<int64_t>(d->values.size()), n) << e.name;
  }
}

}  // namespace bf::test
