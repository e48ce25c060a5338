#include "scribe/capture/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"
#include "capture_fixture.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/writer/index.hpp"

namespace bf::scribe {
namespace {

namespace pa = platform::audio;
namespace sa = platform::system_audio;
using testing::raw_samples;
using testing::slurp;
using testing::TempDir;
using testing::wav_samples;

// What the sample path writes for n device frames at `rate`: whole 1024-frame chunks through
// the converter's whole blocks, then whole 320-sample blocks. The tail inside is not written.
std::uint64_t expected_samples(std::uint64_t n, std::uint32_t rate) {
  if (rate == 16000) return n / 320 * 320;
  const std::uint64_t g = std::gcd<std::uint64_t>(rate, 16000);
  const std::uint64_t k = (1024 + rate / g - 1) / (rate / g);
  const std::uint64_t in_fft = k * rate / g, out_fft = k * 16000 / g;
  return (n / 1024 * 1024 / in_fft) * out_fft / 320 * 320;
}

struct Desk {
  std::shared_ptr<pa::VirtualAudioHost> mic_host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<sa::VirtualSystemAudioHost> sys = std::make_shared<sa::VirtualSystemAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<pa::VirtualInputDevice> mic;
  std::shared_ptr<sa::VirtualOutput> speakers;
  TempDir dir;

  Desk(std::uint32_t mic_rate = 44100, std::uint32_t out_rate = 48000,
       pa::SampleFormat fmt = pa::SampleFormat::F32) {
    mic = mic_host->add_input("Desk mic", pa::StreamConfig{1, mic_rate, std::nullopt, fmt});
    mic->idle = pa::IdleMode::nothing;
    mic_host->set_default_input(mic_host->id_of(*mic));
    mic->period_frames = mic_rate / 100;
    speakers = sys->add_output("Speakers", sa::TapFormat{true, true, 32, static_cast<double>(out_rate), 2});
    speakers->period_frames = out_rate / 100;
  }
  ~Desk() { EXPECT_TRUE(wait_capture_threads_ended(std::chrono::seconds(30))); }
  CaptureHosts hosts() {
    CaptureHosts h;
    h.mic = mic_host;
    h.system = sys;
    h.clock = clock;
    h.open_deadline = std::chrono::seconds(30);
    return h;
  }
  SessionConfig config(std::string name = "2026-03-05_1407_sync") {
    SessionConfig c;
    c.folder = dir.path() / "meeting-audio" / name;
    return c;
  }
  // Plays `secs` of a tone into both devices, in 10 s steps, moving the clock along.
  void play(double secs, float mic_amp = 0.25f, float far_amp = 0.5f) {
    const auto mic_rate = mic->default_config.sample_rate;
    const auto out_rate = static_cast<std::uint32_t>(speakers->format.sample_rate);
    for (double done = 0; done < secs;) {
      double step = std::min(10.0, secs - done);
      std::vector<float> m(static_cast<std::size_t>(std::llround(step * mic_rate)));
      for (std::size_t i = 0; i < m.size(); ++i) m[i] = mic_amp * std::sin(0.05f * static_cast<float>(i));
      std::vector<float> f(static_cast<std::size_t>(std::llround(step * out_rate)) * 2);
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = far_amp * std::sin(0.01f * static_cast<float>(i / 2));
      mic->feed(m);
      speakers->feed(f);
      mic->wait_drained();
      speakers->wait_drained();
      clock->advance(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step)));
      done += step;
    }
  }
};

