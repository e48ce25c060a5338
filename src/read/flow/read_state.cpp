#include "read/flow/read_state.hpp"

#include <algorithm>
#include <cmath>

namespace bf::read {

namespace {

// Where the core has no audio host at all: reading reports that there is no output device.
class NoOutput final : public AudioOutput {
 public:
  OutputResult<std::unique_ptr<AudioPlayer>> open() override {
    return std::unexpected(OutputError{OutputError::Kind::NoDevice, "none"});
  }
};

}  // namespace

ReadAloudState::~ReadAloudState() {
  std::lock_guard g(threads_mu);
  if (!startup_thread.joinable()) return;
  // The start-up thread may hold the last reference itself; it then ends right after.
  if (startup_thread.get_id() == std::this_thread::get_id()) startup_thread.detach();
  else startup_thread.join();
}

void ReadAloudState::join_threads() {
  std::thread t;
  {
    std::lock_guard g(threads_mu);
    t = std::move(startup_thread);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

Result<ReadStatePtr> create_read_aloud_state(ReadStateDeps deps) {
  if (!deps.ports.player) return fail("read aloud has no player window");
  auto st = std::make_shared<ReadAloudState>();
  st->ports = std::move(deps.ports);
  settings::AppSettings s;
  if (deps.settings) s = deps.settings->settings_from_store();
  st->settings = std::move(deps.settings);
  st->events = std::move(deps.events);
  st->app_data_dir = std::move(deps.app_data_dir);
  st->output_device = std::make_shared<OutputDeviceHolder>();
  st->output_device->name = s.selected_output_device;
  std::unique_ptr<AudioOutput> output = std::move(deps.output);
  if (!output && deps.audio_host) output = std::make_unique<DevicePlayer>(deps.audio_host, st->output_device);
  if (!output) output = std::make_unique<NoOutput>();
  st->engine = ReadEngine::create(std::move(output), std::move(deps.engine_options));
  st->engine->set_speed(s.read_speed);
  float v = std::isnan(s.read_volume) ? 1.0f : std::clamp(s.read_volume, 0.0f, 1.0f);
  st->engine->set_volume(v);
  return st;
}

void set_output_device(ReadAloudState& st, std::optional<std::string> name) {
  if (!st.output_device) return;
  std::lock_guard g(st.output_device->mu);
  st.output_device->name = std::move(name);
}

}  // namespace bf::read
