#include "platform/desktop/virtual_desktop.hpp"

#include <fmt/format.h>

namespace bf::platform::desktop {

namespace {

class VirtualElement final : public FocusedElement {
 public:
  explicit VirtualElement(VirtualDesktop::App app) : app_(std::move(app)) {}
  std::optional<std::string> role() override { return app_.role; }
  std::optional<TextRange> selected_range() override { return app_.selection; }
  std::optional<ScreenRect> bounds_for_range(TextRange r) override {
    auto it = app_.range_bounds.find({r.location, r.length});
    if (it == app_.range_bounds.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ScreenRect> frame() override { return app_.frame; }

 private:
  VirtualDesktop::App app_;
};

}  // namespace

class VirtualDesktop::Keyboard final : public SyntheticKeyboard {
 public:
  explicit Keyboard(VirtualDesktop* d) : d_(d) {}
  Result<void> press(Key key) override { return d_->key_event(key, true); }
  Result<void> release(Key key) override { return d_->key_event(key, false); }
  Result<void> enter_text(std::string_view text) override { return d_->type_text(text); }

 private:
  VirtualDesktop* d_;
};

Result<std::unique_ptr<SyntheticKeyboard>> VirtualDesktop::create_keyboard() {
  std::lock_guard g(mu_);
  if (keyboard_failure_) return fail(*keyboard_failure_);
  return std::unique_ptr<SyntheticKeyboard>(new Keyboard(this));
}

Result<void> VirtualDesktop::key_event(Key key, bool down) {
  std::lock_guard g(mu_);
  if (auto it = key_failures_.find({key, down}); it != key_failures_.end()) return fail(it->second);
  journal_.push_back({down ? Entry::Kind::key_down : Entry::Kind::key_up, std::string(key_name(key))});
  if (!down) {
    held_.erase(key);
    return {};
  }
  held_.insert(key);
  bool ctrl = held_.contains(Key::control), shift = held_.contains(Key::shift);
  bool others = held_.contains(Key::alt) || held_.contains(Key::meta);
  if ((key == Key::v && ctrl && !others) || (key == Key::insert && shift && !ctrl && !others)) {
    paste_into_frontmost();
  } else if (key == Key::insert && ctrl && !shift && !others) {
    copy_from_frontmost();
  } else if (key == Key::return_ && frontmost_) {
    apps_[*frontmost_].submits++;
    journal_.push_back({Entry::Kind::submit, {}});
  }
  return {};
}

Result<void> VirtualDesktop::type_text(std::string_view text) {
  std::lock_guard g(mu_);
  if (text.empty()) return fail("the text to type is empty");
  journal_.push_back({Entry::Kind::typed, std::string(text)});
  if (frontmost_) apps_[*frontmost_].field += text;
  return {};
}

void VirtualDesktop::copy_from_frontmost() {
  if (!frontmost_) return;
  const App& app = apps_[*frontmost_];
  if (!app.selection || app.selection->length <= 0 || app.selection->location < 0) return;
  const auto at = static_cast<std::size_t>(app.selection->location);
  if (at >= app.field.size()) return;
  take_clipboard(app.field.substr(at, static_cast<std::size_t>(app.selection->length)));
}

void VirtualDesktop::paste_into_frontmost() {
  if (!frontmost_) return;
  App& app = apps_[*frontmost_];
  if (app.reads_per_paste <= 0) return;
  std::optional<std::string> got;
  for (int i = 0; i < app.reads_per_paste; ++i) {
    if (auto* s = std::get_if<ServedText>(&clip_)) {
      if (app.reads_markers) {
        journal_.push_back({Entry::Kind::clipboard_read, "marker"});
        if (s->on_read) s->on_read(false);
      }
      journal_.push_back({Entry::Kind::clipboard_read, "text"});
      if (s->on_read) s->on_read(true);
      got = s->text;
    } else if (auto* t = std::get_if<std::string>(&clip_)) {
      journal_.push_back({Entry::Kind::clipboard_read, "text"});
      got = *t;
    }
  }
  if (got) {
    app.field += *got;
    journal_.push_back({Entry::Kind::pasted, *got});
  }
}

void VirtualDesktop::take_clipboard(std::variant<std::monostate, std::string, ClipboardImage, ServedText> next) {
  clip_ = std::move(next);
  ++change_count_;
}

Result<std::optional<std::string>> VirtualDesktop::read_primary_text() {
  std::lock_guard g(mu_);
  return primary_;
}

void VirtualDesktop::set_primary(std::optional<std::string> text) {
  std::lock_guard g(mu_);
  primary_ = std::move(text);
}

Result<std::optional<std::string>> VirtualDesktop::read_clipboard_text() {
  std::lock_guard g(mu_);
  if (auto* t = std::get_if<std::string>(&clip_)) return *t;
  if (auto* s = std::get_if<ServedText>(&clip_)) {
    // This process reading its own served text is not a read by the target.
    return s->text;
  }
  return std::optional<std::string>{};
}

Result<std::optional<ClipboardImage>> VirtualDesktop::read_clipboard_image() {
  std::lock_guard g(mu_);
  if (auto* i = std::get_if<ClipboardImage>(&clip_)) return *i;
  return std::optional<ClipboardImage>{};
}

Result<void> VirtualDesktop::write_clipboard_text(std::string_view text) {
  std::lock_guard g(mu_);
  if (write_failure_) return fail(*write_failure_);
  take_clipboard(std::string(text));
  return {};
}

Result<void> VirtualDesktop::write_clipboard_image(const ClipboardImage& image) {
  std::lock_guard g(mu_);
  if (write_failure_) return fail(*write_failure_);
  take_clipboard(image);
  return {};
}

Result<void> VirtualDesktop::clear_clipboard() {
  std::lock_guard g(mu_);
  if (write_failure_) return fail(*write_failure_);
  take_clipboard(std::monostate{});
  return {};
}

std::int64_t VirtualDesktop::clipboard_change_count() {
  std::lock_guard g(mu_);
  return change_count_;
}

Result<std::int64_t> VirtualDesktop::serve_clipboard_text(ServedText served) {
  std::lock_guard g(mu_);
  if (write_failure_) return fail(*write_failure_);
  if (ignore_served_) return change_count_;
  take_clipboard(std::move(served));
  return change_count_;
}

std::optional<FrontmostApp> VirtualDesktop::frontmost_app() {
  std::lock_guard g(mu_);
  if (!frontmost_) return std::nullopt;
  return apps_[*frontmost_].identity;
}

std::unique_ptr<FocusedElement> VirtualDesktop::focused_element() {
  std::lock_guard g(mu_);
  if (!frontmost_ || !apps_[*frontmost_].accessible) return nullptr;
  return std::make_unique<VirtualElement>(apps_[*frontmost_]);
}

std::size_t VirtualDesktop::add_app(App app) {
  std::lock_guard g(mu_);
  apps_.push_back(std::move(app));
  return apps_.size() - 1;
}

bool VirtualDesktop::activate_app(std::int32_t pid) {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < apps_.size(); ++i)
    if (apps_[i].identity.pid == pid) {
      frontmost_ = i;
      return true;
    }
  return false;
}

void VirtualDesktop::set_frontmost(std::optional<std::size_t> index) {
  std::lock_guard g(mu_);
  frontmost_ = index;
}

VirtualDesktop::App VirtualDesktop::app(std::size_t index) const {
  std::lock_guard g(mu_);
  return apps_.at(index);
}

void VirtualDesktop::update_app(std::size_t index, const std::function<void(App&)>& change) {
  std::lock_guard g(mu_);
  change(apps_.at(index));
}

std::vector<VirtualDesktop::Entry> VirtualDesktop::journal() const {
  std::lock_guard g(mu_);
  return journal_;
}

void VirtualDesktop::clear_journal() {
  std::lock_guard g(mu_);
  journal_.clear();
}

VirtualDesktop::ClipKind VirtualDesktop::clipboard_kind() const {
  std::lock_guard g(mu_);
  return static_cast<ClipKind>(clip_.index());
}

std::optional<std::string> VirtualDesktop::clipboard_text() const {
  std::lock_guard g(mu_);
  if (auto* t = std::get_if<std::string>(&clip_)) return *t;
  if (auto* s = std::get_if<ServedText>(&clip_)) return s->text;
  return std::nullopt;
}

void VirtualDesktop::user_copies(std::string text) {
  std::function<void()> lost;
  {
    std::lock_guard g(mu_);
    if (auto* s = std::get_if<ServedText>(&clip_)) lost = s->on_ownership_lost;
    take_clipboard(std::move(text));
  }
  if (lost) lost();
}

void VirtualDesktop::fail_keyboard_creation(std::optional<std::string> message) {
  std::lock_guard g(mu_);
  keyboard_failure_ = std::move(message);
}

void VirtualDesktop::fail_key(Key key, bool on_press, std::optional<std::string> message) {
  std::lock_guard g(mu_);
  if (message) key_failures_[{key, on_press}] = *message;
  else key_failures_.erase({key, on_press});
}

void VirtualDesktop::fail_clipboard_writes(std::optional<std::string> message) {
  std::lock_guard g(mu_);
  write_failure_ = std::move(message);
}

void VirtualDesktop::ignore_served_text(bool ignore) {
  std::lock_guard g(mu_);
  ignore_served_ = ignore;
}

}  // namespace bf::platform::desktop
