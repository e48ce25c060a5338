#include "platform/instance/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::platform {
namespace {

constexpr std::string_view kMagic = "BFI1";
constexpr std::size_t kMaxFrame = 1 << 20;
constexpr std::string_view kAck = "OK";

std::string sys_error(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Waits for `fd` to be ready for `events` within the timeout.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, timeout)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, std::string& out, std::size_t count, std::chrono::milliseconds timeout) {
  out.clear();
  char buf[4096];
  while (out.size() < count) {
    if (!wait_ready(fd, POLLIN, timeout)) return false;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool allowed(const InstanceOptions& o, uid_t uid) { return o.peer_allowed ? o.peer_allowed(uid) : uid == o.owner; }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return fail("the instance socket path is too long: " + s, "path_too_long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The socket file, when present, must be a socket of the owner.
Result<bool> check_socket_file(const fs::path& path, uid_t owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(sys_error("cannot inspect " + path.string(), errno), "io");
  }
  if (!S_ISSOCK(st.st_mode)) return fail(path.string() + " is not a socket", "not_a_socket");
  if (st.st_uid != owner)
    return fail(fmt::format("{} belongs to another user (uid {})", path.string(), st.st_uid), "foreign_owner");
  return true;
}

// 0, or the errno of the failed connect. A listener whose queue is full is tried again until
// the timeout, rather than waited on without end.
int connect_within(int fd, const sockaddr_un& addr, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= until) return errno;
    ::poll(nullptr, 0, 10);
  }
}

Result<HandedOver> hand_over(int fd, const InstanceOptions& o, const SecondLaunch& self) {
  auto uid = peer_uid(fd);
  if (!uid) return fail(sys_error("cannot read the running instance's credentials", errno), "peer_unknown");
  if (!allowed(o, *uid))
    return fail(fmt::format("the running instance belongs to another user (uid {})", *uid), "foreign_peer");
  std::string frame = encode_launch(self);
  std::string ack;
  if (!write_all(fd, frame, o.io_timeout) || !read_exact(fd, ack, kAck.size(), o.io_timeout) || ack != kAck)
    return fail("the running instance did not take the hand-over", "handover_failed");
  return HandedOver{};
}

}  // namespace

std::vector<std::string> current_process_args() {
  std::vector<std::string> words;
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return words;
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

fs::path default_socket_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && fs::path(*xdg_runtime_dir).is_absolute())
    return fs::path(*xdg_runtime_dir) / "com.brookfen.app" / "instance.sock";
  return fs::path("/tmp") / fmt::format("com.brookfen.app-{}", uid) / "instance.sock";
}

Result<void> ensure_private_folder(const fs::path& folder, uid_t owner) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(sys_error("cannot create " + folder.string(), errno), "io");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(sys_error("cannot inspect " + folder.string(), errno), "io");
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder", "not_a_folder");
  if (st.st_uid != owner)
    return fail(fmt::format("{} belongs to another user (uid {})", folder.string(), st.st_uid), "foreign_owner");
  if ((st.st_mode & 077) != 0) return fail(folder.string() + " is open to other users", "open_folder");
  return {};
}

std::string encode_launch(const SecondLaunch& launch) {
  std::string body(kMagic);
  put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  std::string frame;
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

std::optional<SecondLaunch> decode_launch(std::string_view in) {
  std::uint32_t size = 0;
  if (!get_u32(in, size) || size != in.size() || !in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count > in.size() / 4) return std::nullopt;
  SecondLaunch l;
  l.args.resize(count);
  for (auto& a : l.args)
    if (!get_bytes(in, a)) return std::nullopt;
  if (!get_bytes(in, l.cwd) || !in.empty()) return std::nullopt;
  return l;
}

Result<Acquired> acquire_instance(InstanceOptions options, std::function<void(const SecondLaunch&)> on_second_instance,
                                  const SecondLaunch& self) {
  const fs::path& path = options.socket_path;
  if (auto ok = ensure_private_folder(path.parent_path(), options.owner); !ok) return fail(ok.error());
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());

  // A launch racing another one for the socket tries again as its client.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto present = check_socket_file(path, options.owner);
    if (!present) return fail(present.error());
    if (*present) {
      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (fd.get() < 0) return fail(sys_error("cannot create a socket", errno), "io");
      const int err = connect_within(fd.get(), *addr, options.io_timeout);
      if (err == 0) {
        auto r = hand_over(fd.get(), options, self);
        if (!r) return fail(r.error());
        return Acquired{HandedOver{}};
      }
      if (err == EAGAIN) return fail("the running instance does not answer", "busy");
      if (err != ECONNREFUSED && err != ENOENT) return fail(sys_error("cannot reach the running instance", err), "io");
      // Nobody listens: a socket left behind by an instance that ended.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(sys_error("cannot remove the stale socket " + path.string(), errno), "io");
    }
    Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listen_fd.get() < 0) return fail(sys_error("cannot create a socket", errno), "io");
    if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      if (errno == EADDRINUSE) continue;
      return fail(sys_error("cannot bind " + path.string(), errno), "io");
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd.get(), 8) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return fail(sys_error("cannot listen on " + path.string(), err), "io");
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return fail(sys_error("cannot create the instance wake-up pipe", err), "io");
    }
    return Acquired{std::make_unique<InstanceServer>(std::move(options), listen_fd.release(), wake,
                                                     std::move(on_second_instance))};
  }
  return fail("another launch keeps taking the instance socket " + path.string(), "busy");
}

