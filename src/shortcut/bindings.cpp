// Which bindings are registered, keeping that in step with the settings: start-up of each
// implementation, suspend and resume around shortcut recording, and change and reset of a
// binding with its refusal of keys that would type text.
#include <fmt/format.h>

#include "shortcut/inner.hpp"

namespace bf::shortcut {

namespace {

std::string lower_trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto plus = text.find('+');
    auto t = lower_trim(text.substr(0, plus));
    if (!t.empty()) out.push_back(std::move(t));
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return out;
}

std::string strip_side(std::string t) {
  if (t.ends_with("_left")) t.resize(t.size() - 5);
  if (t.ends_with("_right")) t.resize(t.size() - 6);
  return t;
}

// Whether two texts name one combination as the implementation hears it: the system-wide
// facility folds the two sides of a modifier together, the key listener tells them apart.
bool same_combination(std::string_view a, std::string_view b, KeyboardImplementation impl) {
  auto ha = keys::Hotkey::from_str(a);
  auto hb = keys::Hotkey::from_str(b);
  if (!ha || !hb) return false;
  if (impl == KeyboardImplementation::native_keys) return *ha == *hb;
  return chord_of(*ha) == chord_of(*hb);
}

// Another binding registered in this state that already holds the combination. The page
// suspends every binding while it records a new one, so the listener cannot see the clash
// itself then; without this the change would be stored and the other binding would lose its
// registration at the resume.
}  // namespace

std::optional<std::string> holder_of(std::string_view id, std::string_view text, const settings::AppSettings& settings,
                                     KeyboardImplementation impl) {
  for (const auto& [other, b] : settings.bindings) {
    if (other == id || !should_register_binding(other, settings) || trim_is_empty(b.current_binding)) continue;
    if (same_combination(text, b.current_binding, impl)) return other;
  }
  return std::nullopt;
}

bool should_register_binding(std::string_view id, const settings::AppSettings& s) {
  if (id == "transcribe_with_post_process") return s.post_process_enabled;
  if (id.starts_with("scribe_")) return s.scribe_enabled;
  if (id == "transcribe_submit" || id == "cancel") return false;
  if (id.size() <= 4) return true;
  if (id == "read_region") return false;
  if (id.starts_with("read_")) return s.read_enabled;
  return true;
}

KeyboardImplementation active_implementation(Shortcuts& s, const settings::AppSettings& settings) {
  if (s.inner().global_override.load(std::memory_order_acquire)) return KeyboardImplementation::global_shortcuts;
  return settings.keyboard_implementation;
}

Status register_binding(Shortcuts& s, const ShortcutBinding& b) {
  auto impl = active_implementation(s, s.inner().load());
  return impl == KeyboardImplementation::native_keys ? register_native_shortcut(s, b) : register_global_shortcut(s, b);
}

Status unregister_binding(Shortcuts& s, const ShortcutBinding& b) {
  auto impl = active_implementation(s, s.inner().load());
  return impl == KeyboardImplementation::native_keys ? unregister_native_shortcut(s, b) : unregister_global_shortcut(s, b);
}

void init_global_shortcuts(Shortcuts& s) {
  auto settings = s.inner().load();
  log::debug("brook_fen_lib::settings", "Loaded settings: version {}, {} bindings", settings.settings_schema_version,
             settings.bindings.size());
  for (const auto& d : settings::default_bindings()) {
    if (!should_register_binding(d.id, settings)) continue;
    auto it = settings.bindings.find(d.id);
    const auto& b = it != settings.bindings.end() ? it->second : d;
    if (trim_is_empty(b.current_binding)) continue;
    if (auto r = register_global_shortcut(s, b); !r)
      log::error(kTarget, "Failed to register shortcut {} during init: {}", b.id, r.error());
  }
}

std::expected<void, Error> init_native_shortcuts(Shortcuts& s) { return start_native_keys(s, true); }

