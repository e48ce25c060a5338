// The GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator shell. GTK is single-threaded: every
// toolkit call happens on the thread that runs the loop. Calls from other threads are handed
// to it and waited for (window operations) or queued (events, menu changes).
#include "platform/shell/gtk_shell.hpp"

#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"

namespace bf::platform::shell {

namespace {

namespace fs = std::filesystem;

// Defined before any page script runs: invoke() posts {id, name, args} to the "bf" message
// handler and waits for _reply; listen() hears what _event delivers.
// The floating panels (overlay, meeting pill, read-aloud bar) share one dark colour.
constexpr GdkRGBA kOpaquePanel{24 / 255.0, 28 / 255.0, 31 / 255.0, 1.0};
constexpr const char* kOpaquePanelStyle = "html, body { background: rgb(24, 28, 31) !important; }";

constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__BF__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.bf.postMessage(JSON.stringify(m));
  Object.defineProperty(window, "__BF__", { value: Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try { post({ id, name: String(name), args: args ?? {} }); }
        catch (e) { pending.delete(id); reject(e); }
      });
    },
    listen(name, cb) {
      const set = listeners.get(name) ?? new Set();
      set.add(cb);
      listeners.set(name, set);
      return () => set.delete(cb);
    },
    _reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    _event(name, payload) {
      for (const cb of listeners.get(name) ?? []) {
        try { cb(payload); } catch (e) { console.error(e); }
      }
    },
  }) });
})();
)JS";

constexpr const char* kScheme = "bf";

std::string page_uri(std::string_view page) {
  std::string p(page);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  if (p.empty()) p = "index.html";
  return std::string(kScheme) + "://app/" + p;
}

struct Window {
  WindowSpec spec;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  ThemeChoice theme = ThemeChoice::system;
  bool panel = false;
  std::int32_t last_x = INT32_MIN, last_y = INT32_MIN;
  // The size and maximised state last told; a look at both is queued once per burst.
  int told_width = 0, told_height = 0;
  bool told_maximized = false;
  bool look_queued = false;
};

class GtkShell;

struct ViewTag {
  GtkShell* shell;
  std::string label;
};

