// The microphone commands over a recording manager on the virtual audio host, and settings
// changes that race each other through commands.
#include <gtest/gtest.h>

#include <thread>

#include "audio/recording_manager.hpp"
#include "audio/settings_bridge.hpp"
#include "commands/core_fixture.hpp"
#include "platform/audio/system_tools.hpp"
#include "platform/audio/virtual_host.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;

namespace pa = bf::platform::audio;
using testing::CoreFixture;

struct AudioCore : CoreFixture {
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<pa::VirtualInputDevice> usb, builtin;
  std::optional<audio::AudioRecordingManager> rec;

  AudioCore() {
    builtin = host->add_input("Built-in Microphone", {2, 48000, std::nullopt, pa::SampleFormat::F32});
    usb = host->add_input("USB Mic", {1, 16000, std::nullopt, pa::SampleFormat::F32});
    host->set_default_input(host->id_of(*builtin));
    host->add_output("Speakers", {2, 48000, std::nullopt, pa::SampleFormat::F32});
    audio::ManagerContext c;
    c.host = host;
    c.clock = Clock::system();
    c.settings = std::make_shared<audio::StoreSettingsAccess>(store);
    c.events = events;
    c.resource_dir = BF_SOURCE_DIR;
    c.mute = std::make_shared<pa::ScriptedMuteTool>(false);
    c.live_feed = std::make_shared<audio::StreamFeed>();
    auto m = audio::AudioRecordingManager::create(std::move(c));
    EXPECT_TRUE(m.has_value());
    rec = *m;
    parts.recording = std::make_shared<audio::AudioRecordingManager>(*m);
  }
  ~AudioCore() { rec->stop_microphone_stream(); }
};

TEST(AudioCommands, DeviceListsStartWithTheDefaultEntry) {
  AudioCore core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("get_available_microphones", ojson::object()).value().dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Built-in Microphone","is_default":false},)"
            R"({"index":"1","name":"USB Mic","is_default":false}])");
  EXPECT_EQ(d.call("get_available_output_devices", ojson::object()).value().dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Speakers","is_default":false}])");
  core.host->fail_devices = "bus error";
  EXPECT_EQ(d.call("get_available_microphones", ojson::object()).error(), "Failed to list audio devices: bus error");
}

TEST(AudioCommands, ChannelCountsOfNamedAndDefaultDevices) {
  AudioCore core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("get_microphone_channels", {{"deviceName", "USB Mic"}}).value(), 1);
  EXPECT_EQ(d.call("get_microphone_channels", {{"deviceName", "DEFAULT"}}).value(), 2);
  EXPECT_EQ(d.call("get_microphone_channels", {{"deviceName", "No Such Mic"}}).value(), 1);
}

TEST(AudioCommands, MicrophoneAndChannelStayWhileRecording) {
  AudioCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("set_selected_microphone", {{"deviceName", "USB Mic"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().selected_microphone, "USB Mic");
  ASSERT_TRUE(d.call("set_selected_channel", {{"channel", 1}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().selected_channel, 1);
  ASSERT_TRUE(core.rec->try_start_recording("transcribe", 0).has_value());
  EXPECT_EQ(d.call("is_recording", ojson::object()).value(), true);
  EXPECT_EQ(d.call("set_selected_microphone", {{"deviceName", "default"}}).error(),
            "Finish the dictation first, then change the microphone.");
  EXPECT_EQ(d.call("set_selected_channel", {{"channel", nullptr}}).error(),
            "Failed to update channel selection: Cannot change the input channel while recording");
  EXPECT_EQ(core.store->settings_from_store().selected_microphone, "USB Mic");
  EXPECT_EQ(core.store->settings_from_store().selected_channel, 1);
  core.rec->cancel_recording();
  ASSERT_TRUE(d.call("set_selected_channel", ojson::object()).has_value());
  EXPECT_EQ(core.store->settings_from_store().selected_channel, std::nullopt);
  ASSERT_TRUE(d.call("set_selected_microphone", {{"deviceName", "default"}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().selected_microphone, std::nullopt);
}

TEST(AudioCommands, MicrophoneModeIsStoredOnlyWhenApplied) {
  AudioCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("update_microphone_mode", {{"alwaysOn", true}}).has_value());
  EXPECT_TRUE(core.rec->stream_is_open());
  EXPECT_EQ(d.call("get_microphone_mode", ojson::object()).value(), true);
  ASSERT_TRUE(d.call("update_microphone_mode", {{"alwaysOn", false}}).has_value());
  EXPECT_FALSE(core.rec->stream_is_open());
  core.builtin->fail_build = "device busy";
  auto a = d.call("update_microphone_mode", {{"alwaysOn", true}});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().rfind("Failed to update microphone mode: ", 0), 0u) << a.error();
  EXPECT_NE(a.error().find("device busy"), std::string::npos) << a.error();
  EXPECT_EQ(d.call("get_microphone_mode", ojson::object()).value(), false);
}

// A synchronous and an asynchronous setter change different fields at the same time: each
// goes through the store's locked update, so neither change is lost.
TEST(SettingsCommands, ConcurrentSettersKeepBothChanges) {
  AudioCore core;
  Dispatcher d(core.parts, all_arms());
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(d.call("change_typing_wpm_setting", {{"wpm", 20 + i % 100}}));
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(d.call("set_selected_channel", {{"channel", i % 7}}));
  });
  a.join();
  b.join();
  auto s = core.store->settings_from_store();
  EXPECT_EQ(s.typing_wpm, 20u + 999 % 100);
  EXPECT_EQ(s.selected_channel, 999 % 7);
}

}  // namespace
}  // namespace bf::commands
