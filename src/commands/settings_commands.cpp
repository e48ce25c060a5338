// How the finished text is delivered (paste method, delays, typing tool, clipboard, submit
// key, trailing space, the paste script) and how the application presents itself (overlay,
// theme, tray, interface language, start-up, debug mode, update checks, what's new). The
// delivery reads its fields at delivery time, so those setters only store; the text-valued
// choices never refuse a string: an unknown one is stored as the choice's default, with a
// warning.
#include "commands/arm_support.hpp"
#include "audio/visualizer.hpp"
#include "base/overlay_updates.hpp"
#include "commands/external_script.hpp"
#include "text/unicode.hpp"

namespace bf::commands {

using settings::AppSettings;

namespace {

void request_tray_sync(const Call& c) {
  if (auto app = c.parts().app)
    if (auto* tray = app->tray()) tray->request_tray_sync();
}
void update_overlay_position(const Call& c) {
  if (auto app = c.parts().app)
    if (auto* overlay = app->overlay_placement()) overlay->update_overlay_position();
}

// A choice setter: parse the text (falling back with the warning), store.
template <class E>
Arm store_choice(std::string key, E AppSettings::*field, E fallback, std::string_view warning,
                 std::function<void(const Call&, E)> after = nullptr) {
  return [=](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    E value = parse_choice<E>(c.args().get<std::string>(key), fallback, warning);
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.*field = value; }); !r) return r;
    if (after) after(c, value);
    return ok();
  };
}

}  // namespace

