#include "platform/desktop/atspi_focus.hpp"

#include <atspi/atspi.h>

#include <mutex>

#include "base/log.hpp"

namespace bf::platform::desktop {

namespace {

constexpr int kCallTimeoutMs = 250;
constexpr int kMaxVisited = 1500;

// libatspi keeps process-wide state; one search at a time.
std::mutex& atspi_mu() {
  static std::mutex mu;
  return mu;
}

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

bool has_state(AtspiAccessible* a, AtspiStateType s) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), s);
}

AtspiAccessible* find_focused(AtspiAccessible* node, int& visited, int depth) {
  if (!node || visited++ > kMaxVisited || depth > 64) return nullptr;
  if (has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  GError* err = nullptr;
  int n = atspi_accessible_get_child_count(node, &err);
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  for (int i = 0; i < n && i < 4096; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    // Only showing parts of the tree can hold the focus.
    if (!has_state(child.get(), ATSPI_STATE_SHOWING) && !has_state(child.get(), ATSPI_STATE_FOCUSED)) continue;
    if (auto* f = find_focused(child.get(), visited, depth + 1)) return f;
  }
  return nullptr;
}

std::optional<ScreenRect> rect(AtspiRect* r) {
  if (!r) return std::nullopt;
  ScreenRect out{double(r->x), double(r->y), double(r->width), double(r->height)};
  g_free(r);
  return out;
}

class AtspiElement final : public FocusedElement {
 public:
  explicit AtspiElement(AtspiAccessible* a) : a_(a) {}
  std::optional<std::string> role() override {
    std::lock_guard g(atspi_mu());
    GError* err = nullptr;
    gchar* name = atspi_accessible_get_role_name(a_.get(), &err);
    if (err) g_error_free(err);
    if (!name) return std::nullopt;
    std::string out(name);
    g_free(name);
    // A read-only text (a label made selectable) takes no typing.
    if ((out == "text" || out == "entry") && !has_state(a_.get(), ATSPI_STATE_EDITABLE)) return "label";
    return out;
  }
  std::optional<TextRange> selected_range() override {
    std::lock_guard g(atspi_mu());
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    GError* err = nullptr;
    int n = atspi_text_get_n_selections(text.get(), &err);
    if (err) {
      g_error_free(err);
      err = nullptr;
      n = 0;
    }
    if (n > 0) {
      AtspiRange* r = atspi_text_get_selection(text.get(), 0, &err);
      if (err) g_error_free(err);
      if (r) {
        TextRange out{r->start_offset, r->end_offset - r->start_offset};
        g_free(r);
        return out;
      }
    }
    err = nullptr;
    int caret = atspi_text_get_caret_offset(text.get(), &err);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    return TextRange{caret, 0};
  }
  std::optional<ScreenRect> bounds_for_range(TextRange range) override {
    std::lock_guard g(atspi_mu());
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* r = nullptr;
    if (range.length == 0) {
      r = atspi_text_get_character_extents(text.get(), static_cast<gint>(range.location), ATSPI_COORD_TYPE_SCREEN, &err);
      if (r) r->width = 0;  // a caret, not the character after it
    } else {
      r = atspi_text_get_range_extents(text.get(), static_cast<gint>(range.location),
                                       static_cast<gint>(range.location + range.length), ATSPI_COORD_TYPE_SCREEN, &err);
    }
    if (err) {
      g_error_free(err);
      if (r) g_free(r);
      return std::nullopt;
    }
    return rect(r);
  }
  std::optional<ScreenRect> frame() override {
    std::lock_guard g(atspi_mu());
    Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(a_.get()));
    if (!comp) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err);
    if (err) {
      g_error_free(err);
      if (r) g_free(r);
      return std::nullopt;
    }
    return rect(r);
  }

 private:
  Ref<AtspiAccessible> a_;
};

class AtspiFocus final : public FocusSource {
 public:
  std::unique_ptr<FocusedElement> focused_element(std::optional<std::int32_t> pid) override {
    std::lock_guard g(atspi_mu());
    if (!ready()) return nullptr;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    int visited = 0;
    int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < apps && i < 512; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (!app) continue;
      if (pid && static_cast<std::int32_t>(atspi_accessible_get_process_id(app.get(), nullptr)) != *pid) continue;
      int windows = atspi_accessible_get_child_count(app.get(), nullptr);
      for (int w = 0; w < windows && w < 256; ++w) {
        Ref<AtspiAccessible> win(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
        if (!win || !has_state(win.get(), ATSPI_STATE_ACTIVE)) continue;
        if (auto* f = find_focused(win.get(), visited, 0)) return std::make_unique<AtspiElement>(f);
      }
    }
    return nullptr;
  }

 private:
  bool ready() {
    if (tried_) return ok_;
    tried_ = true;
    int rc = atspi_init();
    ok_ = rc == 0 || rc == 1;  // 1: already initialised
    if (ok_) atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    else log::info(kLogTarget, "the accessibility bus cannot be reached; the focused field is unknown");
    return ok_;
  }
  bool tried_ = false;
  bool ok_ = false;
};

}  // namespace

std::shared_ptr<FocusSource> make_atspi_focus_source() { return std::make_shared<AtspiFocus>(); }

}  // namespace bf::platform::desktop
