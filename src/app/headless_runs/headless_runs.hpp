// The headless command-line runs: listings, the transcription of one WAV file through the
// dictation's batch path, and the measurement of pack switches.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "app/cli/cli.hpp"
#include "dictation/ports.hpp"
#include "llm/translator/translator.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "settings/app_settings.hpp"

namespace bf::headless {

struct HeadlessEnv {
  std::shared_ptr<transcription::SettingsPort> settings;
  std::optional<models::ModelManager> models;  // for listings and selection
  std::shared_ptr<transcription::ModelRegistry> registry;
  std::optional<transcription::TranscriptionManager> manager;
  std::filesystem::path resource_dir;  // holds "resources/models/..."
  std::shared_ptr<Clock> clock;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Compute devices for "--list-devices"; unset: the native engine's list.
  std::optional<std::vector<std::string>> device_lines;
  // The local translation engine and its event sink, for "--translator"; its server stops
  // after `--dictate`.
  std::shared_ptr<translator::Translator> translator;
  std::shared_ptr<translator::ListeningSink> translator_events;
  // `--dictate`: the text after the engine as a dictation would paste it, non-interactive and
  // without the language-model clean-up; unset: the transcript unchanged.
  std::shared_ptr<dictation::PostProcessor> post_processor;
};

// Runs the work the options ask for; the exit status.
int run_headless(const cli::CliArgs& args, HeadlessEnv& env);

// Builds the managers over the data folder, runs, and ends the process with the run's exit
// status once its output is flushed and the translation server stopped.
[[noreturn]] void run_headless_process(const cli::CliArgs& args, const std::filesystem::path& data_dir);

// The clip through the dictation recorder as a microphone would deliver it: what the
// recorder keeps after its noise stage and voice-activity gate.
std::vector<float> replay_through_recorder(std::span<const float> samples, bool with_vad,
                                           settings::VadBackend backend, const std::filesystem::path& resource_dir,
                                           bool denoise, std::string* vad_error);
// The whole clip through the noise suppressor once, same length.
std::vector<float> denoise_clip(std::span<const float> samples);

// The second-language key's round trip: seven simulated presses; the exit status.
int measure_pack_switch(HeadlessEnv& env, std::span<const float> main_clip, const std::filesystem::path& second);

// The folder that holds "resources/models", searched upwards from the executable.
std::filesystem::path find_resource_dir();

}  // namespace bf::headless
