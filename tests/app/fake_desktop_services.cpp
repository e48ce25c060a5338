#include "fake_desktop_services.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bf::test {

namespace {

constexpr const char* kXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
)XML";

}  // namespace

struct FakeDesktopServices::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool owned = false;
  std::vector<std::pair<std::string, std::string>> shown;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard g(self->mu);
        self->shown.emplace_back(summary ? summary : "", body ? body : "");
        id = guint32(self->shown.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(@as ['body'],)"));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  bool own(GDBusConnection* c, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return false;
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    return answer == 1;
  }

  void serve(std::string address, bool notifications) {
    g_main_context_push_thread_default(ctx);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = false;
    if (c) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      ok = node &&
           (!notifications ||
            (g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                               nullptr, nullptr) != 0 &&
             own(c, "org.freedesktop.Notifications"))) &&
           g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[1], &vtable, this, nullptr,
                                             nullptr) != 0 &&
           own(c, "org.kde.StatusNotifierWatcher");
      if (node) g_dbus_node_info_unref(node);
    }
    {
      std::lock_guard g(mu);
      started = true;
      owned = ok;
    }
    cv.notify_all();
    if (ok) g_main_loop_run(loop);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(ctx);
  }
};

FakeDesktopServices::FakeDesktopServices(const std::string& bus_address, FakeServes serves)
    : impl_(std::make_unique<Impl>()) {
  const bool notifications = serves == FakeServes::notifications_and_tray_host;
  impl_->thread = std::thread([this, bus_address, notifications] { impl_->serve(bus_address, notifications); });
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, std::chrono::seconds(60), [&] { return impl_->started; });
}

FakeDesktopServices::~FakeDesktopServices() {
  // A source of the loop's own context: it quits the loop even when the loop starts after it.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->ctx);
  g_source_unref(quit);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->ctx);
}

bool FakeDesktopServices::ready() const {
  std::lock_guard g(impl_->mu);
  return impl_->owned;
}

std::vector<std::pair<std::string, std::string>> FakeDesktopServices::notifications() const {
  std::lock_guard g(impl_->mu);
  return impl_->shown;
}

}  // namespace bf::test
