#include "dictation/delivery/text_focus.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log.hpp"

namespace bf::dictation {

namespace pd = platform::desktop;

std::string app_identity_display(const AppIdentity& identity) {
  if (identity.name.empty()) return identity.key;
  return fmt::format("{} [{}]", identity.name, identity.key);
}

std::optional<AppIdentity> frontmost_app_identity(pd::Desktop& desktop) {
  auto app = desktop.frontmost_app();
  if (!app) return std::nullopt;
  AppIdentity id;
  id.pid = app->pid;
  id.key = app->app_id && !app->app_id->empty() ? "bundle:" + *app->app_id : fmt::format("pid:{}", app->pid);
  id.name = app->name;
  return id;
}

std::string_view focus_answer_name(FocusAnswer a) {
  switch (a) {
    case FocusAnswer::yes: return "yes";
    case FocusAnswer::no: return "no";
    case FocusAnswer::unknown: return "unknown";
  }
  return "unknown";
}

bool is_text_role(std::string_view role) {
  static constexpr std::array<std::string_view, 3> roles = {"text", "entry", "combo box"};
  for (auto r : roles)
    if (role == r) return true;
  return false;
}

namespace {

// The role as the probes read it: none when the element or its role cannot be read, or the
// role is not a short text (the layer's role names are short; anything else is noise).
std::optional<std::string> read_role(pd::FocusedElement* element) {
  if (!element) return std::nullopt;
  auto role = element->role();
  if (!role || role->empty() || role->size() > 127) return std::nullopt;
  return role;
}

}  // namespace

namespace text_focus {

FocusAnswer focused_element_answer(pd::Desktop& desktop) {
  auto element = desktop.focused_element();
  auto role = read_role(element.get());
  FocusAnswer a = !role ? FocusAnswer::unknown : is_text_role(*role) ? FocusAnswer::yes : FocusAnswer::no;
  log::debug(kTextFocusTarget, "text focus: {}", focus_answer_name(a));
  return a;
}

bool focused_element_is_text(pd::Desktop& desktop) { return focused_element_answer(desktop) == FocusAnswer::yes; }

}  // namespace text_focus

TextTarget caret_bounds_worker(pd::Desktop& desktop) {
  TextTarget out;
  auto element = desktop.focused_element();
  auto role = read_role(element.get());
  if (!role || !is_text_role(*role)) return out;

  if (auto sel = element->selected_range(); sel && sel->location >= 0 && sel->length >= 0) {
    std::vector<pd::TextRange> candidates;
    if (sel->length > 0) {
      candidates.push_back(*sel);
    } else {
      candidates.push_back({sel->location, 0});
      candidates.push_back({sel->location, 1});
      if (sel->location >= 1) candidates.push_back({sel->location - 1, 1});
    }
    for (const auto& c : candidates) {
      auto r = element->bounds_for_range(c);
      if (r && r->height > 0) {
        out.caret = r;
        break;
      }
    }
  }
  out.field = element->frame();
  return out;
}

}  // namespace bf::dictation
