// evdev: the kernel's input devices, read directly. A Wayland desktop shows no application
// the keys of another, so where the user may read /dev/input (the `input` group) this is the
// native listener's source. Events cannot be withheld here: taking a device for ourselves
// would take it from the desktop too.
//
// Each stream is a sequence of `struct input_event` records; the decoder turns them into
// key and button events and, after the kernel reports dropped events (SYN_DROPPED), into a
// resync from the device's key state, so a lost release cannot leave a modifier held.
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "platform/input/linux_input.hpp"

namespace bf::platform::input {

namespace {

Clock::time_point stamp(const timeval& tv) {
  return Clock::time_point(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
}

struct Stream {
  int fd = -1;
  libevdev* dev = nullptr;  // null for a pipe or a recorded file
  bool dropped = false;
  std::set<std::uint16_t> held;
  std::string buffer;  // a partial record of a pipe
};

class EvdevSource final : public InputSource {
 public:
  explicit EvdevSource(std::vector<int> fds) {
    for (int fd : fds) {
      Stream s;
      s.fd = fd;
      // A real device answers libevdev's queries; a pipe or file does not and is read raw.
      if (libevdev_new_from_fd(fd, &s.dev) < 0) s.dev = nullptr;
      else libevdev_set_clock_id(s.dev, CLOCK_MONOTONIC);
      streams_.push_back(std::move(s));
    }
  }
  ~EvdevSource() override {
    stop();
    for (auto& s : streams_) {
      if (s.dev) libevdev_free(s.dev);
      if (s.fd >= 0) close(s.fd);
    }
  }
  std::string_view name() const override { return "evdev"; }

  Result<void> start(InputSink sink) override {
    if (streams_.empty()) return fail("no input device to read");
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a wake-up pipe");
    sink_ = std::move(sink);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  void stop() override {
    if (thread_.joinable()) {
      running_ = false;
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int& fd : wake_)
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
  }

 private:
  void loop() {
    set_thread_name("bf-evdev");
    std::vector<pollfd> fds;
    for (auto& s : streams_) fds.push_back({s.fd, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    while (running_) {
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds.back().revents & POLLIN) break;
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        bool open = streams_[i].dev ? read_device(streams_[i]) : read_raw(streams_[i]);
        if (!open) fds[i].fd = -1;  // the device went away or the stream ended: poll skips it
      }
    }
  }

  void record(Stream& s, const input_event& ev) {
    if (ev.type == EV_SYN && ev.code == SYN_DROPPED) {
      s.dropped = true;
      return;
    }
    if (s.dropped) {
      if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
        s.dropped = false;
        resync(s, stamp(ev.time));
      }
      return;
    }
    if (ev.type != EV_KEY) return;
    InputEvent out;
    out.code = ev.code;
    out.time = stamp(ev.time);
    out.pressed = ev.value != 0;
    out.repeat = ev.value == 2;
    out.kind = (ev.code >= BTN_MOUSE && ev.code < BTN_JOYSTICK) ? InputEvent::Kind::button : InputEvent::Kind::key;
    if (out.pressed) s.held.insert(ev.code);
    else s.held.erase(ev.code);
    sink_(out);
  }

  // The keys held now, from the device when it can say (else what this stream last saw).
  void resync(Stream& s, Clock::time_point t) {
    if (s.dev) {
      s.held.clear();
      for (unsigned c = 0; c < KEY_MAX; ++c)
        if (libevdev_has_event_code(s.dev, EV_KEY, c) && libevdev_get_event_value(s.dev, EV_KEY, c))
          s.held.insert(static_cast<std::uint16_t>(c));
    }
    InputEvent sync;
    sync.kind = InputEvent::Kind::resync;
    sync.time = t;
    for (auto& other : streams_) sync.held.insert(sync.held.end(), other.held.begin(), other.held.end());
    sink_(sync);
  }

  bool read_device(Stream& s) {
    input_event ev;
    while (true) {
      int rc = libevdev_next_event(s.dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        // libevdev replays the device state; our resync takes it from there.
        while (libevdev_next_event(s.dev, LIBEVDEV_READ_FLAG_SYNC, &ev) == LIBEVDEV_READ_STATUS_SYNC) {
        }
        resync(s, stamp(ev.time));
        continue;
      }
      if (rc == -EAGAIN) return true;
      if (rc != LIBEVDEV_READ_STATUS_SUCCESS) return false;
      record(s, ev);
    }
  }

  bool read_raw(Stream& s) {
    char buf[sizeof(input_event) * 64];
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    s.buffer.append(buf, static_cast<std::size_t>(n));
    std::size_t whole = s.buffer.size() / sizeof(input_event) * sizeof(input_event);
    for (std::size_t at = 0; at < whole; at += sizeof(input_event)) {
      input_event ev;
      std::memcpy(&ev, s.buffer.data() + at, sizeof ev);
      record(s, ev);
    }
    s.buffer.erase(0, whole);
    return true;
  }

  std::vector<Stream> streams_;
  int wake_[2] = {-1, -1};
  InputSink sink_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// A device with keys a shortcut can name, or mouse buttons.
bool wanted(libevdev* dev) {
  return libevdev_has_event_code(dev, EV_KEY, KEY_A) || libevdev_has_event_code(dev, EV_KEY, KEY_LEFTALT) ||
         libevdev_has_event_code(dev, EV_KEY, BTN_LEFT) || libevdev_has_event_code(dev, EV_KEY, KEY_PLAYPAUSE);
}

}  // namespace

std::string input_group_message(const std::filesystem::path& dir) {
  return fmt::format(
      "This user may not read the input devices in {}: add it to the `input` group (sudo usermod -aG input $USER) "
      "and log in again, or use the global shortcuts implementation",
      dir.string());
}

std::unique_ptr<InputSource> evdev_source_from_fds(std::vector<int> fds) { return std::make_unique<EvdevSource>(std::move(fds)); }

InputSourceFactory evdev_input_factory(std::filesystem::path dir) {
  return [dir]() -> Result<std::unique_ptr<InputSource>> {
    DIR* d = opendir(dir.c_str());
    if (!d) return fail(fmt::format("no input devices in {}", dir.string()));
    std::vector<int> fds;
    bool denied = false;
    while (auto* e = readdir(d)) {
      if (std::strncmp(e->d_name, "event", 5) != 0) continue;
      int fd = open((dir / e->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        denied = denied || errno == EACCES || errno == EPERM;
        continue;
      }
      libevdev* dev = nullptr;
      if (libevdev_new_from_fd(fd, &dev) == 0 && wanted(dev)) {
        libevdev_free(dev);
        fds.push_back(fd);
      } else {
        if (dev) libevdev_free(dev);
        close(fd);
      }
    }
    closedir(d);
    if (fds.empty()) {
      if (denied) return fail(input_group_message(dir), "input_access");
      return fail(fmt::format("no keyboard or mouse among the input devices in {}", dir.string()));
    }
    return std::make_unique<EvdevSource>(std::move(fds));
  };
}

}  // namespace bf::platform::input
