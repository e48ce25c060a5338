// A stand-in for the desktop's GlobalShortcuts portal on a private bus: it answers
// CreateSession and BindShortcuts through Request objects as the real portal does, keeps what
// each session has bound, and sends the Activated and Deactivated signals when the test asks. It can be told to never answer, to
// refuse, to leave some shortcuts out, to refuse binding a session a second time, and to wrap
// each answer in a malformed one before it or a second one after it. It ends a session as the
// desktop does (Session.Closed from its own name), and may answer BindShortcuts alone otherwise
// than CreateSession (a fresh session made, its binding refused).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bf::test {

class FakePortal {
 public:
  enum class Answer { grant, never, refuse, decline };
  // Extra Response signals on the same request: one of the wrong shape before the answer, or
  // a contrary one (a refusal) right after it, both sent before the call returns (a fast
  // backend's answer may overtake the reply).
  enum class Noise { none, malformed_before, twice_early };

  explicit FakePortal(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_) {
      node_ = g_dbus_node_info_new_for_xml(kXml, &err);
      static const GDBusInterfaceVTable portal_vtable = {&FakePortal::on_call, &FakePortal::on_get, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop",
                                        g_dbus_node_info_lookup_interface(node_, "org.freedesktop.portal.GlobalShortcuts"),
                                        &portal_vtable, this, nullptr, &err);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        ok_ = code == 1;
        g_variant_unref(r);
      }
    }
    g_clear_error(&err);
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }

  void set_answer(Answer a) {
    std::lock_guard g(mu_);
    answer_ = a;
  }
  void leave_out(std::string id) {
    std::lock_guard g(mu_);
    leave_out_.insert(std::move(id));
  }
  void set_noise(Noise n) {
    std::lock_guard g(mu_);
    noise_ = n;
  }
  // How BindShortcuts alone is answered from now on (CreateSession keeps `set_answer`'s).
  void set_bind_answer(Answer a) {
    std::lock_guard g(mu_);
    bind_answer_ = a;
  }
  void refuse_second_bind(bool on) {
    std::lock_guard g(mu_);
    refuse_rebind_ = on;
  }

  // What was asked so far: "create s1", "bind s1 a,b", "close s1", "close request".
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Waits (real time, bounded) until `n` calls have come.
  bool wait_calls(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }
  // The name of the session made last ("s2").
  std::string last_session() const {
    std::lock_guard g(mu_);
    return "s" + std::to_string(sessions_);
  }
  // The unique bus name of the program that called last (the backend under test).
  std::string last_caller() const {
    std::lock_guard g(mu_);
    return caller_;
  }
  // The ids bound in session `name` ("s1").
  std::vector<std::string> bound(const std::string& name) const {
    std::lock_guard g(mu_);
    auto it = bound_.find(name);
    return it == bound_.end() ? std::vector<std::string>{} : it->second;
  }

  // Sends `signal` of the GlobalShortcuts interface with `params` as given, of any shape.
  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", signal, params, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }
  // The object path of session `name`.
  static std::string path_of(const std::string& name) { return session_path(name); }
  // Ends session `name` as the desktop does: Session.Closed on its object, from the portal.
  void close_session(const std::string& name) {
    g_dbus_connection_emit_signal(conn_, nullptr, session_path(name).c_str(), "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }
  // Sends Activated or Deactivated for `id` in session `name`.
  void press(const std::string& name, const std::string& id, bool down) {
    std::string path = session_path(name);
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", down ? "Activated" : "Deactivated",
                                  g_variant_new("(ost@a{sv})", path.c_str(), id.c_str(), guint64(4242),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal></interface>
</node>)xml";

  static std::string session_path(const std::string& name) {
    return "/org/freedesktop/portal/desktop/session/test/" + name;
  }

  static std::string escaped(const gchar* sender) {
    std::string s = sender + 1;
    for (auto& c : s)
      if (c == '.') c = '_';
    return s;
  }

  void record(std::string what) {
    {
      std::lock_guard g(mu_);
      calls_.push_back(std::move(what));
    }
    cv_.notify_all();
  }

  // A Request object for one call; the answer follows the method's return, as from the portal.
  std::string open_request(const gchar* sender, GVariant* options) {
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string path = "/org/freedesktop/portal/desktop/request/" + escaped(sender) + "/" + token;
    static const GDBusInterfaceVTable request_vtable = {&FakePortal::on_request_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, path.c_str(),
                                      g_dbus_node_info_lookup_interface(node_, "org.freedesktop.portal.Request"),
                                      &request_vtable, this, nullptr, nullptr);
    return path;
  }

  void respond(const gchar* sender, const std::string& request, guint32 code, GVariant* results) {
    Noise noise;
    {
      std::lock_guard g(mu_);
      noise = noise_;
    }
    auto send = [&](GVariant* params) {
      g_dbus_connection_emit_signal(conn_, sender, request.c_str(), "org.freedesktop.portal.Request", "Response", params,
                                    nullptr);
    };
    if (noise == Noise::malformed_before) send(g_variant_new("(s)", "not an answer"));
    send(g_variant_new("(u@a{sv})", code, results));
    if (noise == Noise::twice_early)
      send(g_variant_new("(u@a{sv})", 2u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(1);
  }

  static void on_request_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation* inv, gpointer self) {
    static_cast<FakePortal*>(self)->record("close request");
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static void on_session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                              GDBusMethodInvocation* inv, gpointer self) {
    std::string p = path;
    static_cast<FakePortal*>(self)->record("close " + p.substr(p.rfind('/') + 1));
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<FakePortal*>(self)->call(sender, method, params, inv);
  }

  void call(const gchar* sender, const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    Answer answer;
    {
      std::lock_guard g(mu_);
      answer = answer_;
      caller_ = sender;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    std::string request;
    if (g_strcmp0(method, "CreateSession") == 0) {
      GVariant* options = g_variant_get_child_value(params, 0);
      request = open_request(sender, options);
      g_variant_unref(options);
      std::string name;
      {
        std::lock_guard g(mu_);
        name = "s" + std::to_string(++sessions_);
      }
      record("create " + name);
      static const GDBusInterfaceVTable session_vtable = {&FakePortal::on_session_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, session_path(name).c_str(),
                                        g_dbus_node_info_lookup_interface(node_, "org.freedesktop.portal.Session"),
                                        &session_vtable, this, nullptr, nullptr);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session_path(name).c_str()));
    } else if (g_strcmp0(method, "BindShortcuts") == 0) {
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      const gchar* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &list, &parent, &options);
      std::string name = std::string(session).substr(std::string(session).rfind('/') + 1);
      std::vector<std::string> ids;
      GVariantIter it;
      g_variant_iter_init(&it, list);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        ids.emplace_back(id);
        g_variant_unref(props);
      }
      g_variant_unref(list);
      std::string joined;
      for (const auto& i : ids) joined += (joined.empty() ? "" : ",") + i;
      bool refuse_again;
      {
        std::lock_guard g(mu_);
        refuse_again = refuse_rebind_ && bound_.count(name);
      }
      record("bind " + name + " " + joined);
      {
        std::lock_guard g(mu_);
        if (bind_answer_) answer = *bind_answer_;
      }
      if (refuse_again) {
        g_variant_unref(options);
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "Session already bound");
        return;
      }
      request = open_request(sender, options);
      g_variant_unref(options);
      GVariantBuilder granted;
      g_variant_builder_init(&granted, G_VARIANT_TYPE("a(sa{sv})"));
      std::vector<std::string> kept;
      {
        std::lock_guard g(mu_);
        for (const auto& i : ids) {
          if (leave_out_.count(i)) continue;
          kept.push_back(i);
          GVariantBuilder p;
          g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string("Ctrl+Alt+?"));
          g_variant_builder_add(&granted, "(sa{sv})", i.c_str(), &p);
        }
        if (answer == Answer::grant) bound_[name] = kept;
      }
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&granted));
    } else {
      g_variant_builder_clear(&results);
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    bool early;
    {
      std::lock_guard g(mu_);
      early = noise_ == Noise::twice_early;
    }
    if (!early) g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    GVariant* res = g_variant_builder_end(&results);
    switch (answer) {
      case Answer::grant: respond(sender, request, 0, res); break;
      case Answer::decline: respond(sender, request, 1, res); break;
      case Answer::refuse: respond(sender, request, 2, res); break;
      case Answer::never: g_variant_unref(g_variant_ref_sink(res)); break;
    }
    if (early) g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_ = Answer::grant;
  std::optional<Answer> bind_answer_;
  std::set<std::string> leave_out_;
  bool refuse_rebind_ = false;
  Noise noise_ = Noise::none;
  std::string caller_;
  int sessions_ = 0;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> bound_;
};

}  // namespace bf::test
