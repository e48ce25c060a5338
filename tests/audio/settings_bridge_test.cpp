#include "audio/settings_bridge.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"

namespace bf::audio {
namespace {

TEST(StoreSettingsAccess, ReadsTheRecordAndClearsOnlyTheStaleMicrophone) {
  auto dir = testing::unique_temp("bf_audio_settings_bridge");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = std::make_shared<bf::settings::SettingsStore>(dir);
  auto w = store->update_settings([](bf::settings::AppSettings& s) {
    s.selected_microphone = "USB Mic";
    s.vad_backend = bf::settings::VadBackend::earshot;
    s.sound_theme = bf::settings::SoundTheme::pluck;
    s.audio_feedback_volume = 0.25f;
    s.selected_channel = 1;
  });
  ASSERT_TRUE(w) << w.error().full();
  StoreSettingsAccess access(store);
  auto a = access.read();
  EXPECT_EQ(a.selected_microphone, std::optional<std::string>("USB Mic"));
  EXPECT_EQ(a.vad_backend, VadBackend::earshot);
  EXPECT_EQ(a.sound_theme, SoundTheme::pluck);
  EXPECT_EQ(a.audio_feedback_volume, 0.25f);
  EXPECT_EQ(a.selected_channel, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(*access.clear_selected_microphone_if("Other Mic"));
  EXPECT_TRUE(access.read().selected_microphone);
  EXPECT_TRUE(*access.clear_selected_microphone_if("USB Mic"));
  EXPECT_FALSE(store->settings_from_store().selected_microphone);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bf::audio
