// A desktop's services on a test's session bus: a notification service that records every
// Notify, and a status-notifier watcher with a host registered, so that the app's tray icon
// counts as shown. Served from a thread of its own; the notification service may be left to a
// real server the test runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace bf::test {

enum class FakeServes { notifications_and_tray_host, tray_host_only };

class FakeDesktopServices {
 public:
  explicit FakeDesktopServices(const std::string& bus_address,
                               FakeServes serves = FakeServes::notifications_and_tray_host);
  ~FakeDesktopServices();
  FakeDesktopServices(const FakeDesktopServices&) = delete;
  FakeDesktopServices& operator=(const FakeDesktopServices&) = delete;

  // Its names are owned on the bus.
  bool ready() const;
  // The summary and body of each Notify received, in order.
  std::vector<std::pair<std::string, std::string>> notifications() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::test
