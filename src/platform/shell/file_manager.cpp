#include "platform/shell/file_manager.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace bf::platform::shell {

namespace {

std::string take_message(GError* err) {
  std::string why = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return why;
}

}  // namespace

Result<void> show_in_file_manager(const std::filesystem::path& path, const std::optional<std::string>& address) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return fail(fmt::format("{}: {}", path.string(), take_message(err)));
  GDBusConnection* conn =
      address ? g_dbus_connection_new_for_address_sync(
                    address->c_str(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &err)
              : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    g_free(uri);
    return fail("no session bus: " + take_message(err));
  }
  // The session bus going away must not end the application.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  const gchar* uris[] = {uri, nullptr};
  // Only a file manager that runs is asked: starting one by bus activation could outlast the
  // click, and opening the folder starts it anyway.
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  g_free(uri);
  if (address) g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!r) return fail("the file manager did not show it: " + take_message(err));
  g_variant_unref(r);
  return {};
}

}  // namespace bf::platform::shell
