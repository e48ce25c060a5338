// Start-up of the shortcuts, once per process: register the bindings with the configured
// implementation, falling back from native keys to global shortcuts when the listener
// cannot start. The fallback is told to the pages, and stored only when retrying could not
// help (no access to the input devices, no listener on this desktop).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shortcut/inner.hpp"

namespace bf::shortcut {

bool Shortcuts::initialized() const { return inner_->initialized.load(std::memory_order_acquire); }

void initialize_shortcuts(Shortcuts& s) {
  auto& in = s.inner();
  if (in.initialized.load(std::memory_order_acquire)) {
    log::debug("brook_fen_lib::commands", "Shortcuts already initialized");
    return;
  }
  auto settings = in.load();
  log::debug("brook_fen_lib::settings", "Loaded settings: version {}, {} bindings", settings.settings_schema_version,
             settings.bindings.size());
  if (settings.keyboard_implementation == KeyboardImplementation::native_keys) {
    if (auto r = init_native_shortcuts(s); !r) {
      log::error("brook_fen_lib::commands", "Failed to initialize native-keys shortcuts: {}", r.error().message());
      bool permanent = r.error().code == "permanent";
      if (permanent) {
        log::warn(kTarget, "Falling back to the global shortcut implementation and saving that choice");
        if (auto w = in.deps.store->update_settings(
                [](settings::AppSettings& st) { st.keyboard_implementation = KeyboardImplementation::global_shortcuts; });
            !w)
          log::error(kTarget, "Failed to store the keyboard implementation: {}", w.error().full());
      } else {
        log::warn(kTarget, "Falling back to the global shortcut implementation for this session");
        in.global_override.store(true, std::memory_order_release);
      }
      nlohmann::ordered_json payload;
      payload["setting"] = "keyboard_implementation";
      payload["value"] = "global_shortcuts";
      payload["reset_bindings"] = nlohmann::ordered_json::array();
      payload["error"] = fmt::format("Native keys could not start: {}. Using global shortcuts{}.", r.error().message(),
                                     permanent ? "" : " for this session");
      in.emit("settings-changed", payload);
      init_global_shortcuts(s);
    }
  } else {
    init_global_shortcuts(s);
  }
  in.initialized.store(true, std::memory_order_release);
  in.reconcile();
  log::info("brook_fen_lib::commands", "Shortcuts initialized successfully");
}

}  // namespace bf::shortcut
