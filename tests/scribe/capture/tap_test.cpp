#include "scribe/capture/tap_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "platform/system_audio/virtual_host.hpp"

namespace bf::scribe {
namespace {

namespace sa = platform::system_audio;

struct Io {
  TapIoState st;
  std::vector<float> got;
  int sink_calls = 0;
  ManualClock clock;
  Io() {
    st.clock = &clock;
    st.start_instant = clock.now();
    st.sink = [this](const float* m, std::size_t n) {
      ++sink_calls;
      got.assign(m, m + n);
    };
  }
};

TEST(TapIoProc, MixesEveryUsableChannelAndSilencesOutputs) {
  std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8};          // stereo, 4 frames
  std::vector<float> b{10, 20, 30, 40, 50, 60};          // stereo, 3 frames
  std::vector<float> out(8, 9.0f);
  sa::OutputBuffer ob{out.data(), 32};
  struct Case {
    const char* name;
    std::vector<sa::InputBuffer> in;
    std::vector<float> mix;  // empty: no sink call
  } cases[] = {
      {"two stereo buffers: the average of four, as many frames as the shortest",
       {{a.data(), 2, 32}, {b.data(), 2, 24}},
       {(1 + 2 + 10 + 20) / 4.0f, (3 + 4 + 30 + 40) / 4.0f, (5 + 6 + 50 + 60) / 4.0f}},
      {"no data pointer and empty buffers are left out", {{nullptr, 2, 32}, {a.data(), 2, 0}, {a.data(), 2, 16}},
       {1.5f, 3.5f}},
      {"zero channels read as one", {{a.data(), 0, 8}}, {1, 2}},
      {"too short for one frame", {{a.data(), 4, 8}}, {}},
  };
  for (auto& c : cases) {
    Io io;
    std::fill(out.begin(), out.end(), 9.0f);
    tap_io_proc(io.st, &c.in, std::span<sa::OutputBuffer>(&ob, 1));
    EXPECT_EQ(io.got, c.mix) << c.name;
    EXPECT_EQ(io.sink_calls, c.mix.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(out, std::vector<float>(8, 0.0f)) << c.name;
    EXPECT_EQ(io.st.frames, c.mix.size());
    EXPECT_EQ(io.st.last_input >> 48, c.in.size());
  }
  Io io;
  std::fill(out.begin(), out.end(), 9.0f);
  tap_io_proc(io.st, nullptr, std::span<sa::OutputBuffer>(&ob, 1));
  EXPECT_EQ(io.st.last_input, 0u);
  EXPECT_EQ(io.sink_calls, 0);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  // The first cycle within the same microsecond as the start still reads as set.
  EXPECT_EQ(io.st.first_cycle.load(), 1u);
  io.clock.advance(std::chrono::milliseconds(5));
  tap_io_proc(io.st, nullptr, {});
  EXPECT_EQ(io.st.first_cycle.load(), 1u);
  EXPECT_EQ(io.st.cycles, 2u);
}

TEST(ProcessTaps, NamesDevicesSequenceAndErrors) {
  sa::VirtualSystemAudioHost host;
  auto speakers = host.add_output("Speakers");
  auto twin1 = host.add_output("Twin");
  auto twin2 = host.add_output("Twin");
  log::ScopedCapture logs;
  auto t1 = create_process_tap(host, std::nullopt, TapPurpose::Meeting);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->device_name, "Speakers");
  auto t2 = create_process_tap(host, std::string("Twin"), TapPurpose::Level);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->device_id, host.id_of(*twin1));
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Sequence numbers advance by one per tap, whatever the purpose.
  auto seq = [](const std::string& name) { return std::stoul(name.substr(name.rfind('.') + 1)); };
  EXPECT_EQ(seq(reqs[1].tap_name), seq(reqs[0].tap_name) + 1);
  EXPECT_EQ(reqs[0].tap_name.rfind("Brook Fen meeting tap ", 0), 0u);
  EXPECT_EQ(reqs[1].reader_name.rfind("Brook Fen level loopback ", 0), 0u);
  EXPECT_EQ(reqs[1].scope, sa::TapScope::all_but_self);
  EXPECT_TRUE(logs.contains("scribe tap: 'Speakers' \u2192 aggregate 'Brook Fen meeting loopback"));

  auto missing = create_process_tap(host, std::string("Nope"), TapPurpose::Meeting);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "output device 'Nope' not found");
  speakers->fail_create = -7;
  auto failed = create_process_tap(host, std::nullopt, TapPurpose::Meeting);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sound server error -7 while create process tap");
  host.set_default_output(0);
  EXPECT_EQ(create_process_tap(host, std::nullopt, TapPurpose::Meeting).error().text(), "no default output device");
  host.set_default_output(std::nullopt);
  EXPECT_EQ(create_process_tap(host, std::nullopt, TapPurpose::Meeting).error().text(),
            "sound server error -1 while default output device");
  host.fail_devices = -3;
  EXPECT_EQ(create_process_tap(host, std::string("Twin"), TapPurpose::Meeting).error().text(),
            "sound server error -3 while device list");
}

