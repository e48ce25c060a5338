// The read-aloud settings: each command stores its one field under the settings lock, then
// applies it at once where it must (the player window, the read shortcuts, the voice, the
// pages). None needs the engine; an application step that cannot reach its target leaves the
// stored value as it is.
#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "read/flow/read_state.hpp"
#include "read/flow/voice_catalog.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::commands {

namespace {

using settings::AppSettings;

constexpr const char* kReadBindings[] = {"read_speak", "read_region", "read_toggle", "read_next", "read_prev",
                                         "read_stop"};

// The player window of read aloud; nothing happens before read aloud exists.
template <class F>
void with_player(const Call& c, F f) {
  if (auto st = c.parts().read_aloud) f(*st->ports.player);
}

// Stores one field, then applies it.
template <class T>
Arm read_setting(std::string key, T AppSettings::*field, std::function<void(Call&, const T&)> apply) {
  return [key = std::move(key), field, apply = std::move(apply)](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    T value = c.args().get<T>(key);
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.*field = value; }); !r) return r;
    if (apply) apply(c, value);
    return ok();
  };
}

void emit(const Call& c, std::string_view name, ojson payload) {
  if (auto app = c.parts().app) app->emit(name, payload);
}

}  // namespace

void add_read_setting_arms(Arms& arms) {
  (void)arms.add("change_read_player_position_setting",
                 read_setting<settings::ReadPlayerPosition>(
                     "position", &AppSettings::read_player_position,
                     [](Call& c, const settings::ReadPlayerPosition&) { with_player(c, [](read::PlayerWindow& p) { p.apply_position(); }); }));
  (void)arms.add("change_read_bar_mode_setting",
                 read_setting<settings::ReadBarMode>(
                     "mode", &AppSettings::read_bar_mode,
                     [](Call& c, const settings::ReadBarMode&) { with_player(c, [](read::PlayerWindow& p) { p.apply_visibility(); }); }));
  (void)arms.add("change_read_show_bar_setting",
                 read_setting<bool>("enabled", &AppSettings::read_show_bar, [](Call& c, const bool& v) {
                   with_player(c, [](read::PlayerWindow& p) { p.apply_visibility(); });
                   emit_settings_changed(c, "read_show_bar", v);
                 }));
  (void)arms.add("change_read_follow_caption_setting",
                 read_setting<bool>("enabled", &AppSettings::read_follow_caption,
                                    [](Call& c, const bool& v) { emit(c, "read-follow-caption", v); }));
  (void)arms.add("change_read_hide_from_capture_setting",
                 read_setting<bool>("enabled", &AppSettings::read_hide_from_capture, [](Call& c, const bool& v) {
                   with_player(c, [v](read::PlayerWindow& p) { p.exclude_from_capture(v); });
                 }));
  (void)arms.add("change_read_enabled_setting",
                 read_setting<bool>("enabled", &AppSettings::read_enabled, [](Call& c, const bool&) {
                   auto store = settings_store_of(c);
                   auto reg = c.parts().binding_registrar;
                   if (!store || !reg) return;
                   const auto s = (*store)->settings_from_store();
                   if (s.bindings.empty()) return;
                   for (const char* id : kReadBindings) {
                     auto it = s.bindings.find(id);
                     if (it == s.bindings.end()) continue;
                     std::string_view text = it->second.current_binding;
                     const auto first = text.find_first_not_of(" \t\r\n");
                     if (first == std::string_view::npos) continue;
                     const bool on = shortcut::should_register_binding(id, s);
                     if (auto r = on ? reg->register_binding(it->second) : reg->unregister_binding(it->second); !r)
                       log::debug("brook_fen_lib::read", "read: hotkey {} {}: {}", id, on ? "register" : "unregister",
                                  r.error().full());
                   }
                 }));
  (void)arms.add("change_read_prefer_natural_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    const bool enabled = c.args().get<bool>("enabled");
    std::string kept_voice;
    if (auto r = (*store)->update_settings([&](AppSettings& s) {
          s.read_prefer_natural = enabled;
          kept_voice = s.read_voice;
        });
        !r)
      return err(r.error().full());
    if (!enabled || kept_voice.starts_with("natural:")) return ok();
    // This arm already runs on the task pool, so the voice load stays off the command thread.
    auto st = c.parts().read_aloud;
    if (!st || !st->engine) return ok();
    if (read::list_voices(st->app_data_dir).empty()) return ok();
    if (auto r = read::load_voice(st, ""); !r) return err(r.error());
    return ok();
  });
  (void)arms.add("read_reset_positions", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    if (auto r = change_settings(**store,
                                 [](AppSettings& s) {
                                   s.read_bar_position.reset();
                                   s.read_bar_size.reset();
                                   s.read_player_position = settings::ReadPlayerPosition::bottom_center;
                                 });
        !r)
      return r;
    with_player(c, [](read::PlayerWindow& p) { p.apply_position(); });
    return ok();
  });
}

}  // namespace bf::commands
