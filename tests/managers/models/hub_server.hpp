// A loopback stand-in for the model hub: serves one fixture file under any
// "/<repo>/resolve/<revision>/<file>" path, in a mode chosen by the test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace bf::models::testing {

class HubServer {
 public:
  enum class Mode {
    normal,               // honours Range with 206 and a correct Content-Range
    ignore_range,         // always 200 with the whole file
    range_416,            // 416 to any range request
    not_found,            // 404
    wrong_content_range,  // 206 whose Content-Range starts at 0
    no_content_range,     // 206 without Content-Range
    oversize,             // chunked body with extra bytes after the file
    stall,                // sends `stall_after` bytes, then nothing until released
    silent,               // sends no response head until released
  };

  explicit HubServer(std::string body) : body_(std::move(body)) {
    // Loopback requests never go through a proxy of the environment.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    server_.Get(R"(/.*/resolve/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HubServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode m) { mode_ = m; }
  void set_stall_after(size_t n) { stall_after_ = n; }
  void set_body(std::string b) {
    std::lock_guard g(mu_);
    body_ = std::move(b);
  }
  // Lets a stalled or silent handler finish.
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The "Range" header of every request, in order ("" when absent).
  std::vector<std::string> ranges() const {
    std::lock_guard g(mu_);
    return ranges_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard g(mu_);
    return paths_;
  }

 private:
  void wait_released() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return released_; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string range = req.get_header_value("Range");
    std::string body;
    {
      std::lock_guard g(mu_);
      ranges_.push_back(range);
      paths_.push_back(req.path);
      body = body_;
    }
    // The test decides every status and header itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    size_t start = 0;
    if (range.starts_with("bytes=")) start = std::stoull(range.substr(6));
    const std::string size = std::to_string(body.size());
    switch (mode_.load()) {
      case Mode::normal:
        if (!range.empty()) {
          if (start >= body.size()) {
            res.status = 416;
            return;
          }
          res.status = 206;
          res.set_header("Content-Range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" + size);
          res.set_content(body.substr(start), "application/octet-stream");
        } else {
          res.set_content(body, "application/octet-stream");
        }
        return;
      case Mode::ignore_range: res.set_content(body, "application/octet-stream"); return;
      case Mode::range_416:
        if (!range.empty()) {
          res.status = 416;
          return;
        }
        res.set_content(body, "application/octet-stream");
        return;
      case Mode::not_found: res.status = 404; return;
      case Mode::wrong_content_range:
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + size);
        res.set_content(body.substr(start), "application/octet-stream");
        return;
      case Mode::no_content_range:
        res.status = 206;
        res.set_content(body.substr(start), "application/octet-stream");
        return;
      case Mode::oversize:
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](size_t, httplib::DataSink& sink) {
                                           std::string more = body + std::string(64, 'x');
                                           sink.write(more.data(), more.size());
                                           sink.done();
                                           return true;
                                         });
        return;
      case Mode::stall: {
        size_t n = stall_after_;
        res.set_content_provider(body.size() - start, "application/octet-stream",
                                 [this, body, start, n](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data() + start, n);
                                     return true;
                                   }
                                   wait_released();
                                   return false;
                                 });
        if (start > 0) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                              std::to_string(body.size() - 1) + "/" + size);
        }
        return;
      }
      case Mode::silent:
        wait_released();
        res.status = 404;
        return;
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::normal};
  std::atomic<size_t> stall_after_{1000};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string body_;
  std::vector<std::string> ranges_;
  std::vector<std::string> paths_;
};

}  // namespace bf::models::testing
