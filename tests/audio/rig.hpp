// A recording manager on the virtual desktop: microphones, a speaker that keeps what it
// plays, a scripted mute switch and lid, in-memory settings, recorded events, and a manual
// clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/recording_manager.hpp"
#include "audio/support.hpp"
#include "base/clock.hpp"
#include "base/events.hpp"
#include "base/recording_event_sink.hpp"
#include "platform/audio/system_tools.hpp"
#include "platform/audio/virtual_host.hpp"

namespace bf::audio::testing {

namespace pa = bf::platform::audio;

struct ManagerRig {
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemorySettingsAccess> settings = std::make_shared<MemorySettingsAccess>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<pa::OutputMuteTool> mute = std::make_shared<pa::ScriptedMuteTool>(false);
  std::shared_ptr<pa::ScriptedLidSensor> lid = std::make_shared<pa::ScriptedLidSensor>();
  std::shared_ptr<StreamFeed> feed = std::make_shared<StreamFeed>();
  std::shared_ptr<pa::VirtualInputDevice> mic;
  std::shared_ptr<pa::VirtualOutputDevice> speaker;
  std::shared_ptr<FeedbackSounds> feedback;
  std::shared_ptr<OverlaySwitch> overlay = std::make_shared<OverlaySwitch>(false);

  explicit ManagerRig(pa::StreamConfig mic_config = {2, 48000, std::nullopt, pa::SampleFormat::F32}) {
    mic = host->add_input("Built-in Microphone", mic_config);
    host->set_default_input(host->id_of(*mic));
    speaker = host->add_output("Speakers", {2, 48000, std::nullopt, pa::SampleFormat::F32});
    host->set_default_output(host->id_of(*speaker));
    feedback = std::make_shared<FeedbackSounds>(host, clock);
    settings->update([](AudioSettings& s) { s.vad_backend = VadBackend::earshot; });
  }

  ManagerContext context() {
    ManagerContext c;
    c.host = host;
    c.clock = clock;
    c.settings = settings;
    c.events = events;
    c.resource_dir = resource_dir();
    c.data_dir = std::filesystem::temp_directory_path();
    c.mute = mute;
    c.lid = lid;
    c.live_feed = feed;
    c.feedback = feedback;
    c.overlay = overlay;
    return c;
  }
  AudioRecordingManager make() {
    auto m = AudioRecordingManager::create(context());
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().full());
    return std::move(*m);
  }
  // Plays `mono` (at the mic's own rate) on `dev` with its channel count, and waits until
  // every frame has been captured.
  static void say(pa::VirtualInputDevice& dev, const std::vector<float>& mono) {
    std::vector<float> inter;
    const std::size_t ch = dev.default_config.channels;
    inter.reserve(mono.size() * ch);
    for (float v : mono)
      for (std::size_t c = 0; c < ch; ++c) inter.push_back(v);
    dev.feed(inter);
    dev.wait_drained();
  }
};

// Advances a manual clock in small steps until `done()` holds (or a step limit is hit).
template <class F>
bool advance_until(ManualClock& clock, F done, std::chrono::milliseconds step, int steps) {
  for (int i = 0; i < steps; ++i) {
    if (done()) return true;
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// An event sink that holds the recorder thread inside its level callback while it is armed,
// as a device or a listener that stops answering does.
class StuckSink final : public EventSink {
 public:
  explicit StuckSink(bool armed_now = true) : armed(armed_now) {}
  void emit(std::string_view name, const nlohmann::ordered_json&) override {
    if (name != "mic-level" || !armed) return;
    entered = true;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return released; });
  }
  void release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> armed, entered{false};
};

}  // namespace bf::audio::testing
