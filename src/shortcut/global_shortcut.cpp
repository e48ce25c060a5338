// The global-shortcut implementation: the program's own checks of what the system-wide
// facility cannot express, the refusal of a shortcut already in use, and the handler that
// hands the facility's presses and releases on. The facility's desktop backend answers on a
// thread of its own, never the UI thread, so a registration cannot wait for itself.
#include <fmt/format.h>

#include "shortcut/inner.hpp"

namespace bf::shortcut {

namespace in = platform::input;
using keys::Hotkey;
using keys::Modifiers;

namespace {

std::string trim_copy(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::pair<std::uint32_t, std::uint16_t> key_of(const in::Chord& c) { return {c.mods, c.code}; }

}  // namespace

in::Chord chord_of(const Hotkey& h) {
  in::Chord c;
  c.code = h.key ? keys::key_to_keycode(*h.key).value_or(0) : 0;
  if (h.modifiers.bits & Modifiers::CTRL) c.mods |= in::Chord::CTRL;
  if (h.modifiers.bits & Modifiers::OPT) c.mods |= in::Chord::ALT;
  if (h.modifiers.bits & Modifiers::SHIFT) c.mods |= in::Chord::SHIFT;
  if (h.modifiers.bits & Modifiers::CMD) c.mods |= in::Chord::SUPER;
  return c;
}

// ---- The facility ----

GlobalFacility::GlobalFacility(std::shared_ptr<in::ShortcutBackend> backend, std::string missing)
    : backend_(std::move(backend)), missing_(std::move(missing)) {
  if (backend_) {
    backend_->set_handler([this](const in::Chord& c, bool pressed, Clock::time_point t) { on_backend(c, pressed, t); });
    backend_->set_lost_handler([this](const std::vector<in::Chord>& lost, const std::string& reason) { on_lost(lost, reason); });
  }
}

GlobalFacility::~GlobalFacility() {
  if (backend_) {
    backend_->set_handler(nullptr);
    backend_->set_lost_handler(nullptr);
  }
}

void GlobalFacility::set_lost_handler(LostHandler handler) {
  std::lock_guard g(mu_);
  lost_handler_ = std::move(handler);
}

std::expected<Hotkey, std::string> GlobalFacility::parse(std::string_view text) {
  auto h = Hotkey::from_str(text);
  if (!h) return std::unexpected(h.error().message());
  if (!h->key) return std::unexpected(std::string("a shortcut needs a main key"));
  if (keys::is_mouse_key(*h->key)) return std::unexpected(std::string("mouse buttons cannot be system-wide shortcuts"));
  if (h->modifiers.has(Modifiers::FN)) return std::unexpected(std::string("the fn key cannot be part of a system-wide shortcut"));
  for (auto both : {Modifiers::CTRL, Modifiers::OPT, Modifiers::SHIFT, Modifiers::CMD}) {
    auto b = h->modifiers.bits & both;
    if (b && b != both) return std::unexpected(std::string("a system-wide shortcut cannot name one side of a modifier"));
  }
  if (!keys::key_to_keycode(*h->key))
    return std::unexpected(fmt::format("the key {} cannot be grabbed on this desktop", keys::display_name(*h->key)));
  return *h;
}

bool GlobalFacility::is_registered(const Hotkey& h) const {
  std::lock_guard g(mu_);
  return table_.contains(key_of(chord_of(h)));
}

Status GlobalFacility::register_shortcut(const Hotkey& h, Handler handler) {
  if (!backend_) return std::unexpected(missing_);
  std::lock_guard op(op_mu_);
  auto chord = chord_of(h);
  if (auto r = backend_->grab(chord, text_of(h)); !r) return std::unexpected(r.error().full());
  std::lock_guard g(mu_);
  table_[key_of(chord)] = {h, Entry{std::move(handler), false}};
  return {};
}

Status GlobalFacility::unregister_shortcut(const Hotkey& h) {
  if (!backend_) return std::unexpected(missing_);
  std::lock_guard op(op_mu_);
  auto chord = chord_of(h);
  if (!is_registered(h)) return std::unexpected(std::string("the shortcut is not registered"));
  if (auto r = backend_->ungrab(chord); !r) return std::unexpected(r.error().full());
  std::optional<std::pair<Hotkey, Entry>> gone;
  {
    std::lock_guard g(mu_);
    if (auto it = table_.find(key_of(chord)); it != table_.end()) {
      gone = std::move(it->second);
      table_.erase(it);
    }
  }
  // Held while it goes: hand on its release, or push-to-talk would never end.
  if (gone && gone->second.pressed && gone->second.handler)
    gone->second.handler(gone->first, false, Clock::system()->now());
  return {};
}

void GlobalFacility::on_backend(const in::Chord& c, bool pressed, Clock::time_point time) {
  Handler h;
  Hotkey fired;
  {
    std::lock_guard g(mu_);
    auto it = table_.find(key_of(c));
    if (it == table_.end()) return;
    if (it->second.second.pressed == pressed) return;  // a repeat, or a release already given
    it->second.second.pressed = pressed;
    h = it->second.second.handler;
    fired = it->second.first;
  }
  if (h) h(fired, pressed, time);
}

void GlobalFacility::on_lost(const std::vector<in::Chord>& lost, const std::string& reason) {
  std::vector<std::pair<Hotkey, Entry>> gone;
  LostHandler told;
  {
    std::lock_guard g(mu_);
    for (const auto& c : lost)
      if (auto it = table_.find(key_of(c)); it != table_.end()) {
        gone.push_back(std::move(it->second));
        table_.erase(it);
      }
    told = lost_handler_;
  }
  if (gone.empty()) return;
  // Held while it goes: hand on its release, or push-to-talk would never end.
  for (auto& [h, e] : gone)
    if (e.pressed && e.handler) e.handler(h, false, Clock::system()->now());
  std::vector<Hotkey> keys;
  for (const auto& [h, e] : gone) keys.push_back(h);
  if (told) told(keys, reason);
}

// ---- The implementation ----

Status validate_global_shortcut(std::string_view text) {
  if (trim_copy(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  std::vector<std::string> tokens;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    tokens.push_back(lower(trim_copy(rest.substr(0, plus))));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  for (const auto& t : tokens)
    if (t == "fn" || t == "function")
      return std::unexpected(std::string("The fn key is not supported by the system-wide shortcut facility; use the native keys implementation for fn shortcuts"));
  for (const auto& t : tokens)
    if ((t.size() >= 5 && t.ends_with("_left")) || (t.size() >= 6 && t.ends_with("_right")))
      return std::unexpected(fmt::format(
          "'{}' is a side-specific modifier, which the system-wide shortcut facility does not support; use the native keys implementation for it",
          t));
  static const std::string_view mods[] = {"alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  bool all_mods = true;
  for (const auto& t : tokens)
    if (std::find(std::begin(mods), std::end(mods), t) == std::end(mods)) all_mods = false;
  if (all_mods)
    return std::unexpected(std::string(
        "A shortcut for the system-wide shortcut facility must include a main key (letter, number, F-key, etc.) in addition to modifiers"));
  return {};
}

Status register_global_shortcut(Shortcuts& s, ShortcutBinding binding) {
  auto& in = s.inner();
  const auto& text = binding.current_binding;
  if (auto v = validate_global_shortcut(text); !v) {
    log::warn(kGlobalTarget, "Shortcut validation failed for '{}': {}", log::value(text), v.error());
    return v;
  }
  auto parsed = GlobalFacility::parse(text);
  if (!parsed) {
    auto msg = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
    log::error(kGlobalTarget, "Shortcut parse error: {}", log::value(msg));
    return std::unexpected(msg);
  }
  if (in.facility.is_registered(*parsed)) {
    auto msg = fmt::format("Shortcut '{}' is already in use", text);
    log::warn(kGlobalTarget, "Duplicate shortcut: {}", log::value(msg));
    return std::unexpected(msg);
  }
  auto* inner = &in;
  std::string id = binding.id;
  auto r = in.facility.register_shortcut(*parsed, [inner, id](const Hotkey& fired, bool pressed, Clock::time_point t) {
    // on_global_shortcut_event
    auto shown = GlobalFacility::text_of(fired);
    log::debug(kGlobalTarget, "Shortcut event: binding={}, shortcut={}, state={}", id, shown, pressed ? "Pressed" : "Released");
    inner->deliver({id, shown, pressed, t});
  });
  if (!r) {
    auto msg = fmt::format("Couldn't register shortcut '{}': {}", text, r.error());
    log::error(kGlobalTarget, "Shortcut registration error: {}", log::value(msg));
    return std::unexpected(msg);
  }
  return {};
}

Status unregister_global_shortcut(Shortcuts& s, ShortcutBinding binding) {
  auto& in = s.inner();
  const auto& text = binding.current_binding;
  auto parsed = GlobalFacility::parse(text);
  if (!parsed) {
    auto msg = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
    log::error(kGlobalTarget, "{}", log::value(msg));
    return std::unexpected(msg);
  }
  if (auto r = in.facility.unregister_shortcut(*parsed); !r) {
    auto msg = fmt::format("Failed to unregister shortcut '{}': {}", text, r.error());
    log::error(kGlobalTarget, "{}", log::value(msg));
    return std::unexpected(msg);
  }
  return {};
}

}  // namespace bf::shortcut
