// Three small probes of the desktop around a dictation: which application is frontmost (to
// tell afterwards whether the text landed where the dictation began), whether the focused
// element is a text field (typing only goes into one), and where the caret and the field are
// on screen (the overlay places itself under them). They read the desktop and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace bf::dictation {

inline constexpr std::string_view kTextFocusTarget = "brook_fen_lib::text_focus";

// An application: "bundle:{}" with its application id (WM_CLASS class or Wayland app id), or
// "pid:{}" without one. Two identities are the same application when their keys are equal.
struct AppIdentity {
  std::string key;
  std::string name;
  std::int32_t pid = 0;
  bool operator==(const AppIdentity&) const = default;
};

// The key alone when the name is empty, else "name [key]".
std::string app_identity_display(const AppIdentity& identity);

std::optional<AppIdentity> frontmost_app_identity(platform::desktop::Desktop& desktop);

enum class FocusAnswer : std::uint8_t { yes, no, unknown };
std::string_view focus_answer_name(FocusAnswer answer);

// The roles of this desktop's accessibility layer that take typed text: a text view, an
// entry (single-line field, search field) and an editable combo box.
bool is_text_role(std::string_view role);

namespace text_focus {
// The tri-state, logged at debug as "text focus: {}".
FocusAnswer focused_element_answer(platform::desktop::Desktop& desktop);
// True only for yes.
bool focused_element_is_text(platform::desktop::Desktop& desktop);
}  // namespace text_focus

// The caret (or selection) and the focused field on screen; both absent when the focused
// element is not a text field.
struct TextTarget {
  std::optional<platform::desktop::ScreenRect> caret;
  std::optional<platform::desktop::ScreenRect> field;
  bool operator==(const TextTarget&) const = default;
};
// Computes one TextTarget; may block on a slow application (run it on its own thread).
TextTarget caret_bounds_worker(platform::desktop::Desktop& desktop);

}  // namespace bf::dictation
