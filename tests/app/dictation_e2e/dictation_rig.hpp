// The windowed core on the virtual shell, microphone and desktop with the tiny parakeet
// model loaded, for the end-to-end dictation tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "app/core/windowed.hpp"
#include "fixtures/fake_runner.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "base/log.hpp"
#include "commands/events.hpp"
#include "dictation/cancel.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "shortcut/action_map.hpp"

namespace bf::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bf::platform::shell::VirtualShell;

const bf::fixtures::TinyParakeet& tiny() {
  static const auto t = bf::fixtures::make_tiny_parakeet();
  return t;
}

class DictationE2E : public ::testing::Test {
 public:
  // What a fixture gives the core before it starts (its own key source, say).
  virtual void arrange(bf::app::CoreState&) {}
  void SetUp() override {
    // A fixture that set its folder keeps what is in it (a restart on the same data).
    if (dir.empty()) {
      dir = fs::temp_directory_path() / ("bf-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(dir);
    }
    fs::create_directories(dir / "data" / "packs");
    // The keep folder lives outside the data folder, under XDG_DATA_HOME: keep it in here too.
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    ASSERT_TRUE(tiny().write(dir / "data" / "packs" / "tiny-parakeet.gguf"));
    // A streaming model whose decoder spells a known sentence whatever it hears; its position
    // table covers 10 s.
    bf::fixtures::MoonshineStreamingSpec ms;
    ms.max_positions = 1000;
    ASSERT_TRUE(bf::fixtures::write_moonshine_streaming_gguf(
        bf::fixtures::rigged_moonshine_streaming(ms), (dir / "data" / "packs" / "tiny-moonshine-streaming.gguf").string()));
    shell = std::make_shared<VirtualShell>();
    core = std::make_shared<bf::app::CoreState>();
    core->shell = shell;
    core->events->set_shell(shell);
    core->clock = bf::Clock::system();
    core->store = std::make_shared<bf::settings::SettingsStore>(dir / "data");
    (void)core->store->update_settings([](bf::settings::AppSettings& s) {
      s.selected_model = "tiny-parakeet";
      s.audio_feedback = false;
      s.auto_fix_transcripts = false;
      s.onboarding_completed = true;
      s.vad_enabled = false;  // the synthetic clip is no speech to a voice detector
    });
    core->deps.data_dir = dir / "data";
    core->deps.resource_dir = BF_SOURCE_DIR;
    host = std::make_shared<bf::platform::audio::VirtualAudioHost>();
    mic = host->add_input("Virtual Microphone", {1, 16000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    host->set_default_input(host->id_of(*mic));
    core->deps.audio_host = host;
    core->deps.clock = core->clock;
    core->deps.start_threads = false;
    core->deps.register_families = true;
    core->deps.runner = std::make_shared<FakeRunner>();
    arrange(*core);
    // The text goes into a focused field of the virtual desktop, typed by its keyboard.
    desktop = std::make_shared<bf::platform::desktop::VirtualDesktop>();
    bf::platform::desktop::VirtualDesktop::App editor;
    editor.identity = {std::string("org.gnome.TextEditor"), "Text Editor", 4100};
    desktop->set_frontmost(desktop->add_app(editor));
    core->desktop = desktop;
    ASSERT_TRUE(bf::app::setup_app(*core));
    ASSERT_TRUE(core->dictation && core->dictation->coordinator);
    ASSERT_TRUE(core->delivery);
    ASSERT_TRUE(bf::platform::desktop::initialize_enigo(*core->keys, core->desktop.get()));
    ASSERT_TRUE(core->transcription->load_model("tiny-parakeet"));
  }
  void TearDown() override {
    // Whatever the assembled core sent the pages is in the event table, with its shape.
    for (const auto& e : shell->emitted())
      if (auto c = bf::commands::check_event(e.name, e.payload); !c) ADD_FAILURE() << c.error().full();
    if (HasFailure())
      for (const auto& r : capture.records())
        if (r.target.find("actions") != std::string::npos || r.target.find("coordinator") != std::string::npos ||
            r.level <= bf::log::Level::warn)
          std::fprintf(stderr, "[%s] %s\n", r.target.c_str(), r.message.c_str());
    // A failed wait can leave a transcription computing: let it hand its engine back before
    // the process's statics go, or its workers fault in a destroyed backend.
    if (HasFailure()) (void)pump_until([&] { return core->transcription->has_engine_in_slot(); });
    // As the app's exit does: the dictation's task may still be folding its logs after the paste.
    if (core->dictation) (void)core->dictation->stop_threads(std::chrono::seconds(5));
    core->transcription->shutdown();
    fs::remove_all(dir);
  }
  void settings(const std::function<void(bf::settings::AppSettings&)>& f) { ASSERT_TRUE(core->store->update_settings(f)); }
  // Key presses closer than 30 ms are one bounce to the coordinator: keep them apart.
  void key(bool pressed) {
    std::this_thread::sleep_for(35ms);
    bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", pressed);
  }
  void speak() {
    std::vector<float> x;
    for (auto v : tiny().pcm16) x.push_back(static_cast<float>(v / 32767.0));
    mic->feed(x);
    mic->wait_drained();
  }
  // Runs the main thread's queue until `done` holds (real time, generously bounded).
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      shell->drain();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool recording() const { return core->recording->is_recording(); }
  // The dictations that reached the field, in order ("paste" entries of its journal).
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const auto& e : desktop->journal())
      if (e.kind == bf::platform::desktop::VirtualDesktop::Entry::Kind::pasted ||
          e.kind == bf::platform::desktop::VirtualDesktop::Entry::Kind::typed)
        out.push_back(e.detail);
    return out;
  }
  std::size_t pasted_count() { return delivered().size(); }
  std::vector<std::string> overlay_states() const {
    std::vector<std::string> out;
    for (const auto& e : shell->emitted()) {
      if (e.name == "show-overlay") out.push_back(e.payload.get<std::string>());
      if (e.name == "hide-overlay") out.push_back("hidden");
    }
    return out;
  }

  bf::log::ScopedCapture capture;
  fs::path dir;
  std::shared_ptr<VirtualShell> shell;
  std::shared_ptr<bf::app::CoreState> core;
  std::shared_ptr<bf::platform::audio::VirtualAudioHost> host;
  std::shared_ptr<bf::platform::audio::VirtualInputDevice> mic;
  std::shared_ptr<bf::platform::desktop::VirtualDesktop> desktop;
};

}  // namespace bf::test
