// The speech chunk plan and the transcript guards.
#include "scribe/capture/chunks.hpp"
#include "scribe/capture/detect.hpp"
#include "scribe/capture/guards.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "capture_fixture.hpp"
#include "platform/system_audio/virtual_host.hpp"

namespace bf::scribe {
namespace {

namespace fs = std::filesystem;

std::vector<float> frames(std::size_t n, float v = 0.0f) { return std::vector<float>(n, v); }
void set(std::vector<float>& p, std::size_t from, std::size_t to, float v) {
  for (std::size_t i = from; i < to; ++i) p[i] = v;
}

TEST(ChunkPlan, RunsAndShortRuns) {
  EXPECT_TRUE(plan_chunks({}, 0).empty());
  EXPECT_TRUE(plan_chunks(frames(100, 0.49f), 3).empty());
  auto p = frames(200);
  p[100] = 0.9f;  // one confident frame
  auto c = plan_chunks(p, 6.0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_DOUBLE_EQ(c[0].speech_secs, 0.03);
  EXPECT_DOUBLE_EQ(c[0].start, 100 * 0.03 - 0.3);
  EXPECT_DOUBLE_EQ(c[0].end, 101 * 0.03 + 0.8);
  EXPECT_FLOAT_EQ(c[0].peak, 0.9f);
  auto five = frames(200), nine = frames(200);
  set(five, 50, 55, 0.6f);
  set(nine, 50, 59, 0.6f);
  EXPECT_TRUE(plan_chunks(five, 6).empty());
  EXPECT_EQ(plan_chunks(nine, 6).size(), 1u);
  // Ten quiet frames inside speech keep the run; the eleventh ends it.
  auto ten = frames(300), eleven = frames(300);
  set(ten, 10, 30, 0.6f), set(ten, 40, 60, 0.6f);
  set(eleven, 10, 30, 0.6f), set(eleven, 41, 60, 0.6f);
  ten[30] = 0.35f;  // exactly the hold threshold holds
  set(ten, 31, 40, 0.1f);
  auto r10 = plan_chunks(ten, 9), r11 = plan_chunks(eleven, 9);
  ASSERT_EQ(r10.size(), 1u);
  EXPECT_DOUBLE_EQ(r10[0].speech_secs, 0.03 * 40);
  ASSERT_EQ(r11.size(), 1u);  // two runs 11 frames apart merge again (gap under a second)
  EXPECT_DOUBLE_EQ(r11[0].speech_secs, 0.03 * 39);
}

TEST(ChunkPlan, CutsMergesAndPads) {
  auto p = frames(2000);
  set(p, 0, 896, 0.9f);
  EXPECT_EQ(plan_chunks(p, 60).size(), 1u);
  auto q = frames(2000);
  set(q, 0, 897, 0.9f);
  q[700] = q[701] = q[702] = q[703] = q[704] = 0.4f;  // the quietest window: its centre is 702
  auto c = plan_chunks(q, 60);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[0].speech_secs, 0.03 * 700);
  EXPECT_NEAR(c[0].end, 702 * 0.03, 1e-9);  // the padding stops at the cut between them
  EXPECT_NEAR(c[1].start, 702 * 0.03, 1e-9);
  // 33 frames apart merge, 34 stay apart.
  auto m33 = frames(400), m34 = frames(400);
  set(m33, 0, 100, 0.9f), set(m33, 133, 200, 0.9f);
  set(m34, 0, 100, 0.9f), set(m34, 134, 200, 0.9f);
  EXPECT_EQ(plan_chunks(m33, 12).size(), 1u);
  auto two = plan_chunks(m34, 12);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0].end, (100 * 0.03 + 134 * 0.03) / 2);
  EXPECT_DOUBLE_EQ(two[1].start, 134 * 0.03 - 0.3);  // the lead padding is shorter than half the gap
  // Speech to the last frame: the end is the stream's length.
  auto tail = frames(100);
  set(tail, 50, 100, 0.9f);
  auto t = plan_chunks(tail, 3.0);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_DOUBLE_EQ(t[0].end, 3.0);
}

TEST(ChunkPlan, StatisticsUseTheChunksOwnFrames) {
  // Frame indices where the float formula floor(a*0.03/0.03) slips to the frame before.
  for (std::size_t a : {11u, 35u, 101u, 1001u}) {
    auto p = frames(a + 300);
    p[a - 1] = 0.3f;  // below the onset: not part of the run
    set(p, a, a + 20, 0.9f);
    auto c = plan_chunks(p, 100);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FLOAT_EQ(c[0].mean, 0.9f) << a;
    EXPECT_DOUBLE_EQ(c[0].speech_secs, 0.03 * 20) << a;
  }
}

