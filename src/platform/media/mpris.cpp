// MPRIS through GDBus. GDBusConnection is safe to use from any thread; each call waits on its
// own, with the caller's deadline as the D-Bus timeout.
#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/media/media.hpp"

namespace bf::platform::media {

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

class Mpris final : public MediaPlayers {
 public:
  explicit Mpris(std::optional<std::string> address) : address_(std::move(address)) {}
  ~Mpris() override {
    if (conn_) g_object_unref(conn_);
  }

  Result<std::vector<std::string>> players(std::chrono::milliseconds deadline) override {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
                  G_VARIANT_TYPE("(as)"), deadline);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    GVariantIter* it = nullptr;
    g_variant_get(*r, "(as)", &it);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(it, "&s", &name))
      if (std::string_view(name).starts_with(kMprisPrefix)) out.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(*r);
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<std::string> owner(const std::string& player, std::chrono::milliseconds deadline) override {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                  g_variant_new("(s)", player.c_str()), G_VARIANT_TYPE("(s)"), deadline);
    if (!r) return std::unexpected(r.error());
    const gchar* name = nullptr;
    g_variant_get(*r, "(&s)", &name);
    std::string out = name;
    g_variant_unref(*r);
    return out;
  }

  Result<std::string> playback_status(const std::string& player, std::chrono::milliseconds deadline) override {
    auto v = property(player, "PlaybackStatus", deadline);
    if (!v) return std::unexpected(v.error());
    std::string out = g_variant_is_of_type(*v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(*v, nullptr) : "";
    g_variant_unref(*v);
    return out;
  }

  Result<bool> can_pause(const std::string& player, std::chrono::milliseconds deadline) override {
    auto v = property(player, "CanPause", deadline);
    if (!v) return std::unexpected(v.error());
    const bool is_bool = g_variant_is_of_type(*v, G_VARIANT_TYPE_BOOLEAN);
    const bool out = is_bool && g_variant_get_boolean(*v);
    g_variant_unref(*v);
    if (!is_bool) return fail(fmt::format("{} gives CanPause that is not a boolean", player));
    return out;
  }

  Result<void> pause(const std::string& player, std::chrono::milliseconds deadline) override {
    return method(player, "Pause", deadline);
  }
  Result<void> play(const std::string& player, std::chrono::milliseconds deadline) override {
    return method(player, "Play", deadline);
  }

 private:
  // One property of the player interface, unwrapped from its variant.
  Result<GVariant*> property(const std::string& player, const char* name, std::chrono::milliseconds deadline) {
    auto r = call(player.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kPlayer, name),
                  G_VARIANT_TYPE("(v)"), deadline);
    if (!r) return std::unexpected(r.error());
    GVariant* v = nullptr;
    g_variant_get(*r, "(v)", &v);
    g_variant_unref(*r);
    return v;
  }

  Result<void> method(const std::string& player, const char* name, std::chrono::milliseconds deadline) {
    auto r = call(player.c_str(), kPath, kPlayer, name, nullptr, nullptr, deadline);
    if (!r) return std::unexpected(r.error());
    g_variant_unref(*r);
    return {};
  }

  Result<GDBusConnection*> connection() {
    std::lock_guard g(mu_);
    if (conn_) return conn_;
    GError* err = nullptr;
    if (address_) {
      conn_ = g_dbus_connection_new_for_address_sync(
          address_->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    } else {
      conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    }
    if (!conn_) {
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail("no session bus: " + why);
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    return conn_;
  }

  Result<GVariant*> call(const char* dest, const char* path, const char* iface, const char* name, GVariant* args,
                         const GVariantType* reply, std::chrono::milliseconds deadline) {
    auto c = connection();
    if (!c) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return std::unexpected(c.error());
    }
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(*c, dest, path, iface, name, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<int>(deadline.count()), nullptr, &err);
    if (!r) {
      bool timeout = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      if (timeout) return fail(fmt::format("{} did not answer within {} ms", dest, deadline.count()), "timeout");
      return fail(fmt::format("{}.{} on {} failed: {}", iface, name, dest, why));
    }
    return r;
  }

  std::optional<std::string> address_;
  std::mutex mu_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace

std::shared_ptr<MediaPlayers> open_mpris(std::optional<std::string> address) {
  return std::make_shared<Mpris>(std::move(address));
}

}  // namespace bf::platform::media
