// The session-bus notifier against a real notification server (notification-daemon on a
// private bus and X server): what the server receives is what the caller wrote, and without a
// server the notifier says so at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/dbus_session.hpp"
#include "fixtures/notification_server.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/shell/notifier.hpp"

namespace {

// The notifier's answers come on this thread's main context.
template <class F>
bool pump_until(F done, int tries = 300) {
  return bf::test::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      tries, std::chrono::milliseconds(20));
}

bool server_reads_markup(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  bool markup = false;
  if (r) {
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    for (const gchar* c = nullptr; g_variant_iter_next(it, "&s", &c);) markup = markup || g_strcmp0(c, "body-markup") == 0;
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  return markup;
}

TEST(SessionBusNotifier, WithoutAServerItFailsAtOnceAndARealServerShowsTheTextAsWritten) {
  if (!bf::test::NotificationDaemon::installed()) GTEST_SKIP() << bf::test::kNotificationDaemon << " is not installed";
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  bf::test::DbusSession session;
  ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  // The process's session bus is the notifier's too; the test's bus ends before the process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bf::test::NotificationWatch watch(session.address());
  ASSERT_TRUE(watch.ready()) << "the bus monitor did not start";
  auto notifier = bf::platform::shell::make_session_bus_notifier("Brook Fen");

  // Nothing serves notifications: the caller hears it (and may try again later), and
  // nothing is sent or retried meanwhile.
  const auto asked = std::chrono::steady_clock::now();
  auto refused = notifier->notify("Brook Fen", "nobody shows this");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "no_service") << refused.error().full();
  pump_until([] { return false; }, 25);
  EXPECT_TRUE(watch.received().empty());

  bf::test::NotificationDaemon daemon(x.display(), session.address());
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(bf::test::wait_until([&] { return bf::test::notification_service_owned(bus); }, 100))
      << "notification-daemon did not take its name";
  const bool markup = server_reads_markup(bus);

  struct Case {
    std::string summary, body;
  };
  const std::vector<Case> cases = {
      {"Brook Fen", "Brook Fen is still running: open it again from its icon in the tray."},
      {"Brook Fen", "Tom & Jerry <b>said</b> 3 < 4 > 2 \"quoted\" 'too'"},
      {"Grüße aus Köln", "naïve café — 東京 ✓ 🎙"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    auto r = notifier->notify(c.summary, c.body);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(pump_until([&] {
      auto got = watch.received();
      return got.size() > i && got[i].id;
    })) << "the server did not answer the notification";
    const auto got = watch.received()[i];
    EXPECT_EQ(got.app_name, "Brook Fen");
    EXPECT_EQ(got.summary, c.summary);
    if (markup) {
      auto shown = bf::test::markup_text(got.body);
      ASSERT_TRUE(shown) << "the server reads the body as markup and \"" << got.body << "\" is none";
      EXPECT_EQ(*shown, c.body) << "sent as \"" << got.body << "\"";
    } else {
      EXPECT_EQ(got.body, c.body);
    }
    EXPECT_GT(*got.id, 0u);
  }
  // The server shows them in its own window.
  EXPECT_TRUE(bf::test::wait_until([&] { return x.window_id("Notification").has_value(); }, 50));
  EXPECT_EQ(watch.received().size(), cases.size());
  notifier.reset();
  pump_until([] { return false; }, 25);
  g_object_unref(bus);
}

}  // namespace
