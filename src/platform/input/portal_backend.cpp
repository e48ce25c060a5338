// The freedesktop GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts) on the
// session bus, for Wayland desktops that offer it. The portal binds a whole set of shortcuts
// to a session; a change binds the new set in the same session, and only where the portal
// refuses that, in a fresh one. The desktop may ask the user to confirm the triggers, so each
// answer is awaited for a limited time: a dialog nobody answers must not hold the caller.
// The desktop may end the session by itself (its portal backend restarts, the user revokes
// the shortcuts); the set is then bound once more in a fresh session, and what the desktop
// will not bind again is told to the owner as lost.
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/input/linux_input.hpp"

namespace bf::platform::input {

namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr std::string_view kTarget = "brook_fen_lib::platform::input";
// A desktop that ends every fresh session must not be asked again and again: after a close,
// the set is bound again by itself at most once in this time.
constexpr auto kRebindSpacing = std::chrono::seconds(60);

// The portal's trigger text: "CTRL+ALT+v" (keysym names).
std::string trigger_of(const Chord& c, std::string_view label) {
  std::string t;
  if (c.mods & Chord::CTRL) t += "CTRL+";
  if (c.mods & Chord::ALT) t += "ALT+";
  if (c.mods & Chord::SHIFT) t += "SHIFT+";
  if (c.mods & Chord::SUPER) t += "LOGO+";
  auto plus = label.rfind('+');
  t += std::string(plus == std::string_view::npos ? label : label.substr(plus + 1));
  return t;
}

class PortalBackend final : public ShortcutBackend {
 public:
  explicit PortalBackend(PortalOptions options)
      : options_(std::move(options)), clock_(options_.clock ? options_.clock : Clock::system()) {}
  ~PortalBackend() override {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    rebind_cv_.notify_all();
    if (rebinder_.joinable()) rebinder_.join();
    if (bus_) {
      if (signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
      if (closed_signal_) g_dbus_connection_signal_unsubscribe(bus_, closed_signal_);
      close_session();
    }
    if (loop_) {
      g_main_loop_quit(loop_);
      if (thread_.joinable()) thread_.join();
      g_main_loop_unref(loop_);
    }
    if (ctx_) g_main_context_unref(ctx_);
    if (bus_) g_object_unref(bus_);
  }
  std::string_view name() const override { return "portal"; }

  Result<void> open() {
    GError* err = nullptr;
    if (options_.bus_address.empty()) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    else
      bus_ = g_dbus_connection_new_for_address_sync(
          options_.bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    if (!bus_) {
      std::string m = err ? err->message : "no session bus";
      g_clear_error(&err);
      return fail(fmt::format("no session bus: {}", m));
    }
    GVariant* v = g_dbus_connection_call_sync(bus_, kBus, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kIface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!v) {
      // The reason as the portal words it, without GDBus's prefix of the error's name.
      if (err) g_dbus_error_strip_remote_error(err);
      std::string m = err ? err->message : "";
      g_clear_error(&err);
      return fail(fmt::format("the desktop offers no GlobalShortcuts portal ({})", m), "unsupported");
    }
    g_variant_unref(v);
    // The shortcut signals are dispatched on a context and thread of the backend's own.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    signal_ = g_dbus_connection_signal_subscribe(bus_, kBus, kIface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 &PortalBackend::on_signal, this, nullptr);
    // The session's path is known only once made: the handler compares it.
    closed_signal_ = g_dbus_connection_signal_subscribe(bus_, kBus, kSessionIface, "Closed", nullptr, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &PortalBackend::on_closed, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    // Binding again after a close waits for the portal's answers, which arrive on the loop
    // above: it cannot run in the signal's handler.
    rebinder_ = std::thread([this] { rebind_loop(); });
    return {};
  }

  void set_handler(Handler handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

  void set_lost_handler(LostHandler handler) override {
    std::lock_guard g(mu_);
    lost_handler_ = std::move(handler);
  }

  Result<void> grab(const Chord& chord, std::string_view label) override {
    std::lock_guard op(op_mu_);
    auto next = bound_;
    next[std::string(label)] = chord;
    auto granted = bind(next);
    if (!granted) return fail(granted.error());
    // The desktop may leave some out (the user unticked them): what it left out is not held.
    if (*granted) {
      std::erase_if(next, [&](const auto& kv) { return !(*granted)->contains(kv.first); });
      std::lock_guard g(mu_);
      bound_ = next;
      if (!(*granted)->contains(std::string(label)))
        return fail(fmt::format("the desktop did not bind {}", label), "refused");
      return {};
    }
    std::lock_guard g(mu_);
    bound_ = std::move(next);
    return {};
  }

  Result<void> ungrab(const Chord& chord) override {
    std::lock_guard op(op_mu_);
    auto next = bound_;
    std::erase_if(next, [&](const auto& kv) { return kv.second == chord; });
    if (auto r = bind(next); !r) return fail(r.error());
    std::lock_guard g(mu_);
    bound_ = std::move(next);
    return {};
  }

 private:
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer self) {
    auto* b = static_cast<PortalBackend*>(self);
    bool activated = g_strcmp0(signal, "Activated") == 0;
    if (!activated && g_strcmp0(signal, "Deactivated") != 0) return;
    // What another process sends is read only in the shape the interface gives it.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 ts = 0;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &ts, nullptr);
    Handler h;
    std::optional<Chord> chord;
    {
      std::lock_guard g(b->mu_);
      if (b->session_ != session || b->portal_name_ != sender) return;
      if (auto it = b->bound_.find(id); it != b->bound_.end()) chord = it->second;
      h = b->handler_;
    }
    // Stamped on arrival: the portal's time stamp is in an epoch of the desktop's choosing.
    (void)ts;
    if (chord && h) h(*chord, activated, b->clock_->now());
  }

  // The desktop ended the session: it is forgotten (its signals no longer count, the next
  // change does not bind into it) and the set is bound again off this thread.
  static void on_closed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* params, gpointer self) {
    auto* b = static_cast<PortalBackend*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) return;
    {
      std::lock_guard g(b->mu_);
      // Only the portal that made the session may end it.
      if (b->session_.empty() || b->session_ != path || b->portal_name_ != sender) return;
      b->session_.clear();
      b->closed_ = true;
    }
    b->rebind_cv_.notify_all();
  }

  void rebind_loop() {
    std::unique_lock l(mu_);
    while (true) {
      rebind_cv_.wait(l, [&] { return stopping_ || closed_; });
      if (stopping_) return;
      closed_ = false;
      l.unlock();
      rebind_after_close();
      l.lock();
    }
  }

  void rebind_after_close() {
    std::unique_lock op(op_mu_);
    std::map<std::string, Chord> held;
    {
      std::lock_guard g(mu_);
      // A change since the close bound the set in a session of its own.
      if (!session_.empty()) return;
      held = bound_;
    }
    if (held.empty()) return;
    const auto now = clock_->now();
    std::string reason;
    std::map<std::string, Chord> kept;
    if (last_rebind_ && now - *last_rebind_ < kRebindSpacing) {
      reason = "the desktop ended the shortcuts session again soon after they were bound again";
    } else {
      last_rebind_ = now;
      auto granted = bind(held);
      if (stopping_) return;
      if (!granted) {
        reason = fmt::format("the desktop ended the shortcuts session and did not bind them again: {}",
                             granted.error().full());
      } else {
        kept = held;
        if (*granted) std::erase_if(kept, [&](const auto& kv) { return !(*granted)->contains(kv.first); });
        if (kept.size() == held.size()) {
          log::info(kTarget, "the desktop closed the shortcuts session; they were bound again in a new one");
          return;
        }
        reason = "the desktop ended the shortcuts session and left them out when they were bound again";
      }
    }
    std::vector<Chord> lost;
    std::string names;
    for (const auto& [id, chord] : held)
      if (!kept.contains(id)) {
        lost.push_back(chord);
        names += (names.empty() ? "" : ", ") + id;
      }
    LostHandler h;
    {
      std::lock_guard g(mu_);
      bound_ = kept;
      h = lost_handler_;
    }
    log::warn(kTarget, "the shortcuts {} are no longer bound: {}", names, reason);
    // Told with no binding under way: the owner may bind again from its handler.
    op.unlock();
    if (h) h(lost, reason);
  }

  // Calls a portal method that answers through a Request object; gives its results, and in
  // `from` the unique name of the portal that answered.
  Result<GVariant*> request(const char* method, GVariant* params, const std::string& token, std::string* from = nullptr) {
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (auto& c : sender)
      if (c == '.') c = '_';
    std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
    struct Wait {
      std::promise<std::pair<guint32, GVariant*>> done;
      bool answered = false;
      std::string sender;
    } wait;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    guint sub = g_dbus_connection_signal_subscribe(
        bus_, kBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer w) {
          // Only the first answer of the right shape counts: a second one, dispatched in the
          // same turn of the context, would set the promise twice.
          auto* wait = static_cast<Wait*>(w);
          if (wait->answered || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
          wait->answered = true;
          wait->sender = sender ? sender : "";
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(p, "(u@a{sv})", &code, &results);
          wait->done.set_value({code, results});
        },
        &wait, nullptr);
    const auto deadline = clock_->now() + options_.time_limit;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, kBus, kPath, kIface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              10000, nullptr, &err);
    if (!r) {
      g_dbus_connection_signal_unsubscribe(bus_, sub);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      if (err) g_dbus_error_strip_remote_error(err);
      std::string m = err ? err->message : "";
      g_clear_error(&err);
      return fail(fmt::format("{} failed: {}", method, m));
    }
    const gchar* handle = nullptr;
    g_variant_get(r, "(&o)", &handle);
    std::string request_path = handle ? handle : path;
    g_variant_unref(r);
    auto fut = wait.done.get_future();
    // The answer comes as a signal on the call's own context: run it until it has arrived or
    // the time is up. A short tick wakes the context to look at the clock.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    bool answered = true;
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (clock_->now() >= deadline || stopping_) {
        answered = false;
        break;
      }
      g_main_context_iteration(ctx, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!answered) {
      // Withdraw the question, so that a late answer does not bind anything.
      g_dbus_connection_call_sync(bus_, kBus, request_path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.time_limit).count();
      return fail(fmt::format("the desktop did not answer {} within {} s", method, secs), "timeout");
    }
    auto [code, results] = fut.get();
    if (from) *from = wait.sender;
    if (code != 0) {
      if (results) g_variant_unref(results);
      if (code == 1) return fail("the user declined the shortcuts", "declined");
      return fail("the desktop refused the shortcuts", "refused");
    }
    return results;
  }

