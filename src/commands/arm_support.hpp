// Small helpers the arms share: answers, settings changes through the store's locked update.
#pragma once

#include <fmt/format.h>

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "commands/types/descriptors.hpp"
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

// "default" (exactly) stands for no choice.
inline std::optional<std::string> device_choice(const std::string& name) {
  if (name == "default") return std::nullopt;
  return name;
}
inline std::string device_name_or_default(const std::optional<std::string>& v) { return v ? *v : "default"; }

// The log folder: "logs" in the portable data folder, else the shell's own log folder.
Result<std::filesystem::path> log_dir_of(const AppHandle& app);

}  // namespace bf::commands
