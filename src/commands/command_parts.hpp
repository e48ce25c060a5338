// The parts the command arms work with, handed to the dispatcher once when the app is
// assembled. The windowed app fills every member but the last two (its start-up check names
// one it left out); a smaller core (a tool, a test) fills what it has, and a command whose part
// is absent answers that the core does not have it.
#pragma once

#include <memory>

#include "base/error.hpp"

namespace bf {
class OverlaySwitch;
}
namespace bf::settings {
class SettingsStore;
}
namespace bf::models {
class ModelManager;
}
namespace bf::transcription {
class TranscriptionManager;
}
namespace bf::audio {
class AudioRecordingManager;
}
namespace bf::history {
struct CommandContext;
}
namespace bf::text::vocab {
class VocabState;
}
namespace bf::text::fixbox {
class FixBox;
}
namespace bf::read {
struct ReadAloudState;
struct NaturalDownloadSource;
}  // namespace bf::read
namespace bf::scribe {
class ScribeController;
}
namespace bf::shortcut {
class Shortcuts;
class SecureInputState;
struct BindingRegistrar;
}  // namespace bf::shortcut
namespace bf::updates {
struct UpdaterConfig;
}

namespace bf::commands {

struct AppHandle;
class TranslatorPort;
class LanguageModelPorts;

// The keyboard's start-up as the pages ask for it: the shortcuts, then the keystroke
// synthesiser of the desktop text is delivered to.
class KeyboardStartup {
 public:
  virtual ~KeyboardStartup() = default;
  virtual void start_shortcuts() = 0;
  virtual Result<void> start_key_synthesizer() = 0;
};

struct CommandParts {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<OverlaySwitch> overlay_switch;
  std::shared_ptr<LanguageModelPorts> language_models;
  std::shared_ptr<KeyboardStartup> keyboard;
  std::shared_ptr<shortcut::Shortcuts> shortcuts;
  std::shared_ptr<shortcut::BindingRegistrar> binding_registrar;
  std::shared_ptr<text::fixbox::FixBox> fix_box;
  std::shared_ptr<models::ModelManager> models;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
  std::shared_ptr<audio::AudioRecordingManager> recording;
  std::shared_ptr<history::CommandContext> history;
  std::shared_ptr<text::vocab::VocabState> vocab;
  std::shared_ptr<TranslatorPort> translator;
  std::shared_ptr<read::ReadAloudState> read_aloud;
  std::shared_ptr<scribe::ScribeController> meetings;
  std::shared_ptr<shortcut::SecureInputState> secure_input;
  // Null: the public voice host and the build's own update settings.
  std::shared_ptr<read::NaturalDownloadSource> natural_download;
  std::shared_ptr<updates::UpdaterConfig> updater;
};

}  // namespace bf::commands