InstanceServer::InstanceServer(InstanceOptions options, int listen_fd, const int wake[2], Callback cb)
    : options_(std::move(options)), listen_fd_(listen_fd), wake_{wake[0], wake[1]}, callback_(std::move(cb)) {
  struct stat st {};
  if (::lstat(options_.socket_path.c_str(), &st) == 0) inode_ = st.st_ino;
  thread_ = spawn_named("bf-instance", [this] { serve(); });
}

InstanceServer::~InstanceServer() {
  char b = 1;
  while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  // Only our own socket: a later instance may have replaced it.
  struct stat st {};
  if (::lstat(options_.socket_path.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(options_.socket_path.c_str());
}

namespace {

// One connection being read: its bytes so far and when it must have sent its whole message.
struct Pending {
  int fd = -1;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

// More connections than this at once: the oldest pending one is dropped to make room, so
// idle connections can never keep a real launch out.
constexpr std::size_t kMaxPending = 64;

// The whole message once it is there, nullopt while more is to come, or an empty string when
// the frame cannot be a hand-over.
std::optional<std::string> complete_frame(const std::string& bytes) {
  std::string_view v(bytes);
  std::uint32_t size = 0;
  if (!get_u32(v, size)) return std::nullopt;
  if (size > kMaxFrame) return std::string();
  if (v.size() < size) return std::nullopt;
  return bytes.substr(0, 4 + static_cast<std::size_t>(size));
}

}  // namespace

void InstanceServer::serve() {
  // Every connection is read without blocking, each against one deadline for its whole
  // message, so a client that trickles or stalls delays nobody else.
  std::vector<Pending> pending;
  auto drop = [&](std::size_t i, std::string_view why) {
    if (!why.empty()) log::warn(kLogTarget, "{}", why);
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pending.size();) {
      if (pending[i].deadline <= now) drop(i, "a launch hand-over broke off");
      else ++i;
    }
    int timeout = -1;
    for (const auto& p : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::error(kLogTarget, "instance socket wait failed: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    // Reading first: the pending list changes below.
    std::vector<int> ready;
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(fds[i].fd);
    for (int fd : ready) {
      auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.fd == fd; });
      if (it == pending.end()) continue;
      const auto i = static_cast<std::size_t>(it - pending.begin());
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        drop(i, "a launch hand-over broke off");
        continue;
      }
      pending[i].bytes.append(buf, static_cast<std::size_t>(n));
      auto frame = complete_frame(pending[i].bytes);
      if (!frame) continue;
      std::optional<SecondLaunch> launch;
      if (!frame->empty() && frame->size() == pending[i].bytes.size()) launch = decode_launch(*frame);
      if (!launch) {
        drop(i, "a launch hand-over was not readable");
        continue;
      }
      // Two bytes into a fresh socket's empty buffer: never blocks.
      (void)::send(fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      drop(i, "");
      if (callback_) callback_(*launch);
    }
    if (fds[0].revents != 0) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      auto uid = peer_uid(fd);
      if (!uid || !allowed(options_, *uid)) {
        log::warn(kLogTarget, "refused a launch hand-over from uid {}", uid ? std::to_string(*uid) : "unknown");
        ::close(fd);
        continue;
      }
      if (pending.size() >= kMaxPending) drop(0, "too many launch hand-overs at once; dropped the oldest");
      pending.push_back({fd, {}, std::chrono::steady_clock::now() + options_.io_timeout});
    }
  }
  for (auto& p : pending) ::close(p.fd);
}

}  // namespace bf::platform
