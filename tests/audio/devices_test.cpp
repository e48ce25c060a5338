#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include "platform/audio/virtual_host.hpp"

namespace bf::audio {
namespace {

namespace pa = bf::platform::audio;

struct Desk {
  pa::VirtualAudioHost host;
  pa::ScriptedLidSensor lid;
  std::mutex mu;
  DeviceCache cache;
  ManualClock clock;
  std::shared_ptr<pa::VirtualInputDevice> builtin = host.add_input("Built-in", {1, 48000, std::nullopt, pa::SampleFormat::F32});
  std::shared_ptr<pa::VirtualInputDevice> usb = host.add_input("USB Mic", {1, 48000, std::nullopt, pa::SampleFormat::F32});
  Desk() { host.set_default_input(host.id_of(*builtin)); }
  Resolution resolve(const AudioSettings& s) { return resolve_input_device(host, &lid, mu, cache, s, clock); }
};

TEST(ResolveInputDevice, ConfiguredLidAndDefaultCases) {
  struct Case {
    std::optional<std::string> selected, clamshell;
    std::optional<bool> lid_closed;
    bool usb_present;
    std::optional<std::string> want_device;  // absent: the system default
    std::optional<std::string> want_stale;
    int lid_checks, listings;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, true, std::nullopt, std::nullopt, 0, 0},
      {std::nullopt, "USB Mic", false, true, std::nullopt, std::nullopt, 1, 0},
      {std::nullopt, "USB Mic", true, true, "USB Mic", std::nullopt, 1, 1},
      {std::nullopt, "USB Mic", true, false, std::nullopt, std::nullopt, 1, 1},  // no stale name
      {"USB Mic", std::nullopt, false, true, "USB Mic", std::nullopt, 0, 1},
      {"USB Mic", std::nullopt, false, false, std::nullopt, "USB Mic", 0, 1},
      {"USB Mic", "Built-in", std::nullopt, true, "USB Mic", std::nullopt, 1, 1},  // failed check: open lid
  };
  for (const auto& c : cases) {
    Desk d;
    d.lid.closed = c.lid_closed;
    if (!c.usb_present) d.usb->unplug();
    AudioSettings s;
    s.selected_microphone = c.selected;
    s.clamshell_microphone = c.clamshell;
    auto r = d.resolve(s);
    std::optional<std::string> name;
    if (r.device) name = *d.host.device_name(r.device->id);
    EXPECT_EQ(name, c.want_device);
    EXPECT_EQ(r.stale_name, c.want_stale);
    EXPECT_EQ(d.lid.checks.load(), c.lid_checks);
    EXPECT_EQ(d.host.device_listings.load(), c.listings);
  }
}

TEST(ResolveInputDevice, CacheHitSkipsTheListing) {
  Desk d;
  AudioSettings s;
  s.selected_microphone = "USB Mic";
  auto first = d.resolve(s);
  auto second = d.resolve(s);
  EXPECT_EQ(first.device, second.device);
  EXPECT_EQ(d.host.device_listings.load(), 1);
  d.host.fail_devices = "busy";
  d.cache.reset();
  auto failed = d.resolve(s);  // a failed listing keeps the setting: no stale name
  EXPECT_FALSE(failed.device);
  EXPECT_FALSE(failed.stale_name);
}

TEST(ListInputDevices, IndexesNamesAndTheDefault) {
  Desk d;
  d.host.add_output("Speakers", {2, 48000, std::nullopt, pa::SampleFormat::F32});
  d.usb->name_unreadable = true;
  auto list = list_input_devices(d.host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].index, "0");
  EXPECT_EQ((*list)[0].name, "Built-in");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_EQ((*list)[1].index, "1");
  EXPECT_EQ((*list)[1].name, "Unknown");
  EXPECT_FALSE((*list)[1].is_default);
}

}  // namespace
}  // namespace bf::audio
