// Notify on the session bus. Whether a notification service is there is asked of the bus
// itself, which answers at once; the service is then called asynchronously, so that a slow or
// hung one never holds the caller (the main thread, closing a window), and its failure is
// logged when the answer comes.
#include "platform/shell/notifier.hpp"

#include <gio/gio.h>

#include <mutex>

#include "base/log.hpp"
#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One message on its way: the service's capabilities are asked first, since a server that
// reads the body as markup needs it escaped and one that does not would show the escapes.
struct Pending {
  GDBusConnection* bus;
  std::string app_name, summary, body;
};

void log_failure(GError* err) {
  log::warn(kLogTarget, "the desktop did not show a notification: {}", err ? err->message : "unknown error");
  if (err) g_error_free(err);
}

void on_notified(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return log_failure(err);
  g_variant_unref(v);
}

void on_capabilities(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* err = nullptr;
  GVariant* caps = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!caps) {
    log_failure(err);
    g_object_unref(p->bus);
    delete p;
    return;
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  g_variant_get(caps, "(as)", &it);
  for (const gchar* c = nullptr; g_variant_iter_next(it, "&s", &c);)
    if (g_strcmp0(c, "body-markup") == 0) markup = true;
  g_variant_iter_free(it);
  g_variant_unref(caps);
  // The body is plain text: "&" or "<" in it must reach the user as written.
  gchar* body = markup ? g_markup_escape_text(p->body.c_str(), gssize(p->body.size())) : g_strdup(p->body.c_str());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", p->app_name.c_str(), guint32(0), "", p->summary.c_str(), body,
                                 &actions, &hints, gint32(-1));
  g_free(body);
  g_dbus_connection_call(p->bus, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_notified, nullptr);
  g_object_unref(p->bus);
  delete p;
}

// The service runs, or the bus starts it when called.
Result<void> service_reachable(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!r) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail("the session bus did not answer: " + msg, "no_bus");
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  if (owned) return {};
  r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                  nullptr, nullptr);
  bool activatable = false;
  if (r) {
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    for (const gchar* n = nullptr; g_variant_iter_next(it, "&s", &n);)
      if (g_strcmp0(n, kService) == 0) activatable = true;
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  if (activatable) return {};
  return fail("no notification service runs on the session bus", "no_service");
}

class SessionBusNotifier final : public Notifier {
 public:
  explicit SessionBusNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~SessionBusNotifier() override {
    if (bus_) g_object_unref(bus_);
  }

  Result<void> notify(std::string_view summary, std::string_view body) override {
    GDBusConnection* bus = connection();
    if (!bus) return fail("no session bus: " + bus_error_, "no_bus");
    if (auto r = service_reachable(bus); !r) return r;
    auto* p = new Pending{G_DBUS_CONNECTION(g_object_ref(bus)), app_name_, std::string(summary), std::string(body)};
    g_dbus_connection_call(bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_capabilities, p);
    return {};
  }

 private:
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