  void close_session() {
    if (session_.empty()) return;
    g_dbus_connection_call_sync(bus_, kBus, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    std::lock_guard g(mu_);
    session_.clear();
  }

  Result<std::pair<std::string, std::string>> create_session() {
    auto token = fmt::format("bf{}", ++counter_);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string((token + "s").c_str()));
    std::string portal;
    auto created = request("CreateSession", g_variant_new("(a{sv})", &opts), token, &portal);
    if (!created) return fail(created.error());
    const gchar* handle = nullptr;
    g_variant_lookup(*created, "session_handle", "&s", &handle);
    std::string session = handle ? handle : "";
    g_variant_unref(*created);
    if (session.empty()) return fail("the portal gave no session");
    return std::pair{session, portal};
  }

  // The ids the desktop reports as bound, when it reports them.
  using Granted = std::optional<std::set<std::string>>;

  Result<Granted> bind_in(const std::string& session, const std::map<std::string, Chord>& set) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, chord] : set) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger_of(chord, id).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
    }
    auto bind_token = fmt::format("bf{}", ++counter_);
    GVariantBuilder bopts;
    g_variant_builder_init(&bopts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&bopts, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    auto bound = request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &bopts), bind_token);
    if (!bound) return fail(bound.error());
    Granted granted;
    if (GVariant* shortcuts = g_variant_lookup_value(*bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      granted.emplace();
      GVariantIter it;
      g_variant_iter_init(&it, shortcuts);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        granted->insert(id);
        g_variant_unref(props);
      }
      g_variant_unref(shortcuts);
    }
    g_variant_unref(*bound);
    return granted;
  }

  Result<Granted> bind(const std::map<std::string, Chord>& set) {
    if (set.empty()) {
      close_session();  // a session cannot be bound to nothing
      return Granted{};
    }
    std::string session;
    {
      std::lock_guard g(mu_);
      session = session_;
    }
    if (!session.empty()) {
      auto again = bind_in(session, set);
      // The user's no, or no answer at all, is the answer for a new session too.
      if (again || again.error().code == "declined" || again.error().code == "timeout") return again;
      log::info(kTarget, "the shortcut portal would not bind again in its session ({}); opening a new one",
                again.error().full());
      close_session();
    }
    auto created = create_session();
    if (!created) return fail(created.error());
    {
      // Signals of the new session count from now on.
      std::lock_guard g(mu_);
      session_ = created->first;
      portal_name_ = created->second;
    }
    auto granted = bind_in(created->first, set);
    if (!granted) close_session();
    return granted;
  }

  PortalOptions options_;
  std::shared_ptr<Clock> clock_;
  GDBusConnection* bus_ = nullptr;
  guint signal_ = 0;
  guint closed_signal_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex op_mu_;
  std::mutex mu_;
  Handler handler_;
  LostHandler lost_handler_;
  std::map<std::string, Chord> bound_;
  std::string session_;
  std::string portal_name_;  // the unique bus name of the portal that made the session
  unsigned counter_ = 0;
  std::thread rebinder_;
  std::condition_variable rebind_cv_;
  bool closed_ = false;                          // under mu_: the session was ended by the desktop
  std::atomic<bool> stopping_ = false;
  std::optional<Clock::time_point> last_rebind_;  // under op_mu_
};

}  // namespace

Result<std::shared_ptr<ShortcutBackend>> portal_shortcut_backend(PortalOptions options) {
  auto b = std::make_shared<PortalBackend>(std::move(options));
  if (auto r = b->open(); !r) return fail(r.error());
  return b;
}

}  // namespace bf::platform::input
