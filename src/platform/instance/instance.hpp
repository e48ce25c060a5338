// One running instance per user. The first launch listens on a Unix socket in a folder only
// its user can enter; a later launch connects, hands over its argument words and working
// folder, and exits. Both ends check who they talk to: the socket and its folder must belong
// to the user, and the peer's credentials (SO_PEERCRED) must name that user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace bf::platform {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::single_instance";

struct SecondLaunch {
  std::vector<std::string> args;  // raw words, the program path first
  std::string cwd;
};

struct InstanceOptions {
  fs::path socket_path;
  uid_t owner = geteuid();                        // who must own the folder and the socket
  std::function<bool(uid_t)> peer_allowed;        // default: the peer's uid equals `owner`
  std::chrono::milliseconds io_timeout{5000};     // for one whole hand-over message
};

// This process's own argument words as the system keeps them (/proc/self/cmdline).
std::vector<std::string> current_process_args();

// The socket path for `uid`: "<XDG_RUNTIME_DIR>/com.brookfen.app/instance.sock" when the
// runtime folder is set, else "/tmp/com.brookfen.app-<uid>/instance.sock".
fs::path default_socket_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid);

// Creates the socket's folder owner-only when missing; refuses a folder that is a link, is
// not owned by `owner` or that others may enter.
Result<void> ensure_private_folder(const fs::path& folder, uid_t owner);

// This launch handed its words to the running instance.
struct HandedOver {};

class InstanceServer;
using Acquired = std::variant<std::unique_ptr<InstanceServer>, HandedOver>;

// Becomes the running instance (calling `on_second_instance` for each later launch) or, when
// one runs already, hands `self` over to it. An error when the folder, the socket or the peer
// fails the ownership checks, or when the hand-over breaks off.
Result<Acquired> acquire_instance(InstanceOptions options, std::function<void(const SecondLaunch&)> on_second_instance,
                                  const SecondLaunch& self);

// Serves second launches on a thread of its own while it lives; removes its socket at the end.
class InstanceServer {
 public:
  using Callback = std::function<void(const SecondLaunch&)>;
  // Takes ownership of the listening socket and of the wake-up pipe.
  InstanceServer(InstanceOptions options, int listen_fd, const int wake[2], Callback cb);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  const fs::path& socket_path() const { return options_.socket_path; }

 private:
  void serve();

  InstanceOptions options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Callback callback_;
  ino_t inode_ = 0;
  std::thread thread_;
};

// The wire form of a hand-over, exposed for tests.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view bytes);

}  // namespace bf::platform
