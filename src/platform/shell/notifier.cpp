// Notify on the session bus. The call is asynchronous so a slow or hung service never holds
// the caller (the main thread, closing a window); its failure is logged when the answer comes.
#include "platform/shell/notifier.hpp"

#include <gio/gio.h>

#include <mutex>

#include "base/log.hpp"
#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

namespace {

class SessionBusNotifier final : public Notifier {
 public:
  explicit SessionBusNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~SessionBusNotifier() override {
    if (bus_) g_object_unref(bus_);
  }

  Result<void> notify(std::string_view summary, std::string_view body) override {
    GDBusConnection* bus = connection();
    if (!bus) return fail("no session bus: " + bus_error_, "no_bus");
    std::string s(summary), b(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), guint32(0), "", s.c_str(), b.c_str(), &actions,
                                   &hints, gint32(-1));
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_answer, nullptr);
    return {};
  }

 private:
  static void on_answer(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (v) {
      g_variant_unref(v);
      return;
    }
    log::warn(kLogTarget, "the desktop did not show a notification: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }

  GDBusConnection* connection() {
    std::lock_guard g(mu_);
    if (bus_ || tried_) return bus_;
    tried_ = true;
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      bus_error_ = err ? err->message : "unknown error";
      if (err) g_error_free(err);
    }
    return bus_;
  }

  std::string app_name_;
  std::mutex mu_;
  bool tried_ = false;
  GDBusConnection* bus_ = nullptr;
  std::string bus_error_;
};

}  // namespace

std::shared_ptr<Notifier> make_session_bus_notifier(std::string app_name) {
  return std::make_shared<SessionBusNotifier>(std::move(app_name));
}

}  // namespace bf::platform::shell
