// What the learned-fix and language-model commands reach beyond their own state: the local
// engine's launch key for the model list, and the operations the fix box and the storage
// page share with them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "settings/store.hpp"
#include "text/learned_fixes.hpp"

namespace bf::commands {

// Managed state the app registers; an empty member means the part is not there.
struct LanguageModelPorts {
  // The running local engine's launch key (starting it when needed), or why there is none.
  std::function<std::expected<std::string, std::string>()> local_key;
  // 1 when the on-device model can be used.
  std::function<bool()> on_device_available;
};

// Empties the learned fixes, the custom words and the keep folder; the two counts removed.
Result<std::pair<std::size_t, std::size_t>> remove_all_kept(text::vocab::VocabState* state,
                                                            const settings::SettingsStore& store,
                                                            const std::optional<std::filesystem::path>& keep,
                                                            const Result<std::filesystem::path>& data_dir);

}  // namespace bf::commands
