#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "managers/transcription/harness.hpp"
#include "managers/transcription/speeds.hpp"

namespace bf::transcription {
namespace {

using namespace std::chrono_literals;

TEST(Speeds, DefaultsSmoothingAndIgnoredValues) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "transcribe_speed.json";
  std::ofstream(path) << R"({"engine": {"zero": 0, "neg": -1, "ok": 0.25}, "extra": 1})";
  TranscribeSpeeds s(path);
  EXPECT_EQ(s.speed_factor("zero"), kDefaultSpeedFactor);
  EXPECT_EQ(s.speed_factor("neg"), kDefaultSpeedFactor);
  EXPECT_EQ(s.speed_factor("ok"), 0.25);
  EXPECT_EQ(s.load_seconds("ok"), kDefaultLoadSeconds);
  s.record_speed_factor("zero", 0.3);
  EXPECT_DOUBLE_EQ(s.speed_factor("zero"), 0.3);
  s.record_speed_factor("zero", 0.8);
  EXPECT_DOUBLE_EQ(s.speed_factor("zero"), 0.4 * 0.8 + 0.6 * 0.3);
  auto again = parse_rates(*read_file(path));
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(again->engine["zero"], 0.4 * 0.8 + 0.6 * 0.3);
  EXPECT_TRUE(again->load.empty());
  fs::remove_all(dir);
}

TEST(Speeds, AnUnreadableFileIsMovedAsideBeforeTheNextSave) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string("not json"), std::string(R"({"engine": {"a": 1, "a": 2}})"),
                                 std::string("[]"), R"({"engine": {"a": 1}, "x": )" + deep + "}"}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(parse_rates(text));
    auto dir = testing::make_temp_dir();
    const auto path = dir / "transcribe_speed.json";
    std::ofstream(path) << text;
    auto clock = std::make_shared<ManualClock>();
    TranscribeSpeeds s(path, clock);
    EXPECT_EQ(s.speed_factor("a"), kDefaultSpeedFactor);
    s.record_load_time("b", 3.0);
    auto saved = parse_rates(*read_file(path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->load, (std::map<std::string, double>{{"b", 3.0}}));
    EXPECT_EQ(*read_file(unreadable_name(path, *clock)), text);
    fs::remove_all(dir);
  }
  TranscribeSpeeds memory_only(std::nullopt);
  memory_only.record_load_time("a", 2.0);
  EXPECT_EQ(memory_only.load_seconds("a"), 2.0);
}

TEST(Speeds, EntriesThatAreNotNumbersAreSkippedAndTheRestKept) {
  auto dir = testing::make_temp_dir();
  const auto path = dir / "transcribe_speed.json";
  std::ofstream(path) << R"({"engine": {"a": "x", "b": 0.25, "c": null}, "load": {"d": 4.0, "e": [1]}})";
  TranscribeSpeeds s(path);
  EXPECT_EQ(s.speed_factor("a"), kDefaultSpeedFactor);
  EXPECT_EQ(s.speed_factor("b"), 0.25);
  s.record_load_time("f", 1.5);
  auto saved = parse_rates(*read_file(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->engine, (std::map<std::string, double>{{"b", 0.25}}));
  EXPECT_EQ(saved->load, (std::map<std::string, double>{{"d", 4.0}, {"f", 1.5}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  fs::remove_all(dir);
}

TEST(Speeds, ConcurrentSavesNeverTearTheFile) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "transcribe_speed.json";
  TranscribeSpeeds s(path);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto t = read_file(path);
      if (t && !parse_rates(*t)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 150; ++i) s.record_speed_factor("model-with-a-long-name-" + std::to_string(i % 40), 0.1 * w + 0.01 * i);
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The file holds the last state of the tables.
  auto final_file = parse_rates(*read_file(path));
  ASSERT_TRUE(final_file);
  EXPECT_EQ(final_file->engine, s.snapshot().engine);
  fs::remove_all(dir);
}

TEST(Progress, FractionRisesSlowsAndStaysBelowOne) {
  ProgressState st;
  Clock::time_point t0{};
  st.load_start = t0;
  st.total = 160000;
  st.window_ends = {160000};
  st.transcription_estimate = 5.0;
  // Nothing to load and no transcription yet: 0.
  EXPECT_EQ(progress_fraction(st, t0 + 1s), 0.0);
  progress_begin_transcription(st, t0, 5.0);
  double prev = -1, prev_step = 1;
  for (int i = 1; i <= 200; ++i) {
    double f = progress_fraction(st, t0 + std::chrono::milliseconds(250 * i));
    EXPECT_GE(f, prev);
    EXPECT_LE(f, 0.99);
    if (i > 40) {
      EXPECT_LE(f - prev, prev_step + 1e-12);  // slowing down past the estimate
      prev_step = f - prev;
    }
    prev = f;
  }
  EXPECT_GT(prev, 0.98);
  EXPECT_NEAR(progress_fraction(st, t0 + 4s), 0.8, 1e-9);

  // A load phase hands over its fraction as the start of the transcription phase.
  ProgressState load;
  load.load_start = t0;
  load.load_estimate = 5.0;
  load.transcription_estimate = 5.0;
  load.total = 100;
  load.window_ends = {100};
  double at = progress_fraction(load, t0 + 2s);
  EXPECT_NEAR(at, 0.4 * 0.5, 1e-9);
  progress_begin_transcription(load, t0 + 2s, 5.0);
  EXPECT_NEAR(progress_fraction(load, t0 + 2s), at, 1e-12);
}

TEST(Progress, WindowsAdvanceTheBase) {
  ProgressState st;
  Clock::time_point t0{};
  st.total = 1000;
  progress_set_windows(st, {500, 1000});
  progress_begin_transcription(st, t0, 10.0);
  double before = progress_fraction(st, t0 + 1s);
  progress_window_done(st, t0 + 2s);
  EXPECT_NEAR(st.transcription_estimate, 4.0, 1e-9);  // 2 s for half of the audio
  double after = progress_fraction(st, t0 + 2s);
  EXPECT_GE(after, 0.5);
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace bf::transcription
