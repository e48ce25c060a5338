// What the transcription manager needs of the rest of the system, as narrow interfaces so
// that the app passes adapters and tests pass fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "managers/models/model_info.hpp"
#include "settings/app_settings.hpp"

namespace bf::text::vocab {
class VocabState;
}

namespace bf::transcription {

namespace fs = std::filesystem;

class SettingsPort {
 public:
  virtual ~SettingsPort() = default;
  virtual settings::AppSettings read() = 0;
  // Read, change and write back as one step.
  virtual void update(const std::function<void(settings::AppSettings&)>& change) = 0;
};

// The model registry as the manager sees it.
class ModelRegistry {
 public:
  virtual ~ModelRegistry() = default;
  virtual std::optional<models::ModelInfo> get_model_info(std::string_view id) = 0;
  virtual std::vector<models::ModelInfo> get_available_models() = 0;
  // Where a catalog or custom model's file or folder lives.
  virtual std::optional<fs::path> model_path(std::string_view id) = 0;
  // The engine's real capabilities after a native load; an unknown id is ignored.
  virtual void update_native_capabilities(std::string_view id, bool streaming, bool translation,
                                          bool language_detection,
                                          const std::vector<std::string>& languages) = 0;
  // The catalog's primary languages of a model (empty without a catalog row).
  virtual std::vector<std::string> primary_languages(std::string_view id) = 0;
};

// Machine facts, each behind a hook tests can set.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // Memory the system can hand out now; nothing when unknown.
  virtual std::optional<std::uint64_t> free_memory_bytes() = 0;
  virtual std::optional<std::uint64_t> total_memory_bytes() = 0;
  // Nothing when unknown (counted as not on battery).
  virtual std::optional<bool> on_battery() = 0;
};

// Linux: /proc/meminfo and /sys/class/power_supply.
class LinuxSystemProbe final : public SystemProbe {
 public:
  explicit LinuxSystemProbe(fs::path proc_meminfo = "/proc/meminfo",
                            fs::path power_supply_dir = "/sys/class/power_supply")
      : meminfo_(std::move(proc_meminfo)), power_(std::move(power_supply_dir)) {}
  std::optional<std::uint64_t> free_memory_bytes() override;
  std::optional<std::uint64_t> total_memory_bytes() override;
  std::optional<bool> on_battery() override;

 private:
  fs::path meminfo_;
  fs::path power_;
};

// A "/proc/meminfo" field ("MemAvailable") in bytes; nothing when absent or unreadable.
std::optional<std::uint64_t> meminfo_field_bytes(std::string_view meminfo_text, std::string_view field);

// The rest of the application that the manager consults.
class AppHooks {
 public:
  virtual ~AppHooks() = default;
  // True while the audio recording manager records.
  virtual bool is_recording() = 0;
  // The learned-fixes state; null when it is not registered.
  virtual const text::vocab::VocabState* learned_fixes() = 0;
  // Runs a closure on the main thread.
  virtual void post_to_main_thread(std::function<void()> task) = 0;
};

// Sends an event to one window ("recording_overlay").
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void emit_to_window(std::string_view window, std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace bf::transcription
