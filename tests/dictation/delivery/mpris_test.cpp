// Media control through MPRIS on a private session bus: a fake player is paused when a
// dictation starts and played again when it ends; a player that owns its name but never
// answers costs the pause at most its deadline; one that says it cannot pause is left alone.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/delivery_ports.hpp"
#include "base/log.hpp"
#include "dictation/delivery/media_control.hpp"
#include "fixtures/dbus_session.hpp"

namespace bf::dictation {
namespace {

constexpr const char* kXml =
    "<node><interface name='org.mpris.MediaPlayer2.Player'>"
    "<method name='Pause'/><method name='Play'/>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "<property name='CanPause' type='b' access='read'/>"
    "</interface></node>";

// One player on its own connection. A player that answers runs its loop on a thread; one
// that does not has its object on a context nobody runs. One that cannot pause takes a Pause
// and plays on, as MPRIS asks of it.
class FakePlayer {
 public:
  FakePlayer(const std::string& address, const std::string& name, bool answers, bool can_pause = true)
      : answers_(answers), can_pause_(can_pause) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_) {
      static const GDBusInterfaceVTable vt = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* p = static_cast<FakePlayer*>(self);
            {
              std::lock_guard g(p->mu_);
              p->calls_.push_back(method);
              if (std::string(method) == "Play") p->status_ = "Playing";
              else if (p->can_pause_) p->status_ = "Paused";
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer self) -> GVariant* {
            auto* p = static_cast<FakePlayer*>(self);
            std::lock_guard g(p->mu_);
            if (std::string(property) == "CanPause") return g_variant_new_boolean(p->can_pause_);
            return g_variant_new_string(p->status_.c_str());
          },
          nullptr, {}};
      info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      g_dbus_connection_register_object(conn_, "/org/mpris/MediaPlayer2", info_->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    } else if (err) {
      g_error_free(err);
    }
    g_main_context_pop_thread_default(ctx_);
    if (answers_) {
      loop_ = g_main_loop_new(ctx_, FALSE);
      thread_ = std::thread([this] {
        g_main_context_push_thread_default(ctx_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(ctx_);
      });
    }
  }
  ~FakePlayer() {
    if (loop_) {
      while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_context_unref(ctx_);
  }
  bool connected() const { return conn_ != nullptr; }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::string status() const {
    std::lock_guard g(mu_);
    return status_;
  }
  // What the user does in the player's own window.
  void set_status(std::string s) {
    std::lock_guard g(mu_);
    status_ = std::move(s);
  }

 private:
  bool answers_;
  bool can_pause_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string status_ = "Playing";
};

TEST(Mpris, ADictationPausesAndResumesAPlayerAndAHungOneCostsTheDeadline) {
  test::DbusSession bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakePlayer music(bus.address(), "org.mpris.MediaPlayer2.fakemusic", true);
  FakePlayer hung(bus.address(), "org.mpris.MediaPlayer2.hung", false);
  ASSERT_TRUE(music.connected());
  ASSERT_TRUE(hung.connected());

  auto settings = settings::get_default_settings();
  settings.pause_media_while_recording = true;
  MediaDeps d;
  d.players = platform::media::open_mpris(bus.address());
  d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([&] { return settings; });
  d.call_deadline = std::chrono::milliseconds(300);
  MediaControl media(d);

  log::ScopedCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  media.pause_for_recording();
  for (int i = 0; i < 1000 && media.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(media.busy()) << "the pause never ended";
  // The hung player costs one deadline (its state is never answered, so it is not asked
  // to pause); the rest answers at once.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(music.calls(), std::vector<std::string>{"Pause"});
  EXPECT_EQ(music.status(), "Paused");
  EXPECT_TRUE(logs.contains("media: hung left alone: org.mpris.MediaPlayer2.hung did not answer within 300 ms"));
  EXPECT_TRUE(logs.contains("Paused media for recording: [\"fakemusic\"]"));

  media.resume_after_recording();
  for (int i = 0; i < 1000 && media.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(media.busy());
  EXPECT_EQ(music.calls(), (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(music.status(), "Playing");
  EXPECT_TRUE(logs.contains("Resumed media after recording: [\"fakemusic\"]"));

  // The hung player left nothing behind: the next dictation pauses again.
  media.pause_for_recording();
  for (int i = 0; i < 1000 && media.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(media.busy());
  EXPECT_EQ(music.calls(), (std::vector<std::string>{"Pause", "Play", "Pause"}));
}

// The CanPause that no player at hand reports false, read through the bus as the app reads it.
TEST(Mpris, APlayerThatCannotPauseIsLeftPlayingAndNotPlayedAtTheEnd) {
  test::DbusSession bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakePlayer stream(bus.address(), "org.mpris.MediaPlayer2.stream", true, /*can_pause=*/false);
  FakePlayer music(bus.address(), "org.mpris.MediaPlayer2.music", true);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(music.connected());
  auto settings = settings::get_default_settings();
  settings.pause_media_while_recording = true;
  MediaDeps d;
  d.players = platform::media::open_mpris(bus.address());
  d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([&] { return settings; });
  MediaControl media(d);
  auto idle = [&] {
    for (int i = 0; i < 1000 && media.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(media.busy());
  };

  log::ScopedCapture logs;
  media.pause_for_recording();
  idle();
  EXPECT_TRUE(logs.contains("media: stream cannot be paused; left playing"));
  EXPECT_TRUE(logs.contains("Paused media for recording: [\"music\"]"));
  EXPECT_EQ(stream.calls(), std::vector<std::string>{});
  EXPECT_EQ(music.status(), "Paused");

  stream.set_status("Paused");  // it played on, so the user paused it
  media.resume_after_recording();
  idle();
  EXPECT_TRUE(logs.contains("Resumed media after recording: [\"music\"]"));
  EXPECT_EQ(stream.calls(), std::vector<std::string>{});
  EXPECT_EQ(stream.status(), "Paused");
  EXPECT_EQ(music.status(), "Playing");
}

}  // namespace
}  // namespace bf::dictation