TEST(MeetingSession, TenMinutesAt44k1And48kGiveTheExactSampleCounts) {
  Desk d(44100, 48000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->mic_device, "Desk mic");
  ASSERT_TRUE(s->far_end);
  EXPECT_EQ(s->far_end->device, "Speakers");
  d.play(600);
  s->marks.push_back({s->recorded_secs(), "end"});
  s->save_state();
  auto st = SessionState::load(s->config.folder);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->marks.size(), 1u);
  EXPECT_EQ(st->loopback_device, "Speakers");
  EXPECT_TRUE(st->mic_first_ms && st->loopback_first_ms);
  const fs::path folder = s->config.folder;
  auto f = Session::finish(std::move(*s));
  ASSERT_TRUE(f) << f.error().text();
  const auto mic_n = expected_samples(600ull * 44100, 44100);
  const auto far_n = expected_samples(600ull * 48000, 48000);
  EXPECT_EQ(mic_n, 9'599'360u);
  EXPECT_EQ(far_n, 9'599'680u);
  EXPECT_EQ(wav_samples(f->mic_wav).size(), mic_n);
  ASSERT_TRUE(f->loopback_wav);
  EXPECT_EQ(wav_samples(*f->loopback_wav).size(), far_n);
  EXPECT_EQ(f->far_end_device, "Speakers");
  EXPECT_DOUBLE_EQ(f->recorded_secs, 600.0);
  // The finished folder: WAV files and the final state, nothing else.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"loopback.wav", "mic.wav", "session.json"}));
  auto fin = SessionState::load(folder);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->status, "stopped");
  EXPECT_DOUBLE_EQ(fin->recorded_secs, 600.0);
  EXPECT_EQ(fin->loopback_device, "Speakers");  // kept in the final state
  EXPECT_TRUE(fin->loopback_first_ms);
  EXPECT_EQ(fin->marks, (std::vector<Mark>{{600.0, "end"}}));
  struct stat sb {};
  ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f->mic_wav.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // What the pipeline then writes beside them reads back, with the link to its page.
  SegmentsFile seg;
  seg.meta.started = fin->started_at;
  seg.meta.marks = fin->marks.size();
  seg.marks = fin->marks;
  seg.transcript = d.dir.path() / "vault" / "Meetings" / "2026-03-05 1407 Sync.md";
  VaultPaths where;
  where.page_path = seg.transcript;
  where.vault_root = (d.dir.path() / "vault").string();
  where.in_vault = true;
  seg.transcript_link = wiki_link(where);
  EXPECT_EQ(seg.transcript_link, "[[Meetings/2026-03-05 1407 Sync]]");
  ASSERT_TRUE(SegmentsFile::save(seg, folder));
  EXPECT_EQ(*SegmentsFile::load(folder), seg);
  // Another session may now open the folder.
  auto again = Session::open(d.config(), d.hosts());
  EXPECT_TRUE(again) << again.error().text();
}

TEST(MeetingSession, TheSecondOpenerOfAHeldFolderIsRefused) {
  Desk d;
  auto first = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(first);
  auto second = Session::open(d.config(), d.hosts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "io: a running recording holds this meeting");
  EXPECT_TRUE(second.error().would_block);
  first->release_lock();
  auto third = Session::open(d.config(), d.hosts());
  EXPECT_TRUE(third) << third.error().text();
}

TEST(MeetingSession, TwoProcessesRaceForOneMeetingLock) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  fs::create_directories(folder);
  int go[2], res[2], release[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(res), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(go[1]);
      ::close(release[1]);
      if (::read(go[0], &c, 1) != 1) _exit(3);
      auto fd = lock_meeting_folder(folder);
      std::string line = fd ? "won\n" : fd.error().text() + "\n";
      if (::write(res[1], line.data(), line.size()) < 0) _exit(4);
      // Hold the lock until the parent has both answers.
      if (::read(release[0], &c, 1) < 0) _exit(5);
      _exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(res[1]);
  ::close(release[0]);
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  std::string got;
  char buf[256];
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    ssize_t n = ::read(res[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(go[1]);
  ::close(release[1]);
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  ::close(res[0]);
  EXPECT_TRUE(got == "won\nio: a running recording holds this meeting\n" ||
              got == "io: a running recording holds this meeting\nwon\n")
      << got;
}

TEST(MeetingSession, FarEndUnavailableRecordsTheMicrophoneAlone) {
  Desk d(16000);
  d.speakers->format.bits_per_channel = 16;
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->far_end);
  EXPECT_TRUE(s->far_end_missing);
  EXPECT_EQ(s->far_end_error, "device config: the tap's samples are not 32-bit float");
  EXPECT_FALSE(s->tap_slot->empty());  // the tap waits for the next attempt
  auto st = SessionState::load(s->config.folder);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->loopback_device);
  auto h = s->mic_health();
  EXPECT_TRUE(h.far_end_failed);
  EXPECT_FALSE(h.far_end_wait_secs);
  EXPECT_EQ(h.far_end_level, 0u);
  auto f = Session::finish(std::move(*s));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->loopback_wav);
  EXPECT_FALSE(f->far_end_device);
}

