#include "app/signal_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/second_instance.hpp"
#include "base/log.hpp"

namespace bf::app {

namespace {

constexpr int kMaxSignal = 65;
std::atomic<int> g_pending[kMaxSignal];
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
std::mutex g_channel_mu;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

void on_signal(int sig) {
  const int saved = errno;
  if (sig > 0 && sig < kMaxSignal) g_pending[sig].store(1);
  int fd = g_wake_write.load();
  if (fd >= 0) {
    const unsigned char b = 1;
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

void drain_wake_channel() {
  unsigned char buf[1024];
  while (::recv(g_wake_read, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

Result<void> open_signal_channel() {
  std::lock_guard g(g_channel_mu);
  if (g_wake_read >= 0) return {};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(std::strerror(errno));
  if (::shutdown(sv[0], SHUT_WR) != 0 || ::shutdown(sv[1], SHUT_RD) != 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return fail(std::strerror(e));
  }
  g_wake_read = sv[0];
  // Non-blocking writes: a full buffer already wakes the listener.
  if (int fl = ::fcntl(sv[1], F_GETFL); fl < 0 || ::fcntl(sv[1], F_SETFL, fl | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    g_wake_read = -1;
    return fail(std::strerror(e));
  }
  g_wake_write.store(sv[1]);
  return {};
}

Result<void> catch_signals(std::initializer_list<int> signals) {
  if (g_wake_write.load() < 0) return fail("the signal channel is not open");
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (sig <= 0 || sig >= kMaxSignal) return fail("no such signal");
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(std::strerror(errno));
  }
  return {};
}

int process_pending_signals(const SignalHandlers& h, bool* stopped) {
  int handled = 0;
  if (stopped) *stopped = false;
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (g_pending[sig].exchange(0) == 0) continue;
    ++handled;
    if (sig == SIGINT || sig == SIGTERM) {
      if (stopped) *stopped = true;
      if (h.stop) h.stop(sig);
      continue;
    }
    if (sig != SIGUSR1 && sig != SIGUSR2) continue;
    log::debug(kSignalLogTarget, "Received {}", signal_name(sig));
    if (!h.send_input) {
      log::warn(kSignalLogTarget, "TranscriptionCoordinator not initialized");
      continue;
    }
    h.send_input(sig == SIGUSR1 ? "transcribe_with_post_process" : "transcribe", signal_name(sig));
  }
  return handled;
}

void run_signal_listener(const std::function<std::optional<SignalHandlers>()>& handlers) {
  for (;;) {
    drain_wake_channel();
    auto h = handlers();
    if (!h) return;
    bool stopped = false;
    if (process_pending_signals(*h, &stopped) > 0) {
      if (stopped) return;
      continue;
    }
    struct pollfd p {g_wake_read, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
}

}  // namespace bf::app
