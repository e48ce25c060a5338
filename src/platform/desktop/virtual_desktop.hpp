// The in-process desktop: a set of applications set up by the test, one of them frontmost,
// each with a focused element (role, text, selection and rectangles) and a field that
// records what is typed or pasted into it; a pasteboard with a change count; and a journal
// of every synthetic key event, typed text, paste and clipboard read, in order.
//
// A frontmost application pastes when it sees Control+V, Control+Shift+V or Shift+Insert:
// it reads the clipboard `reads_per_paste` times (a served text reports each read) and
// appends what it read once. Control+Insert copies its selection (byte offsets into its
// field) to the clipboard. Return is recorded as a submit.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "platform/desktop/desktop.hpp"

namespace bf::platform::desktop {

class VirtualDesktop final : public Desktop {
 public:
  struct App {
    FrontmostApp identity;
    // The focused element; none: the accessibility layer cannot reach it.
    bool accessible = true;
    std::optional<std::string> role = std::string("text");
    std::optional<TextRange> selection;
    std::map<std::pair<std::int64_t, std::int64_t>, ScreenRect> range_bounds;
    std::optional<ScreenRect> frame;
    // Reads of the clipboard per paste chord; 0: the application ignores pastes.
    int reads_per_paste = 1;
    // Also asks for the transient markers before each read, as clipboard-aware apps do.
    bool reads_markers = false;
    // What landed in its field, and the submits it saw.
    std::string field;
    int submits = 0;
  };

  struct Entry {
    enum class Kind : std::uint8_t {
      key_down,      // detail: the key's name
      key_up,
      typed,         // detail: the text entered
      pasted,        // detail: the text the frontmost application pasted
      clipboard_read,  // detail: "text" or "marker"
      submit,        // Return reached the frontmost application
    };
    Kind kind;
    std::string detail;
    bool operator==(const Entry&) const = default;
  };

  VirtualDesktop() = default;

  std::string_view kind() const override { return "virtual"; }
  Result<std::unique_ptr<SyntheticKeyboard>> create_keyboard() override;
  Result<std::optional<std::string>> read_clipboard_text() override;
  Result<std::optional<ClipboardImage>> read_clipboard_image() override;
  Result<void> write_clipboard_text(std::string_view text) override;
  Result<void> write_clipboard_image(const ClipboardImage& image) override;
  Result<void> clear_clipboard() override;
  std::int64_t clipboard_change_count() override;
  Result<std::optional<std::string>> read_primary_text() override;
  Result<std::int64_t> serve_clipboard_text(ServedText served) override;
  std::optional<FrontmostApp> frontmost_app() override;
  bool activate_app(std::int32_t pid) override;
  std::unique_ptr<FocusedElement> focused_element() override;

  // --- set up and read back by tests ---
  // Adds an application; answers its index.
  std::size_t add_app(App app);
  // The frontmost application, or none.
  void set_frontmost(std::optional<std::size_t> index);
  App app(std::size_t index) const;
  void update_app(std::size_t index, const std::function<void(App&)>& change);
  std::vector<Entry> journal() const;
  void clear_journal();
  // The clipboard as a client would see it now.
  enum class ClipKind : std::uint8_t { empty, text, image, served };
  ClipKind clipboard_kind() const;
  std::optional<std::string> clipboard_text() const;  // the text of a text or served entry
  // Another application copies a text (the change count moves; a served text loses it).
  void user_copies(std::string text);
  // Another application holds (or, with none, releases) the primary selection.
  void set_primary(std::optional<std::string> text);
  // Failures: the synthesiser cannot be made; a key event fails; clipboard writes fail.
  void fail_keyboard_creation(std::optional<std::string> message);
  void fail_key(Key key, bool on_press, std::optional<std::string> message);
  void fail_clipboard_writes(std::optional<std::string> message);
  // A served text is refused silently: the clipboard and its change count stay as they are.
  void ignore_served_text(bool ignore);

 private:
  class Keyboard;
  friend class Keyboard;
  Result<void> key_event(Key key, bool down);
  Result<void> type_text(std::string_view text);
  void paste_into_frontmost();  // called with mu_ held
  void copy_from_frontmost();   // mu_ held
  void take_clipboard(std::variant<std::monostate, std::string, ClipboardImage, ServedText> next);  // mu_ held

  mutable std::mutex mu_;
  std::vector<App> apps_;
  std::optional<std::size_t> frontmost_;
  std::vector<Entry> journal_;
  std::set<Key> held_;
  std::variant<std::monostate, std::string, ClipboardImage, ServedText> clip_;
  std::int64_t change_count_ = 0;
  std::optional<std::string> keyboard_failure_;
  std::map<std::pair<Key, bool>, std::string> key_failures_;
  std::optional<std::string> write_failure_;
  bool ignore_served_ = false;
  std::optional<std::string> primary_;
};

}  // namespace bf::platform::desktop