// A far end that has delivered nothing is waiting only while its output plays: an idle or
// suspended output is silence, not a refused recording; an output that cannot tell counts as
// playing.
TEST(MeetingSession, TheFarEndWaitsOnlyWhileItsOutputPlays) {
  Desk d(16000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(s->far_end);
  d.speakers->running = false;
  s->watch_far_end_wait();
  d.clock->advance(std::chrono::seconds(30));
  s->watch_far_end_wait();
  EXPECT_FALSE(s->mic_health().far_end_wait_secs);
  d.speakers->running = true;
  s->watch_far_end_wait();
  d.clock->advance(std::chrono::seconds(16));
  s->watch_far_end_wait();
  ASSERT_TRUE(s->mic_health().far_end_wait_secs);
  EXPECT_DOUBLE_EQ(*s->mic_health().far_end_wait_secs, 16.0);
  // Stopped playing: the wait starts over when it plays again.
  d.speakers->running = false;
  s->watch_far_end_wait();
  EXPECT_FALSE(s->mic_health().far_end_wait_secs);
  d.speakers->running = std::nullopt;
  s->watch_far_end_wait();
  d.clock->advance(std::chrono::seconds(2));
  EXPECT_DOUBLE_EQ(s->mic_health().far_end_wait_secs.value_or(-1), 2.0);
  ASSERT_TRUE(Session::finish(std::move(*s)));
}

TEST(MeetingSession, OpenFailuresOfTheMicrophone) {
  struct Case {
    const char* name;
    std::function<void(Desk&, SessionConfig&)> set;
    std::string text;
  } cases[] = {
      {"unknown name", [](Desk&, SessionConfig& c) { c.mic_name = "Headset"; }, "microphone: device 'Headset' not found"},
      {"no default", [](Desk& d, SessionConfig&) { d.mic_host->set_default_input(std::nullopt); },
       "microphone: no input device is available"},
      {"I24", [](Desk& d, SessionConfig&) { d.mic->default_config.sample_format = pa::SampleFormat::I24; },
       "microphone: device config: unsupported sample format I24"},
      {"config", [](Desk& d, SessionConfig&) { d.mic->fail_default_config = "The requested device is no longer available. For example, it has been unplugged."; },
       "microphone: device config: The requested device is no longer available. For example, it has been unplugged."},
      {"build", [](Desk& d, SessionConfig&) { d.mic->fail_build = "busy"; }, "microphone: stream: busy"},
      {"never answers", [](Desk& d, SessionConfig&) { d.mic->hang_build = true; },
       "microphone: stream: the device did not open within 30 s"},
  };
  for (auto& c : cases) {
    Desk d;
    auto cfg = d.config();
    c.set(d, cfg);
    std::expected<Session, RecorderError> s = std::unexpected(RecorderError{});
    if (d.mic->hang_build) {
      std::thread t([&] { s = Session::open(cfg, d.hosts()); });
      // The wait for the first reply ends at its deadline.
      while (!d.clock->advance_when_waiting(std::chrono::seconds(30))) {
      }
      t.join();
      d.mic->hang_build = false;
    } else {
      s = Session::open(cfg, d.hosts());
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    // The lock is released with the failure: the next open gets past it.
    EXPECT_FALSE(Session::open(cfg, d.hosts()).error().would_block) << c.name;
  }
}

TEST(MeetingSession, PausesMarksTitleAndHealth) {
  Desk d(16000, 16000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s);
  d.play(60);
  EXPECT_DOUBLE_EQ(s->recorded_secs(), 60.0);
  s->begin_pause();
  d.play(10);  // measured, not written
  EXPECT_DOUBLE_EQ(s->recorded_secs(), 60.0);
  auto h = s->mic_health();
  EXPECT_TRUE(h.paused);
  EXPECT_DOUBLE_EQ(h.recorded_secs, 60.0);
  EXPECT_GT(h.mic_level, 200u);
  s->end_pause();
  EXPECT_EQ(s->pauses, (std::vector<std::pair<double, double>>{{70.0, 70.0}}));
  EXPECT_DOUBLE_EQ(s->recorded_secs(), 60.0);
  d.play(5);
  EXPECT_DOUBLE_EQ(s->recorded_secs(), 65.0);

  s->set_title("   ");
  EXPECT_FALSE(s->title);
  s->set_title("  Plan  ");
  EXPECT_EQ(s->title, "  Plan  ");
  EXPECT_EQ(SessionState::load(s->config.folder)->title, "  Plan  ");  // a change is written at once

  // Unchanged: written again only after 5 s.
  const fs::path json = s->config.folder / "session.json";
  const auto before = slurp(json);
  d.clock->advance(std::chrono::seconds(1));
  s->save_state();
  EXPECT_EQ(slurp(json), before);
  d.clock->advance(std::chrono::seconds(4));
  s->save_state();
  EXPECT_NE(slurp(json), before);

  h = s->mic_health();
  EXPECT_FALSE(h.paused);
  EXPECT_FALSE(h.condition);
  EXPECT_NEAR(h.far_end_secs, 65.0, 0.05);
  const double stall = h.mic_stall_secs, quiet = h.mic_quiet_secs;
  EXPECT_GE(quiet, stall);
  d.clock->advance(std::chrono::seconds(3));
  h = s->mic_health();
  EXPECT_DOUBLE_EQ(h.mic_stall_secs, stall + 3.0);
  EXPECT_DOUBLE_EQ(h.mic_quiet_secs, quiet + 3.0);
  s->mic_state = MicState{MicState::Kind::Lost, std::string("unplugged"), {}};
  EXPECT_EQ(s->mic_health().condition, "microphone_lost:unplugged");
  s->mic_state = MicState{MicState::Kind::Lost, std::nullopt, {}};
  EXPECT_EQ(s->mic_health().condition, "microphone_stalled");
  d.mic->inject_stream_error("the device went away");
  EXPECT_EQ(s->mic_health().mic_error, "the device went away");

  auto f = Session::finish(std::move(*s));
  ASSERT_TRUE(f);
  // Pauses are not in the files: 65 s at 16 kHz on both streams.
  EXPECT_EQ(wav_samples(f->mic_wav).size(), 65u * 16000);
  EXPECT_EQ(wav_samples(*f->loopback_wav).size(), 65u * 16000);
}

TEST(MeetingSession, AFarEndAttachedAgainContinuesAfterSilenceForTheGap) {
  Desk d(16000, 16000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s);
  d.play(2);
  // The monitor pins the first-sample times once known.
  s->mic_first_pinned = s->mic_first_at();
  s->far_end_first_pinned = s->loopback_first_at();
  s->save_state();
  const auto pinned_ms = SessionState::load(s->config.folder)->loopback_first_ms;
  // The far end goes; 3 s later it is attached again with 3 s of zeros.
  auto old = std::move(*s->far_end);
  s->far_end.reset();
  auto written = stop_stream(std::move(old));
  ASSERT_TRUE(written);
  EXPECT_DOUBLE_EQ(*written, 2.0);
  s->far_end_offset += static_cast<std::uint64_t>(*written * 16000);
  d.clock->advance(std::chrono::seconds(3));
  d.mic->feed(std::vector<float>(3 * 16000, 0.25f));
  d.mic->wait_drained();
  auto again = spawn_capture_thread(StreamKind::Loopback, std::nullopt, s->loopback_raw(), true, 3 * 16000, false,
                                    s->tap_slot, s->hosts);
  ASSERT_TRUE(again) << again.error().text();
  s->far_end_offset += 3 * 16000;
  s->far_end = std::move(*again);
  d.play(1);
  s->save_state();
  ASSERT_TRUE(pinned_ms);
  EXPECT_EQ(SessionState::load(s->config.folder)->loopback_first_ms, pinned_ms);
  const fs::path folder = s->config.folder;
  auto f = Session::finish(std::move(*s));
  ASSERT_TRUE(f) << f.error().text();
  auto far = wav_samples(*f->loopback_wav);
  ASSERT_EQ(far.size(), 6u * 16000);
  EXPECT_NE(far[2 * 16000 - 1], 0);
  EXPECT_TRUE(std::all_of(far.begin() + 2 * 16000, far.begin() + 5 * 16000, [](std::int16_t v) { return v == 0; }));
  EXPECT_NE(far[5 * 16000 + 100], 0);
  EXPECT_EQ(wav_samples(f->mic_wav).size(), 6u * 16000);
}

TEST(MeetingSession, AFarEndLostAndNotAttachedAgainIsStillFinished) {
  Desk d(16000, 16000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s);
  d.play(2);
  auto old = std::move(*s->far_end);
  s->far_end.reset();
  ASSERT_TRUE(stop_stream(std::move(old)));
  d.play(1);
  auto f = Session::finish(std::move(*s));
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->loopback_wav);
  EXPECT_EQ(wav_samples(*f->loopback_wav).size(), 2u * 16000);
  EXPECT_FALSE(fs::exists(f->folder / "loopback.s16"));
  auto fin = SessionState::load(f->folder);
  EXPECT_EQ(fin->loopback_device, "Speakers");
}

TEST(MeetingSession, FinishOnExitLeavesTheFolderAwaitingItsTranscript) {
  Desk d(16000, 16000);
  auto s = Session::open(d.config(), d.hosts());
  ASSERT_TRUE(s);
  d.play(3);
  const fs::path folder = s->config.folder;
  auto [tx, rx] = make_channel<std::expected<Finished, RecorderError>>();
  std::thread t(finish_on_exit, std::move(*s), folder, std::move(tx));
  auto r = rx.recv();
  t.join();
  ASSERT_TRUE(r && *r);
  auto st = SessionState::load(folder);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "awaiting-transcript");
  EXPECT_EQ(st->stop_reason, "quit");
  EXPECT_EQ(st->saved_secs, 3.0);
  EXPECT_TRUE(st->stopped_at);
}

