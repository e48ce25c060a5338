// A recording process for the crash test: records a meeting on the virtual devices with time
// that moves with the audio (10 ms per period), saves its state as the recorder's monitor
// would, and after every period writes "<mic frames> <far-end frames>" to stdout, until it is
// killed. Usage: capture_crash_child <meeting folder>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/log.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "scribe/capture/session.hpp"

using namespace bf;
namespace pa = bf::platform::audio;
namespace sa = bf::platform::system_audio;

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  log::set_console_stderr(true);  // stdout carries the progress lines
  auto mic_host = std::make_shared<pa::VirtualAudioHost>();
  auto mic = mic_host->add_input("Crash mic", pa::StreamConfig{1, 48000, std::nullopt, pa::SampleFormat::F32});
  mic->idle = pa::IdleMode::nothing;
  mic->period_frames = 480;
  mic_host->set_default_input(mic_host->id_of(*mic));
  auto sys = std::make_shared<sa::VirtualSystemAudioHost>();
  auto out = sys->add_output("Crash speakers", sa::TapFormat{true, true, 32, 44100, 2});
  out->period_frames = 441;
  auto clock = std::make_shared<ManualClock>();
  scribe::CaptureHosts hosts{mic_host, sys, clock, std::chrono::seconds(30)};
  scribe::SessionConfig cfg;
  cfg.folder = argv[1];
  auto s = scribe::Session::open(cfg, hosts);
  if (!s || !s->far_end) return 2;
  const char ready[] = "ready\n";
  if (::write(1, ready, sizeof ready - 1) < 0) return 3;
  std::vector<float> m(480), f(441 * 2);
  std::uint64_t mic_frames = 0, far_frames = 0;
  for (std::uint64_t period = 0;; ++period) {
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = 0.3f * std::sin(0.01f * static_cast<float>(mic_frames + i));
    for (std::size_t i = 0; i < 441; ++i) f[2 * i] = f[2 * i + 1] = 0.3f * std::sin(0.02f * static_cast<float>(far_frames + i));
    mic->feed(m);
    out->feed(f);
    mic->wait_drained();
    out->wait_drained();
    mic_frames += 480;
    far_frames += 441;
    // A disk that keeps up: what was handed to the writer threads is on disk.
    s->mic->writer->wait_idle();
    s->far_end->writer->wait_idle();
    clock->advance(std::chrono::milliseconds(10));
    if (period % 100 == 0) s->save_state();
    if (period % 700 == 350) {
      s->marks.push_back({s->recorded_secs(), "mark " + std::to_string(period)});
      s->save_state();
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "%llu %llu\n", static_cast<unsigned long long>(mic_frames),
                          static_cast<unsigned long long>(far_frames));
    if (::write(1, line, static_cast<std::size_t>(n)) < 0) return 3;
  }
}
