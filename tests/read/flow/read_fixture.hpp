// A read-aloud state on the virtual speaker for tests: a data folder of its own (with the
// natural fixture voice files when asked), scripted system voices, a manual clock that keeps
// every clip playing until the test moves on, and a sink that lets a test wait for an event.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "base/recording_event_sink.hpp"
#include "fixtures/read_ports.hpp"
#include "fixtures/remove_at_exit.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/scripted_speech.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_flow.hpp"
#include "read/flow/read_state.hpp"
#include "read/flow/voice_catalog.hpp"
#include "settings/store.hpp"

namespace bf::read::testing {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline const fs::path kFixtures = fs::path(BF_BINARY_DIR) / "fixtures/read";

class WaitingSink final : public EventSink {
 public:
  void emit(std::string_view name, const ojson& payload) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  // The first event from `from` on with this name whose payload passes `pred` (30 s at most).
  std::optional<ojson> wait(const std::string& name, const std::function<bool(const ojson&)>& pred,
                            std::size_t from = 0) {
    std::unique_lock l(mu_);
    std::optional<ojson> found;
    cv_.wait_for(l, 30s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].name == name && pred(events_[i].payload)) {
          found = events_[i].payload;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (auto& e : events_) n += e.name == name;
    return n;
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordingEventSink::Event> events_;
};

struct ReadRig {
  fs::path dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<platform::audio::VirtualAudioHost> host = std::make_shared<platform::audio::VirtualAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedSpeechService> speech = std::make_shared<ScriptedSpeechService>();
  ReadStatePtr st;
  std::shared_ptr<testing::FakePlayer> fake_player = std::make_shared<testing::FakePlayer>();
  std::shared_ptr<testing::FakeSelection> selection = std::make_shared<testing::FakeSelection>();
  std::shared_ptr<testing::FakeRegion> region = std::make_shared<testing::FakeRegion>();
  // What the player was asked. Shared with the player, not borrowed from the rig: a superseded
  // engine worker can still show or hide it after the rig is gone.
  struct PlayerLog {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  std::shared_ptr<PlayerLog> player_log = std::make_shared<PlayerLog>();

  explicit ReadRig(bool natural_files, std::vector<std::string> system_voice_ids = {"v1", "v2"},
                   std::function<void(settings::AppSettings&)> initial = {}) {
    std::string tmpl = (fs::temp_directory_path() / "bf-read-flow-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // A superseded engine worker is never joined: its last state event can read the settings
    // after the rig is gone, which writes them afresh into a new folder of the same name.
    bf::test::remove_at_exit(dir);
    if (natural_files) install_natural_files();
    store = std::make_shared<settings::SettingsStore>(dir);
    if (initial) (void)store->update_settings(initial);
    std::vector<SpeechService::Voice> voices;
    for (auto& id : system_voice_ids) voices.push_back({id, "Voice " + id, "en-US", 1, false});
    speech->set_voices(voices);
    set_speech_service(system_voice_ids.empty() ? nullptr : speech);
    auto dev = host->add_output("Speakers", {1, 24000, std::nullopt, platform::audio::SampleFormat::F32});
    host->set_default_output(host->id_of(*dev));
    ReadStateDeps deps;
    deps.settings = store;
    deps.events = sink;
    deps.app_data_dir = [d = dir]() -> Result<fs::path> { return d; };
    deps.audio_host = host;
    deps.engine_options.clock = clock;
    fake_player->note = [log = player_log](std::string what) {
      std::lock_guard g(log->mu);
      log->calls.push_back(std::move(what));
    };
    deps.ports = ReadPorts{fake_player, selection, region};
    st = create_read_aloud_state(std::move(deps)).value();
    start_read_aloud(st, false);
  }
  ~ReadRig() {
    if (st) st->engine->stop();
    clock->advance(1s);  // lets the superseded workers see that they are done
    set_speech_service(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void install_natural_files() {
    fs::create_directories(dir / "voices");
    fs::copy_file(kFixtures / kNaturalModelFile, dir / "voices" / kNaturalModelFile, fs::copy_options::overwrite_existing);
    fs::copy_file(kFixtures / kNaturalPackFile, dir / "voices" / kNaturalPackFile, fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> player_calls() {
    std::lock_guard g(player_log->mu);
    return player_log->calls;
  }
  std::size_t count_player(const std::string& what) {
    auto calls = player_calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
  }
  // Waits for a state event that passes `pred`.
  ojson wait_state(const std::function<bool(const ojson&)>& pred, std::size_t from = 0) {
    auto e = sink->wait("read-state-event", pred, from);
    EXPECT_TRUE(e.has_value()) << "no such read-state-event";
    return e.value_or(ojson());
  }
  // Waits until sentence `i` of the current text is audible (rendered and playing).
  ojson wait_playing(int i, std::size_t from = 0) {
    return wait_state(
        [i](const ojson& e) {
          return e["playing"] == true && e["index"] == i && e["synthesizing"] == false && e["sentence_ms"] > 0;
        },
        from);
  }
};

}  // namespace bf::read::testing