TEST(Finishing, LeadsAndWavConversion) {
  using namespace std::chrono;
  const Session::WallTime t0{seconds(1000)};
  auto leads = [&](double mic_later) {
    return stream_leads(t0 + duration_cast<system_clock::duration>(duration<double>(mic_later)), t0);
  };
  EXPECT_EQ(leads(0.004), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(leads(0.5), (std::pair<double, double>{0.5, 0}));
  EXPECT_EQ(leads(-0.5), (std::pair<double, double>{0, 0.5}));
  log::ScopedCapture logs;
  EXPECT_EQ(leads(12.5), (std::pair<double, double>{0, 0}));
  EXPECT_TRUE(logs.contains("scribe: first-sample skew of 12.5s between streams"));
  EXPECT_EQ(stream_leads(std::nullopt, t0), (std::pair<double, double>{0, 0}));

  TempDir dir;
  const fs::path raw = dir.path() / "x.s16", wav = dir.path() / "x.wav";
  testing::spit(raw, std::string("\x01\x00\x02\x00\x03", 5));  // odd length: the last byte goes
  auto n = write_stream_wav(raw, wav, 0.5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8002u);
  auto got = wav_samples(wav);
  ASSERT_EQ(got.size(), 8002u);
  EXPECT_EQ(got[7999], 0);
  EXPECT_EQ(got[8000], 1);
  EXPECT_EQ(got[8001], 2);
  const std::string bytes = slurp(wav);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(bytes[40]) | static_cast<unsigned char>(bytes[41]) << 8 |
                static_cast<unsigned char>(bytes[42]) << 16,
            8002 * 2);
  testing::spit(raw, "");
  EXPECT_EQ(*write_stream_wav(raw, wav, 0.00003), 0u);
  EXPECT_EQ(*write_stream_wav(raw, wav, 0.00004), 1u);
  EXPECT_EQ(*write_stream_wav(raw, wav, -1), 0u);
  EXPECT_EQ(write_stream_wav(dir.path() / "none.s16", wav, 0).error().kind, RecorderError::Kind::Io);
  EXPECT_EQ(write_stream_wav(raw, dir.path() / "no" / "x.wav", 0).error().kind, RecorderError::Kind::Wav);
}

}  // namespace
}  // namespace bf::scribe