void resume_all_shortcuts(Shortcuts& s) {
  auto settings = s.inner().load();
  for (const auto& [id, b] : settings.bindings) {
    if (!should_register_binding(id, settings) || trim_is_empty(b.current_binding)) continue;
    if (auto r = register_binding(s, b); !r)
      log::debug(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
  }
}

void suspend_all_shortcuts(Shortcuts& s) {
  for (const auto& [id, b] : get_bindings(s)) {
    if (id == "transcribe_submit" || id == "cancel") continue;
    if (auto r = unregister_binding(s, b); !r)
      log::debug(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
  }
}

settings::BindingMap get_bindings(Shortcuts& s) { return s.inner().load().bindings; }

bool passes_typing_key_rule(std::string_view text) {
  auto tokens = tokens_of(text);
  static const std::string_view mods[] = {"fn", "alt", "cmd", "win", "ctrl", "meta", "super", "option", "control", "command", "windows"};
  for (const auto& t : tokens)
    if (std::find(std::begin(mods), std::end(mods), strip_side(t)) != std::end(mods)) return true;
  static const std::string_view silent[] = {"pause", "insert", "numlock", "num_lock", "capslock", "caps_lock", "scrolllock",
                                            "scroll_lock", "printscreen", "print_screen", "volumeup", "volumedown",
                                            "volumemute", "mediaplaypause", "medianexttrack", "mediaprevtrack"};
  for (const auto& t : tokens) {
    if (strip_side(t) == "shift") continue;
    bool fkey = false;
    if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f' &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int n = std::stoi(t.substr(1));
      fkey = n >= 1 && n <= 24;
    }
    if (fkey || std::find(std::begin(silent), std::end(silent), t) != std::end(silent)) continue;
    return false;
  }
  return true;
}

Status validate_shortcut_for_implementation(std::string_view text, KeyboardImplementation impl) {
  if (impl == KeyboardImplementation::global_shortcuts) return validate_global_shortcut(text);
  if (trim_is_empty(text)) return std::unexpected(std::string("Shortcut cannot be empty"));
  if (auto h = keys::Hotkey::from_str(text); !h)
    return std::unexpected(fmt::format("Invalid shortcut for NativeKeys: {}", h.error().message()));
  return {};
}

static void restore_previous_binding(Shortcuts& s, const ShortcutBinding& b) {
  if (auto r = register_binding(s, b); !r)
    log::error(kTarget, "Failed to restore previous binding '{}' ({}): {}", b.id, log::value(b.current_binding), r.error());
}

std::expected<commands::types::BindingResponse, std::string> change_binding(Shortcuts& s, std::string_view id_view,
                                                                           std::string_view text_view) {
  using commands::types::BindingResponse;
  std::string id(id_view), text(text_view);
  auto& in = s.inner();
  if (trim_is_empty(text)) return std::unexpected(std::string("Binding cannot be empty"));
  if (id != "transcribe_submit" && id != "cancel" && !passes_typing_key_rule(text)) {
    log::warn(kTarget, "change_binding: refused the bare typing key '{}' for {}", log::value(text), id);
    return std::unexpected(fmt::format("typing-key: '{}' alone types text", text));
  }
  auto settings = in.load();
  ShortcutBinding current;
  if (auto it = settings.bindings.find(id); it != settings.bindings.end()) {
    current = it->second;
  } else {
    auto defaults = settings::get_default_settings().bindings;
    auto d = defaults.find(id);
    if (d == defaults.end()) {
      auto msg = fmt::format("Binding with id '{}' not found in defaults", id);
      log::warn(kTarget, "change_binding error: {}", log::value(msg));
      return BindingResponse{false, std::nullopt, msg};
    }
    log::warn(kTarget, "Binding '{}' not found in settings, creating from defaults", id);
    current = d->second;
  }
  auto impl = active_implementation(s, settings);
  ShortcutBinding updated = current;
  updated.current_binding = text;
  if (should_register_binding(id, settings)) {
    if (auto holder = holder_of(id, text, settings, impl)) {
      auto msg = fmt::format("Failed to register shortcut: Shortcut '{}' is already in use", text);
      log::warn(kTarget, "change_binding error: {} (held by {})", log::value(msg), *holder);
      return BindingResponse{false, std::nullopt, msg};
    }
    if (!trim_is_empty(current.current_binding))
      if (auto r = unregister_binding(s, current); !r)
        log::error(kTarget, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", r.error()));
    if (auto v = validate_shortcut_for_implementation(text, impl); !v) {
      log::warn(kTarget, "change_binding validation error: {}", v.error());
      if (!trim_is_empty(current.current_binding)) restore_previous_binding(s, current);
      return std::unexpected(v.error());
    }
    if (auto r = register_binding(s, updated); !r) {
      auto msg = fmt::format("Failed to register shortcut: {}", r.error());
      log::error(kTarget, "change_binding error: {}", log::value(msg));
      if (!trim_is_empty(current.current_binding)) restore_previous_binding(s, current);
      return BindingResponse{false, std::nullopt, msg};
    }
  } else {
    if (auto v = validate_shortcut_for_implementation(text, impl); !v) {
      log::warn(kTarget, "change_binding validation error: {}", v.error());
      return std::unexpected(v.error());
    }
  }
  auto stored = in.deps.store->update_settings([&](settings::AppSettings& st) { st.bindings[id] = updated; });
  if (!stored) {
    // Nothing was kept: put the registrations back as the settings still say.
    log::error(kTarget, "change_binding error: {}", stored.error().full());
    if (should_register_binding(id, settings)) {
      (void)unregister_binding(s, updated);
      if (!trim_is_empty(current.current_binding)) restore_previous_binding(s, current);
    }
    return BindingResponse{false, std::nullopt, fmt::format("Failed to store the binding: {}", stored.error().full())};
  }
  in.reconcile();
  if (id == "transcribe_alt" && !trim_is_empty(text) && in.deps.packs)
    in.deps.packs->preload_packs_after_settings_change("setting");
  return BindingResponse{true, updated, std::nullopt};
}

std::expected<commands::types::BindingResponse, std::string> reset_binding(Shortcuts& s, std::string_view id) {
  // The default comes from the stored binding only: an id the settings lack is refused and
  // nothing is written, rather than created from the built-in table.
  auto bindings = get_bindings(s);
  auto it = bindings.find(std::string(id));
  if (it == bindings.end()) return std::unexpected(fmt::format("Binding with id '{}' is not stored", id));
  if (!trim_is_empty(it->second.default_binding)) return change_binding(s, id, it->second.default_binding);
  // "Not set" by default: a change refuses an empty text, so the reset lets the current
  // combination go and stores the binding unset.
  auto& in = s.inner();
  const ShortcutBinding current = it->second;
  ShortcutBinding updated = current;
  updated.current_binding.clear();
  const auto settings = in.load();
  if (!trim_is_empty(current.current_binding) && should_register_binding(current.id, settings))
    if (auto r = unregister_binding(s, current); !r)
      log::error(kTarget, "reset_binding error: {}", fmt::format("Failed to unregister shortcut: {}", r.error()));
  auto stored = in.deps.store->update_settings([&](settings::AppSettings& st) { st.bindings[current.id] = updated; });
  if (!stored) {
    log::error(kTarget, "reset_binding error: {}", stored.error().full());
    if (!trim_is_empty(current.current_binding) && should_register_binding(current.id, settings))
      restore_previous_binding(s, current);
    return commands::types::BindingResponse{false, std::nullopt,
                                            fmt::format("Failed to store the binding: {}", stored.error().full())};
  }
  in.reconcile();
  return commands::types::BindingResponse{true, updated, std::nullopt};
}

}  // namespace bf::shortcut
