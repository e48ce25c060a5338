// Small helpers the arms share: answers, settings changes through the store's locked update,
// the setting-command pattern (decode, change one field under the settings lock, apply, tell)
// and the parsing of text-valued choices.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "types/descriptors.hpp"
#include "settings/store.hpp"

namespace bf::commands {

inline Answer ok(ojson v = nullptr) { return v; }
inline Answer err(std::string text) { return std::unexpected(std::move(text)); }

template <class T>
Answer answer(const T& v) {
  return types::encode(v);
}

// Reads the record, changes one field and stores it, all under the settings lock, so two
// commands that change different fields at the same moment both keep their change.
inline Answer change_settings(const settings::SettingsStore& store,
                              const std::function<void(settings::AppSettings&)>& change) {
  if (auto r = store.update_settings(change); !r) return err(r.error().full());
  return ok();
}

inline std::expected<std::shared_ptr<settings::SettingsStore>, std::string> settings_store_of(Call& c) {
  return c.need(c.parts().settings, "settings");
}

// The setting commands' log target (their choice warnings).
inline constexpr std::string_view kShortcutTarget = "brook_fen_lib::shortcut";

// "settings-changed" {setting, value, error?} to every window and to the core's listeners;
// dropped when no application handle is there. `error` says what the desktop did not follow.
inline void emit_settings_changed(const Call& c, std::string_view field, ojson value,
                                  std::optional<std::string> error = std::nullopt) {
  if (auto app = c.parts().app) {
    ojson payload = ojson::object();
    payload["setting"] = std::string(field);
    payload["value"] = std::move(value);
    if (error) payload["error"] = std::move(*error);
    app->emit("settings-changed", payload);
  }
}

// A setter that stores its one argument as given into `field`, then tells the windows when
// `event_field` is not empty.
template <class T>
Arm store_argument(std::string key, T settings::AppSettings::*field, std::string event_field = {}) {
  return [key = std::move(key), field, event_field = std::move(event_field)](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    T value = c.args().get<T>(key);
    if (auto r = change_settings(**store, [&](settings::AppSettings& s) { s.*field = value; }); !r) return r;
    if (!event_field.empty()) emit_settings_changed(c, event_field, types::encode(value));
    return ok();
  };
}

// The longest wait a millisecond setting may ask for (hold threshold, extra recording time,
// paste delays): ten seconds, well past what any of them is for.
inline constexpr std::uint64_t kMostSettingMs = 10'000;

// A setter like store_argument whose value must lie in [lo, hi]: any other is refused with
// "{label} must be between {lo} and {hi}{unit}, not {value}" and the record is not touched.
// Used where a far value would overflow a duration or make the setting useless.
template <class T>
Arm store_in_range(std::string key, T settings::AppSettings::*field, T lo, T hi, std::string label,
                   std::string unit = {}) {
  return [key = std::move(key), field, lo, hi, label = std::move(label), unit = std::move(unit)](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    const T value = c.args().get<T>(key);
    if (!(value >= lo && value <= hi))
      return err(fmt::format("{} must be between {} and {}{}, not {}", label, lo, hi, unit, value));
    return change_settings(**store, [&](settings::AppSettings& s) { s.*field = value; });
  };
}

// A text-valued choice: the variant whose wire text equals `text` exactly, else `fallback`
// with a warning built from `warning` ("Invalid theme '{}', defaulting to system").
template <class E>
E parse_choice(std::string_view text, E fallback, std::string_view warning) {
  if (auto v = settings::from_variant_name<E>(text)) return *v;
  log::warn(kShortcutTarget, "{}", fmt::format(fmt::runtime(warning), text));
  return fallback;
}

// "default" (exactly) stands for no choice.
inline std::optional<std::string> device_choice(const std::string& name) {
  if (name == "default") return std::nullopt;
  return name;
}
inline std::string device_name_or_default(const std::optional<std::string>& v) { return v ? *v : "default"; }

// The log folder: "logs" in the portable data folder, else the shell's own log folder.
Result<std::filesystem::path> log_dir_of(const AppHandle& app);

}  // namespace bf::commands
