// The login item follows the setting through the status machine of the login-item service.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/windowed.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
using bf::platform::shell::LoginItemStatus;

struct FakeItem : bf::platform::shell::LoginItem {
  LoginItemStatus now = LoginItemStatus::not_registered;
  std::vector<std::string> calls;
  std::optional<std::string> refuse;
  LoginItemStatus status() const override { return now; }
  bf::Result<void> register_item() override {
    calls.push_back("register");
    if (refuse) return bf::fail(*refuse);
    return {};
  }
  bf::Result<void> unregister_item() override {
    calls.push_back("unregister");
    if (refuse) return bf::fail(*refuse);
    return {};
  }
};

TEST(Autostart, StatusMachine) {
  struct Case {
    LoginItemStatus status;
    bool enabled;
    std::vector<std::string> calls;
  };
  using S = LoginItemStatus;
  const std::vector<Case> cases = {
      {S::enabled, true, {}},
      {S::not_registered, true, {"register"}},
      {S::requires_approval, true, {"register"}},
      {S::not_found, true, {"register"}},
      {S::enabled, false, {"unregister"}},
      {S::requires_approval, false, {"unregister"}},
      {S::not_registered, false, {}},
      {S::not_found, false, {}},
  };
  for (const auto& c : cases) {
    FakeItem item;
    item.now = c.status;
    EXPECT_TRUE(bf::app::apply_autostart_setting(&item, c.enabled));
    EXPECT_EQ(item.calls, c.calls) << int(c.status) << " " << c.enabled;
  }
  FakeItem refused;
  refused.refuse = "read-only folder";
  bf::log::ScopedCapture logs;
  auto r = bf::app::apply_autostart_setting(&refused, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "read-only folder");
  EXPECT_TRUE(logs.contains("Failed to register login item: read-only folder"));
}

TEST(Autostart, TheEntryAppearsAndDisappearsWithTheSetting) {
  fs::path d = fs::temp_directory_path() / ("bf-autostart-" + std::to_string(::getpid()));
  fs::remove_all(d);
  bf::platform::shell::XdgAutostart item(d / "autostart", "com.brookfen.app", "Brook Fen", "/bin/true");
  bf::log::ScopedCapture logs;
  EXPECT_TRUE(bf::app::apply_autostart_setting(&item, true));
  EXPECT_TRUE(fs::exists(d / "autostart" / "com.brookfen.app.desktop"));
  EXPECT_TRUE(logs.contains("Registered login item via XDG autostart"));
  EXPECT_TRUE(bf::app::apply_autostart_setting(&item, true));  // already there: no second registration
  int registered = 0;
  for (const auto& r : logs.records()) registered += r.message == "Registered login item via XDG autostart";
  EXPECT_EQ(registered, 1);
  EXPECT_TRUE(bf::app::apply_autostart_setting(&item, false));
  EXPECT_FALSE(fs::exists(d / "autostart" / "com.brookfen.app.desktop"));
  EXPECT_TRUE(logs.contains("Unregistered login item via XDG autostart"));
  fs::remove_all(d);
}

}  // namespace
