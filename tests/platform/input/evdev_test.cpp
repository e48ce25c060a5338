// The evdev source's reading layer on a recorded stream of input_event records (a pipe): the
// same replay as on the scripted source gives the same hotkey events. A uinput test device
// needs /dev/uinput, which machines without it (containers) lack.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "keys/listener.hpp"
#include "platform/input/linux_input.hpp"

using namespace bf::keys;
namespace in = bf::platform::input;

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (w >= 0) close(w);
  }
  void put(std::uint16_t type, std::uint16_t code, std::int32_t value, int usec) {
    input_event ev{};
    ev.time.tv_sec = 100;
    ev.time.tv_usec = usec;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(write(w, &ev, sizeof ev), ssize_t(sizeof ev));
  }
  void key(std::uint16_t code, std::int32_t value, int usec) {
    put(EV_KEY, code, value, usec);
    put(EV_SYN, SYN_REPORT, 0, usec);
  }
};

}  // namespace

TEST(Evdev, ARecordedStreamGivesTheHotkeyEvents) {
  Pipe pipe;
  ASSERT_GE(pipe.r, 0);
  int fd = pipe.r;
  in::InputSourceFactory factory = [&fd]() -> bf::Result<std::unique_ptr<in::InputSource>> {
    return in::evdev_source_from_fds({std::exchange(fd, -1)});
  };
  auto m = HotkeyManager::create(factory, std::make_shared<SwallowSet>());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->source_name(), "evdev");
  HotkeyDispatcher d(std::move(*m));
  auto right_opt = *d.register_hotkey("option_right");
  auto combo = *d.register_hotkey("ctrl+alt+v");
  auto side = *d.register_hotkey("mouse4");
  pipe.key(KEY_RIGHTALT, 1, 10);
  pipe.key(KEY_RIGHTALT, 0, 20);
  pipe.key(KEY_LEFTCTRL, 1, 30);
  pipe.key(KEY_LEFTALT, 1, 40);
  pipe.key(KEY_V, 1, 50);
  pipe.key(KEY_V, 2, 60);  // auto-repeat
  pipe.key(KEY_V, 0, 70);
  pipe.key(KEY_LEFTALT, 0, 80);
  pipe.key(KEY_LEFTCTRL, 0, 90);
  pipe.key(BTN_SIDE, 1, 100);
  pipe.key(BTN_SIDE, 0, 110);
  std::vector<std::tuple<HotkeyId, HotkeyState, long>> got;
  auto& clock = *bf::Clock::system();
  while (got.size() < 6) {
    auto e = d.events().recv_until(clock, clock.now() + std::chrono::seconds(20));
    ASSERT_TRUE(e) << "only " << got.size() << " events arrived";
    got.emplace_back(e->id, e->state,
                     std::chrono::duration_cast<std::chrono::microseconds>(e->time.time_since_epoch()).count() - 100'000'000);
  }
  using S = HotkeyState;
  EXPECT_EQ(got, (std::vector<std::tuple<HotkeyId, HotkeyState, long>>{{right_opt, S::Pressed, 10},
                                                                       {right_opt, S::Released, 20},
                                                                       {combo, S::Pressed, 50},
                                                                       {combo, S::Released, 70},
                                                                       {side, S::Pressed, 100},
                                                                       {side, S::Released, 110}}))
      << "the time stamps are the stream's own";
}

TEST(Evdev, DevicesThatCannotBeReadAreNamed) {
  auto none = in::evdev_input_factory("/nonexistent/input")();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "no input devices in /nonexistent/input");
  auto dir = std::filesystem::temp_directory_path() / ("bf-evdev-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "event0") << "not a device";
  auto fake = in::evdev_input_factory(dir)();
  ASSERT_FALSE(fake);
  EXPECT_NE(fake.error().full().find("no keyboard or mouse"), std::string::npos);
  std::filesystem::remove_all(dir);
  auto msg = in::input_group_message("/dev/input");
  EXPECT_NE(msg.find("`input` group"), std::string::npos);
  EXPECT_NE(msg.find("/dev/input"), std::string::npos);
}
