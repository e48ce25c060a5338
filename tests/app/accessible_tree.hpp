// The app's windows as assistive technology sees them, through AT-SPI on the test's own
// session bus: find a control by its role and name and press it, read a subtree's text. The
// tests drive the real binary's pages this way, as a screen reader or a user's click would.
#pragma once

#include <atspi/atspi.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf::test {

// One accessible node, owned.
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* a) : a_(a) {}
  Node(const Node& o) : a_(o.a_ ? static_cast<AtspiAccessible*>(g_object_ref(o.a_)) : nullptr) {}
  Node& operator=(Node o) {
    std::swap(a_, o.a_);
    return *this;
  }
  ~Node() {
    if (a_) g_object_unref(a_);
  }
  explicit operator bool() const { return a_ != nullptr; }
  AtspiAccessible* get() const { return a_; }

  std::string name() const { return take(atspi_accessible_get_name(a_, nullptr)); }
  std::string role() const { return take(atspi_accessible_get_role_name(a_, nullptr)); }
  std::vector<Node> children() const {
    std::vector<Node> out;
    const int n = atspi_accessible_get_child_count(a_, nullptr);
    for (int i = 0; i < n; ++i)
      if (auto* c = atspi_accessible_get_child_at_index(a_, i, nullptr)) out.emplace_back(c);
    return out;
  }
  // Its first action ("press", "jump", "click"); false when it has none or it failed.
  bool activate() const {
    AtspiAction* act = atspi_accessible_get_action_iface(a_);
    if (!act) return false;
    GError* e = nullptr;
    const bool ok = atspi_action_get_n_actions(act, nullptr) > 0 && atspi_action_do_action(act, 0, &e);
    if (e) g_error_free(e);
    g_object_unref(act);
    return ok;
  }
  bool checked() const {
    AtspiStateSet* s = atspi_accessible_get_state_set(a_);
    const bool on = s && atspi_state_set_contains(s, ATSPI_STATE_CHECKED);
    if (s) g_object_unref(s);
    return on;
  }
  bool focused() const {
    AtspiStateSet* s = atspi_accessible_get_state_set(a_);
    const bool on = s && atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
    if (s) g_object_unref(s);
    return on;
  }
  // The text it shows itself (names of its children aside).
  std::string text() const {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return {};
    const int n = atspi_text_get_character_count(t, nullptr);
    std::string out = take(atspi_text_get_text(t, 0, n, nullptr));
    g_object_unref(t);
    return out;
  }

 private:
  static std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  AtspiAccessible* a_ = nullptr;
};

class AccessibleTree {
 public:
  // AT-SPI finds its bus through the session bus and display it is started with.
  AccessibleTree(const std::string& display, const std::string& session_bus, std::string app) : app_(std::move(app)) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
    ok_ = atspi_init() >= 0;
  }
  bool ok() const { return ok_; }

  // The app's top-level windows ("frame" and "dialog" nodes under its application node).
  std::vector<Node> windows() const {
    std::vector<Node> out;
    Node desk(atspi_get_desktop(0));
    if (!desk) return out;
    for (auto& app : desk.children())
      if (app.name() == app_)
        for (auto& w : app.children()) out.push_back(w);
    return out;
  }
  std::optional<Node> window(const std::string& name) const {
    for (auto& w : windows())
      if (w.name() == name) return w;
    return std::nullopt;
  }
  // The first node under `root` (every window of the app when none) that `want` accepts; a
  // walk that does not go below nodes `stop` accepts.
  std::optional<Node> find(const std::function<bool(const Node&)>& want, const std::optional<Node>& root = {},
                           const std::function<bool(const Node&)>& stop = {}) const {
    std::vector<Node> todo = root ? std::vector<Node>{*root} : windows();
    for (std::size_t seen = 0; !todo.empty() && seen < 20000; ++seen) {
      Node n = todo.back();
      todo.pop_back();
      if (want(n)) return n;
      if (stop && stop(n)) continue;
      auto kids = n.children();
      todo.insert(todo.end(), std::make_move_iterator(kids.rbegin()), std::make_move_iterator(kids.rend()));
    }
    return std::nullopt;
  }
  // The main window's page with this title ("Models · Brook Fen"), or another window's.
  std::optional<Node> document(const std::string& title) const {
    const auto web = [](const Node& n) { return n.role() == "document web"; };
    return find([&](const Node& n) { return web(n) && n.name() == title; }, std::nullopt, web);
  }
  // Every node of `role` under `root`, asked of the app in one call where it answers it.
  std::vector<Node> all(const Node& root, AtspiRole role) const {
    std::vector<Node> out;
    if (AtspiCollection* c = atspi_accessible_get_collection_iface(root.get())) {
      GArray* roles = g_array_new(FALSE, FALSE, sizeof(gint));
      gint r = gint(role);
      g_array_append_val(roles, r);
      AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  roles, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
      GError* e = nullptr;
      GArray* found = atspi_collection_get_matches(c, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &e);
      if (found) {
        for (guint i = 0; i < found->len; ++i) out.emplace_back(g_array_index(found, AtspiAccessible*, i));
        g_array_free(found, TRUE);
      }
      g_array_free(roles, TRUE);
      g_object_unref(rule);
      g_object_unref(c);
      if (!e) return out;
      g_error_free(e);
      out.clear();
    }
    find([&](const Node& n) {
      if (atspi_accessible_get_role(n.get(), nullptr) == role) out.push_back(n);
      return false;
    }, root);
    return out;
  }
  std::optional<Node> find(const Node& root, AtspiRole role, const std::function<bool(const Node&)>& want) const {
    for (auto& n : all(root, role))
      if (want(n)) return n;
    return std::nullopt;
  }
  std::optional<Node> find(const Node& root, AtspiRole role, const std::string& name) const {
    return find(root, role, [&](const Node& n) { return n.name() == name; });
  }
  // Every text under `root`, one line per node that shows some.
  std::string text_under(const Node& root) const {
    std::string out;
    find([&](const Node& n) {
      if (auto t = n.text(); !t.empty()) out += t + "\n";
      return false;
    }, root);
    return out;
  }
  // The tree as "role: name" lines, for a failure's message.
  std::string dump() const {
    std::string out;
    std::function<void(const Node&, int)> walk = [&](const Node& n, int depth) {
      if (depth > 60) return;
      std::string shown = n.text();
      if (shown.size() > 120) shown = shown.substr(0, 120) + "…";
      out += std::string(std::size_t(depth) * 2, ' ') + "[" + n.role() + "] " + n.name() + (shown.empty() ? "" : " | " + shown) + "\n";
      for (auto& c : n.children()) walk(c, depth + 1);
    };
    for (auto& w : windows()) walk(w, 0);
    return out;
  }

 private:
  std::string app_;
  bool ok_ = false;
};

}  // namespace bf::test