// "Ctrl+," or "Ctrl+Q" as a GDK key and modifiers; a key of 0 when the text names no key.
std::pair<guint, GdkModifierType> parse_accelerator(std::string_view text) {
  guint mods = 0;
  guint key = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A '+' as the last part is the key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string low;
    for (char c : part) low += char(std::tolower(static_cast<unsigned char>(c)));
    if (low == "ctrl" || low == "control" || low == "cmd" || low == "cmdorctrl") mods |= GDK_CONTROL_MASK;
    else if (low == "shift") mods |= GDK_SHIFT_MASK;
    else if (low == "alt" || low == "option") mods |= GDK_MOD1_MASK;
    else if (low == "super") mods |= GDK_SUPER_MASK;
    else if (part.size() == 1) key = gdk_unicode_to_keyval(gunichar(static_cast<unsigned char>(low[0])));
    else if (!part.empty()) key = gdk_keyval_from_name(part.c_str());
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (key == GDK_KEY_VoidSymbol) key = 0;
  return {key, GdkModifierType(mods)};
}

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(AssetLookup assets) : assets_(std::move(assets)), main_(std::this_thread::get_id()) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    desktop_prefers_dark_ = dark;
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), this);
#ifdef GDK_WINDOWING_WAYLAND
    wayland_ = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
  }

  ~GtkShell() override { remove_tray_icon_files(); }

  std::string_view kind() const override { return "linux"; }

  // --- main-thread hand-over ---
  template <class F>
  auto on_main(F f) const -> decltype(f()) {
    using R = decltype(f());
    if (std::this_thread::get_id() == main_) return f();
    if (ended_.load()) return R(std::unexpected(Error("the event loop has ended", "loop_closed")));
    struct Job {
      F f;
      std::promise<R> done;
      bool ran = false;
    };
    auto* job = new Job{std::move(f), {}, false};
    auto fut = job->done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->done.set_value(j->f());
          j->ran = true;
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer p) {
          auto* j = static_cast<Job*>(p);
          if (!j->ran) j->done.set_value(R(std::unexpected(Error("the event loop has ended", "loop_closed"))));
          delete j;
        });
    return fut.get();
  }

  void post(std::function<void()> task) const {
    auto* t = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void unsupported(std::string_view feature, std::string_view why) {
    UnsupportedReport report;
    {
      std::lock_guard g(mu_);
      if (!reported_.insert(std::string(feature)).second) return;
      report = unsupported_report_;
    }
    if (report) report(feature, why);
  }

  Window* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : const_cast<Window*>(&it->second);
  }

  // --- windows ---
  WebKitWebContext* context_for(const std::optional<fs::path>& data_dir) {
    std::string key = data_dir ? data_dir->string() : std::string();
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
    WebKitWebContext* ctx = nullptr;
    if (data_dir) {
      std::error_code ec;
      fs::create_directories(*data_dir, ec);
      WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
          "base-data-directory", (*data_dir / "data").c_str(), "base-cache-directory", (*data_dir / "cache").c_str(),
          nullptr);
      ctx = webkit_web_context_new_with_website_data_manager(mgr);
      g_object_unref(mgr);
    } else {
      ctx = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    contexts_[key] = ctx;
    return ctx;
  }

  Result<void> create_window(const WindowSpec& spec) override {
    return on_main([&]() -> Result<void> {
      if (find(spec.label)) return fail("a window labelled \"" + spec.label + "\" exists", "window_exists");
      Window w;
      w.spec = spec;
      w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      gtk_window_set_title(w.window, spec.title.c_str());
      gtk_window_set_default_size(w.window, int(spec.size.width), int(spec.size.height));
      if (spec.min_size) {
        GdkGeometry hints{};
        hints.min_width = int(spec.min_size->width);
        hints.min_height = int(spec.min_size->height);
        gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
      gtk_window_set_resizable(w.window, spec.resizable);
      gtk_window_set_decorated(w.window, spec.decorations);
      gtk_window_set_keep_above(w.window, spec.always_on_top);
      gtk_window_set_accept_focus(w.window, spec.focusable);
      gtk_window_set_focus_on_map(w.window, spec.focused && spec.focusable);
      if (!spec.decorations) {
        gtk_window_set_skip_taskbar_hint(w.window, TRUE);
        gtk_window_set_skip_pager_hint(w.window, TRUE);
      }
      if (spec.position) {
        if (wayland_) unsupported("absolute window positions", "Wayland places windows itself");
        gtk_window_move(w.window, int(spec.position->x), int(spec.position->y));
      }

      WebKitUserContentManager* ucm = webkit_user_content_manager_new();
      WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      // Without a compositor an RGBA window's clear pixels show as black: such a window is
      // painted in its panel's own dark colour instead, edge to edge.
      const bool see_through =
          spec.transparent && gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(w.window)));
      if (spec.transparent && !see_through) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            kOpaquePanelStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(ucm, sheet);
        webkit_user_style_sheet_unref(sheet);
      }
      auto* tag = new ViewTag{this, spec.label};
      g_signal_connect_data(ucm, "script-message-received::bf", G_CALLBACK(on_script_message), tag,
                            [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler(ucm, "bf");
      w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec.data_dir),
                                            "user-content-manager", ucm, nullptr));
      g_object_unref(ucm);
      g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

      if (see_through) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w.window));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(w.window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
      } else if (spec.transparent) {
        webkit_web_view_set_background_color(w.view, &kOpaquePanel);
      }
      gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
      gtk_widget_show(GTK_WIDGET(w.view));
      auto* wtag = new ViewTag{this, spec.label};
      g_signal_connect_data(w.window, "delete-event", G_CALLBACK(on_delete), wtag,
                            [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      if (spec.decorations) {
        auto* ktag = new ViewTag{this, spec.label};
        g_signal_connect_data(w.window, "key-press-event", G_CALLBACK(on_key), ktag,
                              [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      }
      auto* ctag = new ViewTag{this, spec.label};
      g_signal_connect_data(w.window, "configure-event", G_CALLBACK(on_configure), ctag,
                            [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      auto* stag = new ViewTag{this, spec.label};
      g_signal_connect_data(w.window, "size-allocate", G_CALLBACK(on_size_allocate), stag,
                            [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      auto* mtag = new ViewTag{this, spec.label};
      g_signal_connect_data(w.window, "window-state-event", G_CALLBACK(on_window_state), mtag,
                            [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      webkit_web_view_load_uri(w.view, page_uri(spec.page).c_str());
      GtkWindow* gw = w.window;
      windows_.emplace(spec.label, std::move(w));
      if (spec.visible) gtk_widget_show(GTK_WIDGET(gw));
      return {};
    });
  }

  bool has_window(std::string_view label) const override {
    auto r = on_main([&]() -> Result<bool> { return find(label) != nullptr; });
    return r && *r;
  }

  std::vector<std::string> window_labels() const override {
    auto r = on_main([&]() -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& [l, w] : windows_) out.push_back(l);
      return out;
    });
    return r ? *r : std::vector<std::string>{};
  }

  template <class F>
  Result<void> window_op(std::string_view label, F f) {
    return on_main([&]() -> Result<void> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      return f(*w);
    });
  }

  Result<void> show_window(std::string_view label) override {
    return window_op(label, [](Window& w) -> Result<void> {
      if (w.spec.focused && w.spec.focusable) gtk_window_present(w.window);
      else gtk_widget_show(GTK_WIDGET(w.window));
      return {};
    });
  }
  Result<void> hide_window(std::string_view label) override {
    return window_op(label, [](Window& w) -> Result<void> {
      gtk_widget_hide(GTK_WIDGET(w.window));
      return {};
    });
  }
  Result<void> focus_window(std::string_view label) override {
    return window_op(label, [](Window& w) -> Result<void> {
      if (!w.spec.focusable) return fail("the window cannot take the focus", "not_focusable");
      gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
      return {};
    });
  }
  Result<void> unminimize_window(std::string_view label) override {
    return window_op(label, [](Window& w) -> Result<void> {
      gtk_window_deiconify(w.window);
      return {};
    });
  }
  Result<bool> is_visible(std::string_view label) const override {
    return on_main([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      bool visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window)))
        if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) visible = false;
      return visible;
    });
  }
  Result<void> set_size(std::string_view label, LogicalSize size) override {
    return window_op(label, [size](Window& w) -> Result<void> {
      if (!w.spec.resizable) {
        // GTK holds a fixed-size window at its page's natural size, which a web view keeps at
        // its first size: the program's size is pinned by equal minimum and maximum instead,
        // so that it can shrink while the user still cannot resize it.
        GdkGeometry hints{};
        hints.min_width = hints.max_width = int(size.width);
        hints.min_height = hints.max_height = int(size.height);
        gtk_widget_set_size_request(GTK_WIDGET(w.view), int(size.width), int(size.height));
        gtk_window_set_resizable(w.window, TRUE);
        gtk_window_set_geometry_hints(w.window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      }
      gtk_window_resize(w.window, int(size.width), int(size.height));
      return {};
    });
  }
  Result<LogicalSize> inner_size(std::string_view label) const override {
    return on_main([&]() -> Result<LogicalSize> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      int width = 0, height = 0;
      gtk_window_get_size(w->window, &width, &height);
      return LogicalSize{double(width), double(height)};
    });
  }
  Result<void> set_maximized(std::string_view label, bool maximized) override {
    return window_op(label, [maximized](Window& w) -> Result<void> {
      // Before the first show GTK keeps it for the map.
      if (maximized) gtk_window_maximize(w.window);
      else gtk_window_unmaximize(w.window);
      return {};
    });
  }
  Result<bool> is_maximized(std::string_view label) const override {
    return on_main([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      return bool(gtk_window_is_maximized(w->window));
    });
  }
  Result<void> set_position(std::string_view label, LogicalPosition p) override {
    if (wayland_) unsupported("absolute window positions", "Wayland places windows itself");
    return window_op(label, [p](Window& w) -> Result<void> {
      gtk_window_move(w.window, int(std::lround(p.x)), int(std::lround(p.y)));
      return {};
    });
  }
  Result<LogicalPosition> outer_position(std::string_view label) const override {
    if (wayland_) return fail("Wayland does not tell where a window is", "unsupported");
    return on_main([&]() -> Result<LogicalPosition> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      int x = 0, y = 0;
      gtk_window_get_position(w->window, &x, &y);
      return LogicalPosition{double(x), double(y)};
    });
  }
  Result<double> scale_factor(std::string_view label) const override {
    return on_main([&]() -> Result<double> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      return double(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
    });
  }
  Result<void> set_theme(std::string_view label, ThemeChoice theme) override {
    return window_op(label, [this, theme](Window& w) -> Result<void> {
      w.theme = theme;
      // GTK has one appearance per process: the main window's choice sets it.
      if (w.spec.label == "main") {
        gboolean dark = theme == ThemeChoice::dark || (theme == ThemeChoice::system && desktop_prefers_dark_);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
      }
      return {};
    });
  }
  Result<Theme> window_theme(std::string_view label) const override {
    return on_main([&]() -> Result<Theme> {
      Window* w = find(label);
      if (!w) return fail("no window labelled \"" + std::string(label) + "\"", "no_window");
      if (w->theme == ThemeChoice::light) return Theme::light;
      if (w->theme == ThemeChoice::dark) return Theme::dark;
      return system_theme();
    });
  }
  Theme system_theme() const {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    bool dark = desktop_prefers_dark_ || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return dark ? Theme::dark : Theme::light;
  }
  Result<void> make_panel(std::string_view label, const PanelAttributes& a) override {
    if (a.level == WindowLevel::status)
      unsupported("exact panel levels", "the window manager stacks keep-above windows itself");
    return window_op(label, [a](Window& w) -> Result<void> {
      w.panel = true;
      gtk_window_set_type_hint(w.window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      gtk_window_set_keep_above(w.window, a.level != WindowLevel::normal);
      gtk_window_set_accept_focus(w.window, !a.non_activating);
      gtk_window_set_focus_on_map(w.window, !a.non_activating);
      gtk_window_set_skip_taskbar_hint(w.window, TRUE);
      gtk_window_set_skip_pager_hint(w.window, TRUE);
      if (a.all_workspaces) gtk_window_stick(w.window);
      return {};
    });
  }
  Result<void> set_capture_excluded(std::string_view label, bool excluded) override {
    if (excluded) unsupported("capture exclusion", "X11 and Wayland let every screen capture see every window");
    return window_op(label, [](Window&) -> Result<void> { return {}; });
  }
  Result<void> set_activation_policy(ActivationPolicy policy) override {
    return on_main([&]() -> Result<void> {
      policy_ = policy;
      if (policy == ActivationPolicy::prohibited) return {};
      // No dock here: the taskbar entry of the main window stands for it.
      if (Window* w = find("main")) gtk_window_set_skip_taskbar_hint(w->window, policy == ActivationPolicy::accessory);
      return {};
    });
  }
  ActivationPolicy activation_policy() const override {
    auto r = on_main([&]() -> Result<ActivationPolicy> { return policy_; });
    return r ? *r : ActivationPolicy::regular;
  }

  // --- desktop facts ---
  Result<std::vector<Monitor>> monitors() const override {
    return on_main([&]() -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return fail("no display", "no_monitors");
      std::vector<Monitor> out;
      for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle g, wa;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &wa);
        int s = std::max(1, gdk_monitor_get_scale_factor(m));
        const char* model = gdk_monitor_get_model(m);
        out.push_back({model ? model : "", g.x * s, g.y * s, std::uint32_t(g.width * s), std::uint32_t(g.height * s),
                       wa.x * s, wa.y * s, std::uint32_t(wa.width * s), std::uint32_t(wa.height * s), double(s)});
      }
      return out;
    });
  }
  std::optional<LogicalPosition> pointer() const override {
    if (wayland_) return std::nullopt;  // Wayland does not tell where the pointer is
    auto r = on_main([&]() -> Result<std::optional<LogicalPosition>> {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!dev) return std::optional<LogicalPosition>();
      int x = 0, y = 0;
      gdk_device_get_position(dev, nullptr, &x, &y);
      return std::optional<LogicalPosition>(LogicalPosition{double(x), double(y)});
    });
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> preferred_locale() const override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* v = std::getenv(name); v && *v) return std::string(v);
    return std::nullopt;
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<void> run_on_main(std::function<void()> task) override {
    if (ended_.load()) return fail("the event loop no longer takes work", "loop_closed");
    post(std::move(task));
    return {};
  }

  // --- pages ---
  void eval(WebKitWebView* view, const std::string& js) const {
    webkit_web_view_evaluate_javascript(view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  static std::string event_script(std::string_view name, const nlohmann::ordered_json& payload) {
    return "window.__BF__&&window.__BF__._event(" + nlohmann::json(std::string(name)).dump() + "," +
           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (ended_.load()) return;
    std::string js = event_script(name, payload);
    post([this, js] {
      for (auto& [l, w] : windows_) eval(w.view, js);
    });
  }
  void emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) override {
    if (ended_.load()) return;
    std::string js = event_script(name, payload);
    std::string l(label);
    post([this, js, l] {
      if (Window* w = find(l)) eval(w->view, js);
    });
  }
  void set_invoke_handler(InvokeHandler handler) override {
    std::lock_guard g(mu_);
    invoke_ = std::move(handler);
  }
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override {
    std::lock_guard g(mu_);
    window_events_ = std::move(handler);
  }

  void deliver(const WindowEvent& e) {
    std::function<void(const WindowEvent&)> h;
    {
      std::lock_guard g(mu_);
      h = window_events_;
    }
    if (h) h(e);
  }

  void on_invoke(const std::string& label, const std::string& message) {
    auto read = read_invoke_message(label, message);
    if (!read) return;
    const std::int64_t id = read->id;
    InvokeHandler h;
    {
      std::lock_guard g(mu_);
      h = invoke_;
    }
    std::weak_ptr<GtkShell> self = weak_from_this();
    auto reply = [self, label, id](std::expected<nlohmann::ordered_json, std::string> r) {
      auto me = self.lock();
      if (!me || me->ended_.load()) return;
      std::string js = "window.__BF__&&window.__BF__._reply(" + std::to_string(id) + "," + (r ? "true" : "false") + "," +
                       (r ? r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          : nlohmann::json(r.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
                       ");";
      me->post([me, label, js] {
        if (Window* w = me->find(label)) me->eval(w->view, js);
      });
    };
    if (!h) {
      reply(std::unexpected("no command handler"));
      return;
    }
    h(read->request, std::move(reply));
  }

  // --- tray ---
  Result<fs::path> icon_file(const RgbaImage& icon, std::string_view icon_path) {
    if (icons_dir_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "brook-fen-tray-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) return fail("cannot make a folder for the tray icons", "io");
      icons_dir_ = tmpl;
    }
    if (icon.width == 0 || icon.pixels.size() != std::size_t(icon.width) * icon.height * 4)
      return fail("the tray icon image is empty", "image");
    fs::path file = icons_dir_ / fs::path(std::string(icon_path)).filename();
    if (file.extension() != ".png") file += ".png";
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width * 4), nullptr, nullptr);
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail("cannot write the tray icon: " + msg, "io");
    }
    return file;
  }

  void remove_tray_icon_files() {
    if (icons_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(icons_dir_, ec);
    icons_dir_.clear();
  }

  Result<void> create_tray(const TraySpec& spec) override {
    return on_main([&]() -> Result<void> {
      if (indicator_) return fail("the tray icon exists", "tray_exists");
      auto file = icon_file(spec.icon, spec.icon_path);
      if (!file) return std::unexpected(file.error());
      check_status_notifier_host();
      indicator_ = app_indicator_new(("com.brookfen.app." + spec.id).c_str(), file->c_str(),
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator_) return fail("the indicator could not be made", "tray");
      app_indicator_set_title(indicator_, spec.tooltip.c_str());
      menu_ = gtk_menu_new();
      g_object_ref_sink(menu_);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      return {};
    });
  }
  // The indicator shows only where a status-notifier host runs; without one it is logged,
  // not fatal.
  void check_status_notifier_host() {
    if (!status_notifier_host_present(true))
      log::warn(kLogTarget, "tray: no status-notifier host runs; the tray icon is not shown until one starts");
  }
  // AppIndicator falls back silently when no one owns the watcher's name, so ask the bus.
  static bool status_notifier_host_present(bool log_missing_bus) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      if (log_missing_bus)
        log::warn(kLogTarget, "tray: no session bus ({}); the tray icon is not shown", err ? err->message : "unknown");
      if (err) g_error_free(err);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    if (err) g_error_free(err);
    g_object_unref(bus);
    return has != FALSE;
  }
  bool tray_shown() const override {
    auto r = on_main([&]() -> Result<bool> {
      if (!indicator_ || app_indicator_get_status(indicator_) != APP_INDICATOR_STATUS_ACTIVE) return false;
      return status_notifier_host_present(false);
    });
    return r && *r;
  }
  bool has_tray() const override {
    auto r = on_main([&]() -> Result<bool> { return indicator_ != nullptr; });
    return r && *r;
  }
  Result<void> set_tray_icon(const RgbaImage& icon, std::string_view icon_path, bool) override {
    return on_main([&]() -> Result<void> {
      if (!indicator_) return fail("there is no tray icon", "no_tray");
      auto file = icon_file(icon, icon_path);
      if (!file) return std::unexpected(file.error());
      app_indicator_set_icon_full(indicator_, file->c_str(), "Brook Fen");
      return {};
    });
  }
  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    if (!accel_group_) accel_group_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group_);
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case MenuItem::Kind::separator: w = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::check:
          w = gtk_check_menu_item_new_with_label(it.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          break;
        case MenuItem::Kind::submenu:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(it.children));
          break;
        case MenuItem::Kind::normal: w = gtk_menu_item_new_with_label(it.text.c_str()); break;
      }
      gtk_widget_set_sensitive(w, it.enabled);
      // A visible accelerator: drawn beside the label and carried to the tray host as the
      // item's shortcut.
      if (!it.accelerator.empty()) {
        auto [key, mods] = parse_accelerator(it.accelerator);
        if (key) gtk_widget_add_accelerator(w, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
        else log::warn(kLogTarget, "tray: the accelerator \"{}\" of \"{}\" names no key", it.accelerator, it.id);
      }
      if (it.kind == MenuItem::Kind::normal || it.kind == MenuItem::Kind::check) {
        auto* tag = new ViewTag{this, it.id};
        g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_activate), tag,
                              [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    return menu;
  }
  Result<void> set_tray_menu(const std::vector<MenuItem>& menu) override {
    return on_main([&]() -> Result<void> {
      if (!indicator_) return fail("there is no tray icon", "no_tray");
      GtkWidget* built = build_menu(menu);
      g_object_ref_sink(built);
      app_indicator_set_menu(indicator_, GTK_MENU(built));
      if (menu_) g_object_unref(menu_);
      menu_ = built;
      return {};
    });
  }
  Result<void> set_tray_tooltip(std::string_view tooltip) override {
    return on_main([&]() -> Result<void> {
      if (!indicator_) return fail("there is no tray icon", "no_tray");
      // Status-notifier hosts show the title where other desktops show a tooltip.
      app_indicator_set_title(indicator_, std::string(tooltip).c_str());
      return {};
    });
  }
  Result<void> set_tray_visible(bool visible) override {
    return on_main([&]() -> Result<void> {
      if (!indicator_) return fail("there is no tray icon", "no_tray");
      app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      return {};
    });
  }
  void set_tray_menu_handler(std::function<void(std::string_view)> handler) override {
    std::lock_guard g(mu_);
    tray_handler_ = std::move(handler);
  }
  void menu_activated(const std::string& id) {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard g(mu_);
      h = tray_handler_;
    }
    if (h) h(id);
  }

  // --- dialogs ---
  Result<std::optional<std::string>> show_dialog(const DialogRequest& req) override {
    return on_main([&]() -> Result<std::optional<std::string>> {
      using K = DialogRequest::Kind;
      GtkWindow* parent = nullptr;
      if (Window* w = find("main"); w && gtk_widget_get_visible(GTK_WIDGET(w->window))) parent = w->window;
      if (req.kind == K::pick_folder || req.kind == K::pick_file || req.kind == K::save_file) {
        // The native chooser: the desktop's own (through the FileChooser portal where one
        // runs, so a sandbox lets the file through), GTK's dialog otherwise.
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            req.title.c_str(), parent,
            req.kind == K::pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
            : req.kind == K::save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : GTK_FILE_CHOOSER_ACTION_OPEN,
            req.kind == K::save_file ? "_Save" : "_Open", "_Cancel");
        if (req.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), req.start_folder->c_str());
        if (req.kind == K::save_file) {
          // Replacing a file there is the user's own choice, asked for.
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
          if (!req.suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), req.suggested_name.c_str());
        }
        std::optional<std::string> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
          gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          if (f) out = std::string(f);
          g_free(f);
        }
        g_object_unref(d);
        return out;
      }
      GtkMessageType type = req.kind == K::warning ? GTK_MESSAGE_WARNING
                            : req.kind == K::error ? GTK_MESSAGE_ERROR
                            : req.kind == K::confirm ? GTK_MESSAGE_QUESTION
                                                     : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type,
                                            req.kind == K::confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            req.title.c_str());
      if (!req.text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", req.text.c_str());
      int response = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      if (req.kind == K::confirm && response == GTK_RESPONSE_OK) return std::optional<std::string>("ok");
      return std::optional<std::string>();
    });
  }

  // --- clipboard and opener ---
  Result<void> write_clipboard_text(std::string_view text) override {
    std::string t(text);
    return on_main([&]() -> Result<void> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) return fail("no clipboard", "clipboard");
      gtk_clipboard_set_text(cb, t.c_str(), gint(t.size()));
      // Storable: when the main loop ends GTK hands the text to the desktop's clipboard
      // manager, so it outlives the process. No store here: it waits in a nested main loop
      // for the manager's answer on every copy, up to ten seconds when the manager is stuck.
      gtk_clipboard_set_can_store(cb, nullptr, 0);
      return {};
    });
  }
  Result<std::string> read_clipboard_text() override {
    return on_main([&]() -> Result<std::string> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gchar* text = cb ? gtk_clipboard_wait_for_text(cb) : nullptr;
      std::string out = text ? text : "";
      g_free(text);
      return out;
    });
  }
  Result<void> open_url(std::string_view url_or_path) override {
    std::string target(url_or_path);
    if (!target.empty() && target.front() == '/') {
      gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (!uri) return fail("cannot open " + target, "opener");
      target = uri;
      g_free(uri);
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail("cannot open " + target + ": " + msg, "opener");
    }
    return {};
  }

  // --- loop ---
  int run(std::function<void(const RunEvent&)> on_run_event) override {
    main_ = std::this_thread::get_id();
    on_run_ = std::move(on_run_event);
    post([this] {
      if (on_run_) on_run_({RunEvent::Kind::ready});
    });
    if (!exit_requested_.load()) gtk_main();
    ended_ = true;
    // The application ends without destructors; nothing shows the icons after the loop.
    remove_tray_icon_files();
    if (on_run_) on_run_({RunEvent::Kind::exit});
    return exit_status_.load();
  }
  void request_exit(int status) override {
    bool expected = false;
    if (!exit_requested_.compare_exchange_strong(expected, true)) return;
    exit_status_ = status;
    g_idle_add(
        [](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  void set_unsupported_report(UnsupportedReport report) override {
    std::lock_guard g(mu_);
    unsupported_report_ = std::move(report);
  }

  // --- toolkit callbacks ---
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(req);
    // Asked for by its decoded name, as a page encodes it; a path that does not decode is no asset.
    if (!raw) raw = "/";
    gchar* decoded = g_uri_unescape_string(raw, nullptr);
    std::optional<PageAsset> asset;
    if (self->assets_ && decoded) asset = self->assets_(decoded);
    g_free(decoded);
    if (!asset) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", raw);
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    GInputStream* s = nullptr;
    if (asset->owned) {
      // The stream keeps the bytes it reads from alive.
      auto* keep = new std::shared_ptr<const std::string>(asset->owned);
      GBytes* b = g_bytes_new_with_free_func(asset->bytes.data(), asset->bytes.size(),
                                            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
      s = g_memory_input_stream_new_from_bytes(b);
      g_bytes_unref(b);
    } else {
      s = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
    }
    webkit_uri_scheme_request_finish(req, s, gint64(asset->bytes.size()), asset->mime_type.c_str());
    g_object_unref(s);
  }
  // Pages never leave the embedded assets.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* r = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(r);
    if (uri && g_str_has_prefix(uri, "bf://") && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    log::warn(kLogTarget, "a page tried to open {}; refused", uri ? uri : "(nothing)");
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    gchar* text = jsc_value_to_string(v);
    std::string message = text ? text : "";
    g_free(text);
    tag->shell->on_invoke(tag->label, message);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    tag->shell->deliver({WindowEvent::Kind::close_requested, tag->label});
    return TRUE;  // never destroyed by its close control
  }
  // A window's own keys, ahead of the page: Ctrl+W closes it as its close control does,
  // Ctrl+Q quits, Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page.
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    const GdkModifierType mods = GdkModifierType(e->state & gtk_accelerator_get_default_mod_mask());
    if (mods != GDK_CONTROL_MASK && mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
    const guint key = gdk_keyval_to_lower(e->keyval);
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_w) {
      tag->shell->deliver({WindowEvent::Kind::close_requested, tag->label});
      return TRUE;
    }
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_q) {
      tag->shell->deliver({WindowEvent::Kind::quit_requested, tag->label});
      return TRUE;
    }
    Window* w = tag->shell->find(tag->label);
    if (!w) return FALSE;
    const double now = webkit_web_view_get_zoom_level(w->view);
    double next = now;
    if (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add) next = std::min(3.0, now + 0.1);
    else if (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract) next = std::max(0.5, now - 0.1);
    else if ((key == GDK_KEY_0 || key == GDK_KEY_KP_0) && mods == GDK_CONTROL_MASK) next = 1.0;
    else return FALSE;
    webkit_web_view_set_zoom_level(w->view, std::round(next * 10) / 10);
    return TRUE;
  }
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    Window* w = tag->shell->find(tag->label);
    if (!w) return FALSE;
    int s = gtk_widget_get_scale_factor(widget);
    std::int32_t x = e->x * s, y = e->y * s;
    if (x != w->last_x || y != w->last_y) {
      bool first = w->last_x == INT32_MIN;
      w->last_x = x;
      w->last_y = y;
      if (!first) tag->shell->deliver({WindowEvent::Kind::moved, tag->label, x, y});
    }
    return FALSE;
  }
  // The size and the maximised state change in separate events whose order the window
  // manager picks: both are read once the burst has been handled, so that a maximise never
  // reads as a resize of the normal window.
  void queue_size_look(Window& w) {
    if (w.look_queued) return;
    w.look_queued = true;
    std::string label = w.spec.label;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* tag = static_cast<ViewTag*>(p);
          if (Window* w = tag->shell->find(tag->label)) tag->shell->look_at_size(*w);
          return G_SOURCE_REMOVE;
        },
        new ViewTag{this, label}, [](gpointer p) { delete static_cast<ViewTag*>(p); });
  }
  void look_at_size(Window& w) {
    w.look_queued = false;
    if (!gtk_widget_get_mapped(GTK_WIDGET(w.window))) return;
    const bool maximized = gtk_window_is_maximized(w.window);
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    if (maximized != w.told_maximized) {
      w.told_maximized = maximized;
      WindowEvent e{WindowEvent::Kind::maximized_changed, w.spec.label};
      e.maximized = maximized;
      deliver(e);
    }
    if (width != w.told_width || height != w.told_height) {
      w.told_width = width;
      w.told_height = height;
      WindowEvent e{WindowEvent::Kind::resized, w.spec.label};
      e.size = {double(width), double(height)};
      e.maximized = maximized;
      deliver(e);
    }
  }
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (Window* w = tag->shell->find(tag->label)) tag->shell->queue_size_look(*w);
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
      if (Window* w = tag->shell->find(tag->label)) tag->shell->queue_size_look(*w);
    return FALSE;
  }
  static void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    tag->shell->menu_activated(tag->label);
  }
  static void on_theme_notify(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    Window* w = self->find("main");
    if (!w || w->theme != ThemeChoice::system) return;
    self->deliver({WindowEvent::Kind::theme_changed, "main", 0, 0, self->system_theme()});
  }

 private:
  AssetLookup assets_;
  std::thread::id main_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_status_{0};
  bool wayland_ = false;
  bool desktop_prefers_dark_ = false;
  std::map<std::string, Window, std::less<>> windows_;  // main thread only
  std::map<std::string, WebKitWebContext*> contexts_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  fs::path icons_dir_;
  std::function<void(const RunEvent&)> on_run_;
  mutable std::mutex mu_;
  InvokeHandler invoke_;
  std::function<void(const WindowEvent&)> window_events_;
  std::function<void(std::string_view)> tray_handler_;
  UnsupportedReport unsupported_report_;
  std::set<std::string> reported_;
};

// GTK menus of this process on screen (the tray's, a page's context menu). A popped-up menu
// holds the keyboard, which a look for other programs holding it must leave out.
std::atomic<int> g_menus_mapped{0};

gboolean on_widget_mapping(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer mapped) {
  if (n > 0 && GTK_IS_MENU(g_value_get_object(&values[0]))) {
    (void)hint;
    g_menus_mapped.fetch_add(GPOINTER_TO_INT(mapped) ? 1 : -1);
  }
  return TRUE;
}

void watch_menus() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_widget_mapping, GINT_TO_POINTER(1), nullptr);
    g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, on_widget_mapping, GINT_TO_POINTER(0),
                               nullptr);
  });
}

}  // namespace

bool gtk_menu_shown() { return g_menus_mapped.load() > 0; }

Result<std::shared_ptr<Shell>> make_gtk_shell(AssetLookup assets) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK cannot open the display", "no_display");
  watch_menus();
  return std::shared_ptr<Shell>(std::make_shared<GtkShell>(std::move(assets)));
}

}  // namespace bf::platform::shell