void add_settings_arms(Arms& arms) {
  using settings::AutoSubmitKey;
  using settings::ClipboardHandling;
  using settings::OverlayPosition;
  using settings::OverlayStyle;
  using settings::PasteMethod;
  using settings::Theme;
  using settings::TypingTool;

  (void)arms.add("change_paste_method_setting",
                 store_choice<PasteMethod>("method", &AppSettings::paste_method, PasteMethod::ctrl_v,
                                           "Invalid paste method '{}', defaulting to ctrl_v"));
  (void)arms.add("change_clipboard_handling_setting",
                 store_choice<ClipboardHandling>("handling", &AppSettings::clipboard_handling,
                                                 ClipboardHandling::dont_modify,
                                                 "Invalid clipboard handling '{}', defaulting to dont_modify"));
  (void)arms.add("change_auto_submit_key_setting",
                 store_choice<AutoSubmitKey>("key", &AppSettings::auto_submit_key, AutoSubmitKey::enter,
                                             "Invalid auto submit key '{}', defaulting to enter"));
  (void)arms.add("change_typing_tool_setting",
                 store_choice<TypingTool>("tool", &AppSettings::typing_tool, TypingTool::auto_,
                                          "Invalid typing tool '{}', defaulting to auto"));
  (void)arms.add("change_overlay_position_setting",
                 store_choice<OverlayPosition>("position", &AppSettings::overlay_position, OverlayPosition::bottom,
                                               "Invalid overlay position '{}', defaulting to bottom",
                                               [](const Call& c, OverlayPosition) { update_overlay_position(c); }));
  (void)arms.add("change_overlay_style_setting",
                 store_choice<OverlayStyle>("style", &AppSettings::overlay_style, OverlayStyle::minimal,
                                            "Invalid overlay style '{}', defaulting to minimal",
                                            [](const Call& c, OverlayStyle style) {
                                              if (auto overlay = c.parts().overlay_switch)
                                                overlay->set(style != OverlayStyle::none);
                                              update_overlay_position(c);
                                            }));
  (void)arms.add("change_theme_setting",
                 store_choice<Theme>("theme", &AppSettings::theme, Theme::system,
                                     "Invalid theme '{}', defaulting to system", [](const Call& c, Theme theme) {
                                       auto app = c.parts().app;
                                       if (!app) return;
                                       if (auto r = app->apply_window_theme(theme); !r)
                                         log::warn(kShortcutTarget, "Failed to apply window theme: {}",
                                                   r.error().full());
                                       app->emit("theme-changed", std::string(settings::to_wire(theme)));
                                     }));

  // The delivery sleeps these out while the text waits: a far value would hang every paste.
  (void)arms.add("change_paste_delay_ms_setting",
                 store_in_range<std::uint64_t>("ms", &AppSettings::paste_delay_ms, 0, kMostSettingMs,
                                               "The delay before the paste", " ms"));
  (void)arms.add("change_paste_delay_after_ms_setting",
                 store_in_range<std::uint64_t>("ms", &AppSettings::paste_delay_after_ms, 0, kMostSettingMs,
                                               "The delay after the paste", " ms"));
  (void)arms.add("change_reliable_paste_setting", store_argument<bool>("enabled", &AppSettings::reliable_paste));
  (void)arms.add("change_auto_submit_setting", store_argument<bool>("enabled", &AppSettings::auto_submit));
  (void)arms.add("change_append_trailing_space_setting",
                 store_argument<bool>("enabled", &AppSettings::append_trailing_space));
  (void)arms.add("change_experimental_enabled_setting",
                 store_argument<bool>("enabled", &AppSettings::experimental_enabled));
  (void)arms.add("change_start_hidden_setting",
                 store_argument<bool>("enabled", &AppSettings::start_hidden, "start_hidden"));
  (void)arms.add("change_debug_mode_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    const bool enabled = c.args().get<bool>("enabled");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.debug_mode = enabled; }); !r) return r;
    // The pages' log view follows the switch from the next record, not from the next start.
    log::DEBUG_MODE_ON.store(enabled);
    emit_settings_changed(c, "debug_mode", enabled);
    return ok();
  });
  (void)arms.add("change_show_whats_new_on_update_setting",
                 store_argument<bool>("enabled", &AppSettings::show_whats_new_on_update, "show_whats_new_on_update"));

  (void)arms.add("get_available_typing_tools", [](Call&) -> Answer { return ok(ojson::array({"auto"})); });

  (void)arms.add("change_show_tray_icon_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.show_tray_icon = enabled; }); !r) return r;
    // Without a tray icon (none on this desktop) the setting is only stored.
    if (auto app = c.parts().app)
      if (auto* tray = app->tray()) tray->set_tray_visibility(enabled);
    return ok();
  });
  (void)arms.add("change_app_language_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto language = c.args().get<std::string>("language");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.app_language = language; }); !r) return r;
    request_tray_sync(c);  // the tray's labels follow the language
    return ok();
  });
  (void)arms.add("change_autostart_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    // The login item first. The setting is stored regardless (each start applies it again),
    // and the windows are told when the login item did not follow.
    Result<void> applied;
    if (auto app = c.parts().app) applied = app->apply_autostart(enabled);
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.autostart_enabled = enabled; }); !r) return r;
    std::optional<std::string> error;
    if (!applied)
      error = (enabled ? "Brook Fen could not be set to start at login: "
                       : "Brook Fen could not be kept from starting at login: ") +
              applied.error().full();
    emit_settings_changed(c, "autostart_enabled", enabled, std::move(error));
    return ok();
  });
  (void)arms.add("change_update_checks_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    auto app = c.parts().app;
    if (app && app->update_checks_locked())
      return err("Update checks are disabled by system configuration (BF_DISABLE_UPDATER)");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.update_checks_enabled = enabled; }); !r) return r;
    emit_settings_changed(c, "update_checks_enabled", enabled);
    request_tray_sync(c);
    return ok();
  });
  (void)arms.add("change_whats_new_last_seen_version_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    std::string version(text::uni::trim(c.args().get<std::string>("version")));
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.whats_new_last_seen_version = version; }); !r)
      return r;
    emit_settings_changed(c, "whats_new_last_seen_version", version);
    return ok();
  });

  // The paste script's path is checked, because a page must not be able to name any program.
  (void)arms.add("change_external_script_path_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto path = c.args().get<std::optional<std::string>>("path");
    std::optional<std::string> value;
    if (path && !path->empty()) {
      auto checked = check_external_script_path(*path);
      if (!checked) return err(checked.error().full());
      value = checked->string();
    }
    return change_settings(**store, [&](AppSettings& s) { s.external_script_path = value; });
  });
}

}  // namespace bf::commands
