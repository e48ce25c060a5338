#include "audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"

#include "base/files.hpp"

namespace bf::audio {
namespace {

std::string le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(std::uint16_t v) { return std::string{char(v), char(v >> 8)}; }

std::string header(std::uint32_t data) {
  return "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
         le32(32000) + le16(2) + le16(16) + "data" + le32(data);
}

TEST(SaveWav, BytesFollowTheHeaderTableAndTheConversion) {
  const auto path = testing::unique_temp("bf_save_wav_test.wav");
  ASSERT_TRUE(save_wav(path, std::vector<float>(100, 0.9f)));
  // Writing again replaces the old contents.
  ASSERT_TRUE(save_wav(path, {1.0f, -1.0f, 0.5f, 0.25f, 1.5f, -1.5f, 0.0f, std::nanf("")}));
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes);
  std::string want = header(16);
  for (std::int16_t v : {32767, -32767, 16383, 8191, 32767, -32768, 0, 0})
    want += le16(static_cast<std::uint16_t>(v));
  EXPECT_EQ(*bytes, want);
  ASSERT_TRUE(save_wav(path, {}));
  EXPECT_EQ(*read_file(path), header(0));
  EXPECT_FALSE(save_wav("/nonexistent/dir/x.wav", {0.0f}));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace bf::audio
