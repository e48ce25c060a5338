// Loopback helpers of the translator tests: a free port, a file server that serves packs
// and archives (with Range), and a listener that answers every request and records it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace bf::translator::testing {

// A port nothing listens on right now (bound once by the kernel's choice, then released).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Seen {
  std::string method, path, authorization, body;
};

class LoopbackServer {
 public:
  // Serves `files` (path -> bytes) with Range support; any other path is a 404.
  explicit LoopbackServer(std::map<std::string, std::string> files = {}, std::uint16_t port = 0)
      : files_(std::move(files)) {
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        seen_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
      }
      if (custom_) {
        custom_(req, res);
        return;
      }
      if (answer_all_) {
        res.status = 200;
        res.set_content(answer_body_, "application/json");
        return;
      }
      std::string body;
      {
        std::lock_guard g(mu_);
        auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      res.set_content(body, "application/octet-stream");
    };
    server_.Get(R"(/.*)", handler);
    server_.Post(R"(/.*)", handler);
    if (port == 0) port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    else {
      server_.bind_to_port("127.0.0.1", port);
      port_ = port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  // Answers 200 with `body` to every request, whatever its key (a foreign process).
  void answer_everything(std::string body) {
    answer_body_ = std::move(body);
    answer_all_ = true;
  }
  // Answers every request with `fn` (set before any request arrives).
  void answer_with(std::function<void(const httplib::Request&, httplib::Response&)> fn) { custom_ = std::move(fn); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::map<std::string, std::string> files_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> answer_all_{false};
  std::string answer_body_;
  std::function<void(const httplib::Request&, httplib::Response&)> custom_;
};

}  // namespace bf::translator::testing