MeetingSegment line(std::string text, double t0, bool weak = false, bool faint = false, double t1 = -1) {
  MeetingSegment l;
  l.text = std::move(text);
  l.t0 = t0;
  l.t1 = t1 < 0 ? t0 + 1 : t1;
  l.weak = weak;
  l.faint = faint;
  return l;
}

std::vector<std::string> texts(const std::vector<MeetingSegment>& ls) {
  std::vector<std::string> out;
  for (auto& l : ls) out.push_back(l.text);
  return out;
}

TEST(TranscriptGuards, InventedLines) {
  GuardReport r;
  log::ScopedCapture logs;
  auto out = guard_stream({line("Thanks for watching!", 1), line("Thanks for watching!", 2, true), line("you", 3, true),
                           line("okay", 4, true), line("okay", 5, true, true), line("Subtitles by the community", 6, true),
                           line("?!", 7, true), line("www.example.com", 8, true), line("thank you all", 9, true)},
                          std::nullopt, r);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"Thanks for watching!", "okay", "thank you all"}));
  EXPECT_EQ(r.fabricated, 6u);
  ASSERT_EQ(r.short_lines.size(), 4u);  // "you", "okay" twice, "?!"
  EXPECT_TRUE(r.short_lines[0].dropped);
  EXPECT_FALSE(r.short_lines[1].dropped);
  EXPECT_TRUE(r.short_lines[2].dropped && r.short_lines[2].faint);
  EXPECT_TRUE(logs.contains("meeting guard: kept a short line at 4.0s (1 words, weak but not faint speech)"));
  EXPECT_TRUE(logs.contains("meeting guard: dropped a fabricated line at 5.0s (4 chars, faint speech)"));
  EXPECT_TRUE(logs.contains("meeting guard: dropped a fabricated line at 3.0s (3 chars, weak speech)"));

  GuardReport s;
  const std::string cyr = "\u041F\u0440\u0438\u0432\u0435\u0442 \u043A\u0430\u043A \u0434\u0435\u043B\u0430 \u0434\u0440\u0443\u0437\u044C\u044F";
  EXPECT_TRUE(guard_stream({line(cyr, 1, true)}, std::string("he-IL"), s).empty());
  EXPECT_EQ(guard_stream({line("we will meet tomorrow", 1, true)}, std::string("he"), s).size(), 1u);
  EXPECT_EQ(guard_stream({line(cyr, 1, true)}, std::string("auto"), s).size(), 1u);
  EXPECT_EQ(guard_stream({line(cyr, 1, true)}, std::string("ru_RU"), s).size(), 1u);
}

TEST(TranscriptGuards, LoopsAndRepeats) {
  GuardReport r;
  auto out = guard_stream({line("the the the the plan", 0), line("the the the plan", 10), line("we need to go we need to go", 20)},
                          std::nullopt, r);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"the plan", "the the the plan", "we need to go"}));
  EXPECT_EQ(r.repeated_words, 7u);

  MeetingSegment w = line("", 5);
  for (auto [t, a, b] : {std::tuple{" go", 5.2, 5.4}, {" go", 5.4, 5.6}, {" go", 5.6, 5.8}, {" go", 5.8, 6.0}, {" home", 6.0, 6.5}})
    w.words.push_back({t, a, b, 1});
  w.text = "go go go go home";
  GuardReport r2;
  auto ws = guard_stream({w}, std::nullopt, r2);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].text, "go home");
  EXPECT_DOUBLE_EQ(ws[0].t0, 5.0);
  EXPECT_DOUBLE_EQ(ws[0].t1, 6.5);

  const auto first = line("let us start with the budget", 10, false, false, 12);
  GuardReport r3;
  auto d = guard_stream({first, line("Let's start with the budget.", 25), line("ok ok", 46), line("ok ok", 47)}, std::nullopt, r3);
  EXPECT_EQ(texts(d), (std::vector<std::string>{"let us start with the budget", "ok ok", "ok ok"}));
  EXPECT_EQ(r3.duplicate_lines, 1u);
  // 33 s after the first line's end: kept. A run of repeats each matches the first, which it extends.
  GuardReport r4;
  EXPECT_EQ(guard_stream({first, line("Let's start with the budget.", 45)}, std::nullopt, r4).size(), 2u);
  GuardReport r5;
  EXPECT_EQ(guard_stream({first, line("let us start with the budget", 40, false, false, 41),
                          line("let us start with the budget", 70)},
                         std::nullopt, r5)
                .size(),
            1u);
  EXPECT_EQ(r5.duplicate_lines, 2u);
}

