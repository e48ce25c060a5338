#include "platform/instance/instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bf::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bf-inst-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects the launches a server receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  InstanceServer::Callback callback() {
    return [this](const SecondLaunch& l) {
      std::lock_guard g(mu);
      launches.push_back(l);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

InstanceOptions options_in(const TempDir& dir) {
  InstanceOptions o;
  o.socket_path = dir.path() / "run" / "instance.sock";
  return o;
}

TEST(Instance, WireFormRoundTripsAndRejectsDamagedFrames) {
  for (const SecondLaunch& l : {SecondLaunch{{"/usr/bin/brook-fen", "--toggle-transcription", "\xff\xfe"}, "/home/a b"},
                                SecondLaunch{{}, ""}}) {
    auto back = decode_launch(encode_launch(l));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, l.cwd);
  }
  std::string good = encode_launch({{"a", "bc"}, "/"});
  std::string bad_magic = good;
  bad_magic[4] = 'X';
  std::string huge_count = good;
  huge_count[8] = '\x7f';
  for (const std::string& bad : {good.substr(0, good.size() - 1), good + "x", bad_magic, huge_count, std::string()})
    EXPECT_FALSE(decode_launch(bad).has_value()) << bad.size();
}

TEST(Instance, SecondLaunchHandsItsWordsToTheFirst) {
  TempDir dir;
  Inbox inbox;
  auto first = acquire_instance(options_in(dir), inbox.callback(), {{"brook-fen"}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error().full();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir.path() / "run" / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const SecondLaunch second{{"/opt/brook-fen", "--cancel", "--debug"}, "/home/someone"};
  Inbox unused;
  auto r = acquire_instance(options_in(dir), unused.callback(), second);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*r));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, second.args);
  EXPECT_EQ(inbox.launches[0].cwd, second.cwd);

  // Once the first instance ends, its socket goes and the next launch becomes the instance.
  first->emplace<HandedOver>();
  EXPECT_FALSE(fs::exists(dir.path() / "run" / "instance.sock"));
  auto again = acquire_instance(options_in(dir), unused.callback(), second);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*again));
}

TEST(Instance, SocketLeftByAnEndedInstanceIsReplaced) {
  TempDir dir;
  auto o = options_in(dir);
  ASSERT_TRUE(ensure_private_folder(o.socket_path.parent_path(), o.owner).has_value());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, o.socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  Inbox inbox;
  auto r = acquire_instance(o, inbox.callback(), {{"x"}, "/"});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*r));
}

TEST(Instance, ForeignOrUnsafePathsAreRefused) {
  constexpr uid_t kOther = 54321;
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& sock)> prepare;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"socket of another user",
       [](const fs::path&, const fs::path& sock) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strcpy(addr.sun_path, sock.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         ASSERT_EQ(::lchown(sock.c_str(), kOther, kOther), 0);
       },
       "foreign_owner"},
      {"folder of another user",
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0); },
       "foreign_owner"},
      {"folder open to others",
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); }, "open_folder"},
      {"plain file at the socket path",
       [](const fs::path&, const fs::path& sock) { ASSERT_EQ(::close(::creat(sock.c_str(), 0600)), 0); },
       "not_a_socket"},
      {"folder is a link",
       [](const fs::path& folder, const fs::path&) {
         fs::path real = folder.string() + "-real";
         fs::rename(folder, real);
         fs::create_directory_symlink(real, folder);
       },
       "not_a_folder"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto o = options_in(dir);
    ASSERT_TRUE(ensure_private_folder(o.socket_path.parent_path(), o.owner).has_value());
    c.prepare(o.socket_path.parent_path(), o.socket_path);
    Inbox inbox;
    auto r = acquire_instance(o, inbox.callback(), {{"x"}, "/"});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().full();
  }
}

TEST(Instance, PeersOfAnotherUserAreRefusedOnBothEnds) {
  // Tests run as one user, so the other user is played by the uid check.
  auto not_me = [](uid_t) { return false; };
  {
    TempDir dir;
    auto server_opts = options_in(dir);
    server_opts.peer_allowed = not_me;
    Inbox inbox;
    auto first = acquire_instance(server_opts, inbox.callback(), {{"a"}, "/"});
    ASSERT_TRUE(first.has_value());
    auto r = acquire_instance(options_in(dir), Inbox().callback(), {{"b", "--cancel"}, "/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "handover_failed");
    first->emplace<HandedOver>();  // joins the server thread: nothing can arrive later
    EXPECT_TRUE(inbox.launches.empty());
  }
  {
    TempDir dir;
    Inbox inbox;
    auto first = acquire_instance(options_in(dir), inbox.callback(), {{"a"}, "/"});
    ASSERT_TRUE(first.has_value());
    auto client_opts = options_in(dir);
    client_opts.peer_allowed = not_me;
    auto r = acquire_instance(client_opts, Inbox().callback(), {{"b", "--cancel"}, "/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "foreign_peer");
    first->emplace<HandedOver>();
    EXPECT_TRUE(inbox.launches.empty());
  }
}

TEST(Instance, StalledAndIdleClientsDoNotKeepALaunchOut) {
  TempDir dir;
  auto server_opts = options_in(dir);
  server_opts.io_timeout = std::chrono::minutes(10);  // no deadline passes while the test runs
  Inbox inbox;
  auto first = acquire_instance(server_opts, inbox.callback(), {{"a"}, "/"});
  ASSERT_TRUE(first.has_value());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, server_opts.socket_path.c_str());
  // One client sends the first byte of a frame and stalls; 300 more connect and say nothing.
  std::vector<int> clients;
  for (int i = 0; i < 301; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    if (i == 0) {
      ASSERT_EQ(::send(fd, "\x10", 1, MSG_NOSIGNAL), 1);
    }
    clients.push_back(fd);
  }
  ASSERT_FALSE(clients.empty());
  auto client_opts = options_in(dir);
  client_opts.io_timeout = std::chrono::seconds(20);
  const SecondLaunch second{{"brook-fen", "--toggle-transcription"}, "/"};
  auto r = acquire_instance(client_opts, Inbox().callback(), second);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*r));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, second.args);
  for (int fd : clients) ::close(fd);
}

TEST(Instance, DefaultSocketPathIsPerUser) {
  EXPECT_EQ(default_socket_path("/run/user/1000", 1000), fs::path("/run/user/1000/com.brookfen.app/instance.sock"));
  EXPECT_EQ(default_socket_path(std::nullopt, 1000), fs::path("/tmp/com.brookfen.app-1000/instance.sock"));
  EXPECT_EQ(default_socket_path("relative", 7), fs::path("/tmp/com.brookfen.app-7/instance.sock"));
}

}  // namespace
}  // namespace bf::platform
