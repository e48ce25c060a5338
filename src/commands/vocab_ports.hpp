// What the learned-fix and language-model commands reach beyond their own state: the local
// engine's launch key for the model list, and the operations the fix box and the storage
// page share with them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "settings/store.hpp"
#include "text/learned_fixes.hpp"

namespace bf::commands {

// The language models the app has beside the configured providers.
class LanguageModelPorts {
 public:
  virtual ~LanguageModelPorts() = default;
  // Whether this build runs the local engine; without it the local provider takes a key as
  // any other provider does.
  virtual bool has_local_engine() = 0;
  // The running local engine's launch key (starting it when needed), or why there is none.
  virtual std::expected<std::string, std::string> local_key() = 0;
  // Whether the on-device model can be used.
  virtual bool on_device_available() = 0;
};

// Empties the learned fixes, the custom words and the keep folder; the two counts removed.
Result<std::pair<std::size_t, std::size_t>> remove_all_kept(text::vocab::VocabState* state,
                                                            const settings::SettingsStore& store,
                                                            const std::optional<std::filesystem::path>& keep,
                                                            const Result<std::filesystem::path>& data_dir);

}  // namespace bf::commands