TEST(ProcessTaps, SlotHoldsOneAndDestroysTheOld) {
  sa::VirtualSystemAudioHost host;
  auto out = host.add_output("Speakers");
  TapSlot slot;
  EXPECT_FALSE(slot.take());
  put_tap_back(slot, *create_process_tap(host, std::nullopt, TapPurpose::Meeting));
  put_tap_back(slot, *create_process_tap(host, std::nullopt, TapPurpose::Meeting));
  EXPECT_EQ(out->taps_alive.load(), 1);
  auto t = slot.take();
  ASSERT_TRUE(t);
  EXPECT_TRUE(slot.empty());
  t.reset();
  EXPECT_EQ(out->taps_alive.load(), 0);
}

// Every running tap hears the whole output, as a real sound server's do: a tap still
// stopping beside a new one takes nothing from it.
TEST(ProcessTaps, EachRunningTapHearsAllThatPlays) {
  sa::VirtualSystemAudioHost host;
  auto out = host.add_output("Speakers", sa::TapFormat{true, true, 32, 16000, 1});
  out->period_frames = 160;
  auto counting = [](std::atomic<std::size_t>& n) {
    return [&n](const std::vector<sa::InputBuffer>* in, std::span<sa::OutputBuffer>) {
      for (const auto& b : *in) n += b.bytes / sizeof(float) / std::max<std::uint32_t>(1, b.channels);
    };
  };
  std::atomic<std::size_t> a{0}, b{0};
  auto first = create_process_tap(host, std::nullopt, TapPurpose::Meeting);
  auto second = create_process_tap(host, std::nullopt, TapPurpose::Meeting);
  ASSERT_TRUE(first && second);
  out->feed(std::vector<float>(1600, 0.5f));  // before any tap: kept for the first
  ASSERT_FALSE(first->handle->register_io(counting(a)));
  ASSERT_FALSE(first->handle->start());
  out->wait_drained();
  ASSERT_FALSE(second->handle->register_io(counting(b)));
  ASSERT_FALSE(second->handle->start());
  out->feed(std::vector<float>(3200, 0.5f));
  out->wait_drained();
  EXPECT_EQ(a.load(), 4800u);
  EXPECT_EQ(b.load(), 3200u);
  first->handle->stop();
  out->feed(std::vector<float>(1600, 0.5f));
  out->wait_drained();
  EXPECT_EQ(a.load(), 4800u);
  EXPECT_EQ(b.load(), 4800u);
  second->handle->stop();
}

TEST(TapStreams, OpenFailuresHandTheTapBackAndStopLogsCounters) {
  sa::VirtualSystemAudioHost host;
  auto out = host.add_output("Speakers");
  ManualClock clock;
  out->fail_register = -5;
  auto s = TapStream::open(*create_process_tap(host, std::nullopt, TapPurpose::Meeting), {}, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "sound server error -5 while creating the IO proc");
  EXPECT_TRUE(s.error().tap.handle);
  out->fail_register.reset();
  out->fail_start = -6;
  s = TapStream::open(std::move(s.error().tap), {}, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "sound server error -6 while starting IO");
  out->fail_start.reset();
  log::ScopedCapture logs;
  {
    auto ok = TapStream::open(std::move(s.error().tap), {}, clock);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)->first_cycle(), 0u);
  }
  EXPECT_TRUE(logs.contains("scribe tap IO stopped: 0 cycles, 0 frames; last input 0 buffer(s), first 0 ch x 0 bytes"));
  EXPECT_EQ(out->taps_alive.load(), 0);
}

TEST(TapStreams, ListenMeasuresThePeak) {
  sa::VirtualSystemAudioHost host;
  auto out = host.add_output("Speakers", sa::TapFormat{true, true, 32, 48000, 1});
  ManualClock clock;
  std::vector<float> s(480, 0.0f);
  s[100] = -0.75f;
  s[200] = NAN;
  // The listen sleeps on the clock; the test lets it sleep, lets the tap play what was fed, then
  // ends the window.
  auto listen = [&](bool feed) {
    std::expected<float, std::string> r = std::unexpected(std::string("not run"));
    std::thread t([&] { r = listen_output_once(host, clock, std::chrono::milliseconds(100)); });
    EXPECT_TRUE(clock.wait_until_waiting(1));
    if (feed) {
      out->feed(s);
      out->wait_drained();
    }
    clock.advance(std::chrono::milliseconds(100));
    t.join();
    return r;
  };
  auto none = listen(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the tap delivered nothing");
  auto peak = listen(true);
  ASSERT_TRUE(peak) << peak.error();
  EXPECT_FLOAT_EQ(*peak, 0.75f);
  out->format.bits_per_channel = 16;
  auto wrong = listen(true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the tap's samples are not 32-bit float");
  EXPECT_EQ(out->taps_alive.load(), 0);
}

}  // namespace
}  // namespace bf::scribe