TEST(TranscriptGuards, TextFunctions) {
  EXPECT_DOUBLE_EQ(line_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(line_similarity("a", ""), 0.0);
  EXPECT_DOUBLE_EQ(line_similarity("abc", "abd"), 1.0 - 1.0 / 3);
  EXPECT_DOUBLE_EQ(line_similarity("let us start with the budget", "Let's start with the budget."), 1.0 - 2.0 / 28);
  EXPECT_EQ(normalize_for_match("  Don\u2019t STOP -- \u00C9t\u00E9 42!  "), "dont stop \u00E9t\u00E9 42");
  EXPECT_EQ(normalize_for_match("\u0130"), "i\u0307");  // a full lower-case mapping of two characters
  EXPECT_EQ(normalize_for_match("..."), "");
  EXPECT_EQ(normalize_words({{" Hello", 0, 0, 0}, {" world ", 0, 0, 0}}), "Hello world");
  EXPECT_EQ(normalize_words({}), "");
  EXPECT_EQ(find_repeats({"no", "no", "no"}), (std::vector<bool>{true, true, true}));
}

TEST(MicrophoneHolders, ServerStreamsThenDeviceHolders) {
  platform::system_audio::VirtualSystemAudioHost host;
  host.inputs = {{4242, "us.zoom.Zoom", std::string("/opt/zoom/zoom")}, {77, "", std::nullopt}};
  testing::TempDir proc;
  auto make = [&](const std::string& pid, const std::string& comm, const std::string& fd_target) {
    fs::create_directories(proc.path() / pid / "fd");
    testing::spit(proc.path() / pid / "comm", comm + "\n");
    fs::create_symlink(fd_target, proc.path() / pid / "fd" / "3");
  };
  make("500", "arecord", "/dev/snd/pcmC0D0c");
  make("501", "aplay", "/dev/snd/pcmC0D0p");
  make("4242", "zoom", "/dev/snd/pcmC1D0c");  // already listed by the server
  make("self", "x", "/dev/snd/pcmC0D0c");
  auto listed = processes_using_microphone(host, proc.path());
  ASSERT_TRUE(listed) << listed.error();
  auto& got = *listed;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].pid, 4242);
  EXPECT_EQ(got[0].bundle_id, "us.zoom.Zoom");
  EXPECT_EQ(got[1].pid, 77);
  EXPECT_EQ(got[1].bundle_id, "");
  EXPECT_FALSE(got[1].path);
  EXPECT_EQ(got[2].pid, 500);
  EXPECT_EQ(got[2].bundle_id, "arecord");
  EXPECT_FALSE(got[2].path);  // no exe link in the fixture
  // A sound server that cannot be asked: the list cannot be read (the caller falls back).
  host.fail_inputs = platform::system_audio::HostError{-6, "connection refused"};
  EXPECT_EQ(processes_using_microphone(host, proc.path()).error(), "connection refused");

  EXPECT_EQ(app_bundle_of_path("/Applications/zoom.us.app/Contents/MacOS/zoom.us"), "zoom.us");
  EXPECT_EQ(app_bundle_of_path("/Applications/Outer.app/Contents/Inner.app/x"), "Outer");
  EXPECT_EQ(app_bundle_of_path("/x/.app/Contents/Real.app/y"), std::nullopt);
  EXPECT_EQ(app_bundle_of_path("/usr/bin/arecord"), std::nullopt);
}

// The fallback: a capture substream of the sound driver that runs, whoever runs it.
TEST(MicrophoneHolders, ACaptureSubstreamRunningIsTheDefaultInputInUse) {
  testing::TempDir asound;
  auto status = [&](const std::string& at, const std::string& text) {
    fs::create_directories((asound.path() / at).parent_path());
    testing::spit(asound.path() / at, text);
  };
  EXPECT_FALSE(capture_device_running(asound.path() / "missing"));
  status("card0/pcm0p/sub0/status", "state: RUNNING\n");  // playback: not an input
  status("card0/pcm0c/sub0/status", "closed\n");
  status("card1/pcm0c/sub0/status", "state: PREPARED\n");
  EXPECT_FALSE(capture_device_running(asound.path()));
  status("card1/pcm2c/sub1/status", "state: RUNNING\nowner_pid   : 4242\n");
  EXPECT_TRUE(capture_device_running(asound.path()));
}

}  // namespace
}  // namespace bf::scribe
