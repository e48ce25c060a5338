// The history, usage and storage commands as plain functions: JSON arguments in (camelCase
// keys, as the pages send them), a JSON answer or an error text out. The command
// dispatcher calls invoke_history_command with the name it received; the functions decode
// their own arguments with the dispatcher's wording of argument errors.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/history_manager.hpp"
#include "history/resources.hpp"
#include "history/usage_store.hpp"

namespace date {
class time_zone;
}

namespace bf::history {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// What transcribing a stored recording again needs from the rest of the app.
// What a retry needs: the recording's samples, the transcription engine and the dictation's
// post-processing. The app implements it over its transcription manager; tests with a fake.
class RetryPorts {
 public:
  virtual ~RetryPorts() = default;
  virtual Result<std::vector<float>> load_wav(const fs::path& path) = 0;
  virtual void clear_language_override() = 0;
  virtual void start_background_load() = 0;
  virtual Result<std::string> transcribe(std::vector<float> samples) = 0;
  struct PostProcessed {
    std::optional<std::string> text;
    std::optional<std::string> prompt;
  };
  // The dictation post-processing of a new transcript, with or without the language-model
  // clean-up.
  virtual PostProcessed post_process(const std::string& transcript, bool cleanup) = 0;
};

struct CommandContext {
  std::optional<HistoryManager> history;
  std::shared_ptr<const settings::SettingsStore> settings;
  std::optional<UsageStore> usage;
  std::shared_ptr<Clock> clock = Clock::system();
  const date::time_zone* zone = nullptr;
  std::shared_ptr<ResourceContext> resources;
  std::shared_ptr<RetryPorts> retry;  // absent while there is no transcription manager
};

// The commands this library answers, in the order of the pages' use.
inline constexpr std::string_view kHistoryCommands[] = {
    "get_history_entries",      "toggle_history_entry_saved",
    "delete_history_entry",     "get_audio_file_path",
    "export_history_audio",     "export_history_text",
    "retry_history_entry_transcription", "update_history_limit",
    "usage_overview",           "usage_clear",
    "resources_storage",        "resources_remove",
    "resources_remove_everything", "resources_open_folder",
    "resources_live_usage",
};

// Runs the command `name`; nothing when the name is not one of kHistoryCommands.
std::optional<CommandResult> invoke_history_command(std::string_view name, const nlohmann::json& args,
                                                    const CommandContext& ctx);

CommandResult get_history_entries(const CommandContext& ctx, const nlohmann::json& args);
CommandResult toggle_history_entry_saved(const CommandContext& ctx, const nlohmann::json& args);
CommandResult delete_history_entry(const CommandContext& ctx, const nlohmann::json& args);
CommandResult get_audio_file_path(const CommandContext& ctx, const nlohmann::json& args);
CommandResult export_history_audio(const CommandContext& ctx, const nlohmann::json& args);
CommandResult export_history_text(const CommandContext& ctx, const nlohmann::json& args);
CommandResult retry_history_entry_transcription(const CommandContext& ctx, const nlohmann::json& args);
CommandResult update_history_limit(const CommandContext& ctx, const nlohmann::json& args);
CommandResult usage_overview(const CommandContext& ctx, const nlohmann::json& args);
CommandResult usage_clear(const CommandContext& ctx, const nlohmann::json& args);
CommandResult resources_storage_command(const CommandContext& ctx, const nlohmann::json& args);
CommandResult resources_remove_command(const CommandContext& ctx, const nlohmann::json& args);
CommandResult resources_remove_everything_command(const CommandContext& ctx, const nlohmann::json& args);
CommandResult resources_open_folder_command(const CommandContext& ctx, const nlohmann::json& args);
CommandResult resources_live_usage_command(const CommandContext& ctx, const nlohmann::json& args);

// Writes `bytes` to a destination the person chose: a full path whose folder exists, never
// a folder, never through a symbolic link, never inside the app's own data folder (where
// history.db and the settings live); an existing file is replaced.
Result<void> write_export(const std::string& destination, std::string_view bytes, const fs::path& data_dir);

}  // namespace bf::history
