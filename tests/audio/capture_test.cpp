#include "audio/capture.hpp"

#include <gtest/gtest.h>

namespace bf::audio {
namespace {

template <typename T>
std::vector<float> run_once(const std::vector<T>& x, std::size_t channels, bool keep_one = false,
                            std::size_t idx = 0) {
  auto [tx, rx] = make_channel<AudioChunk>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CaptureCallback<T> cb(keep_one, idx, channels, tx, stop);
  cb(x.data(), x.size());
  auto c = rx.try_recv();
  EXPECT_TRUE(c.has_value());
  return std::get<std::vector<float>>(*c);
}

TEST(CaptureCallback, ConvertsEachSampleType) {
  EXPECT_EQ(run_once<std::int16_t>({-32768, 32767, 0}, 1), (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
  EXPECT_EQ(run_once<std::int32_t>({2147483647, -2147483647 - 1}, 1), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(run_once<std::int8_t>({-128, 127}, 1), (std::vector<float>{-1.0f, 0.9921875f}));
  EXPECT_EQ(run_once<std::uint8_t>({0, 128, 255}, 1), (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(run_once<float>({0.25f, 3.0f}, 1), (std::vector<float>{0.25f, 3.0f}));
}

TEST(CaptureCallback, FoldsChannels) {
  EXPECT_EQ(run_once<float>({0.5f, -0.5f, 1.0f, 1.0f}, 2), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(run_once<float>({0.1f, 0.2f, 0.3f, 0.4f}, 2, true, 1), (std::vector<float>{0.2f, 0.4f}));
  // A one-channel stream passes everything whatever keep_one says.
  EXPECT_EQ(run_once<float>({0.1f, 0.2f}, 1, true, 0), (std::vector<float>{0.1f, 0.2f}));
  std::vector<float> odd(1023, 0.5f);
  EXPECT_EQ(run_once<float>(odd, 2).size(), 511u);
  EXPECT_TRUE(run_once<float>({0.5f}, 2).empty());  // fewer samples than channels
}

TEST(CaptureCallback, AnswersEachRaiseOfTheStopFlagWithOneMarker) {
  auto [tx, rx] = make_channel<AudioChunk>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CaptureCallback<float> cb(false, 0, 1, tx, stop);
  std::vector<float> p{0.1f, 0.2f};
  auto kinds = [&] {
    std::string s;
    while (auto c = rx.try_recv()) s += std::holds_alternative<EndOfStream>(*c) ? 'E' : 'S';
    return s;
  };
  cb(p.data(), 2);
  EXPECT_EQ(kinds(), "S");
  *stop = true;
  cb(p.data(), 2);
  cb(p.data(), 2);
  EXPECT_EQ(kinds(), "SE");
  *stop = false;
  cb(p.data(), 2);
  *stop = true;
  cb(p.data(), 2);
  EXPECT_EQ(kinds(), "SSE");
}

}  // namespace
}  // namespace bf::audio
