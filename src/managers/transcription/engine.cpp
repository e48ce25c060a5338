#include "managers/transcription/engine.hpp"

#include <fmt/format.h>

namespace bf::transcription {

std::string_view native_task_name(NativeTask t) { return t == NativeTask::Translate ? "Translate" : "Transcribe"; }

std::string load_failure_message(models::EngineType t, std::string_view id, std::string_view error) {
  using E = models::EngineType;
  std::string_view family = "whisper";
  switch (t) {
    case E::TranscribeNative: family = "whisper"; break;
    case E::Parakeet: family = "parakeet"; break;
    case E::Moonshine: family = "moonshine"; break;
    case E::MoonshineStreaming: family = "moonshine streaming"; break;
    case E::SenseVoice: family = "SenseVoice"; break;
    case E::GigaAM: family = "gigaam"; break;
    case E::Canary: family = "canary"; break;
    case E::Cohere: family = "cohere"; break;
  }
  return fmt::format("Failed to load {} model {}: {}", family, id, error);
}

std::string transcription_failure_message(models::EngineType t, std::string_view error) {
  using E = models::EngineType;
  std::string_view family = "transcribe-native";
  switch (t) {
    case E::TranscribeNative: family = "transcribe-native"; break;
    case E::Parakeet: family = "Parakeet"; break;
    case E::Moonshine: family = "Moonshine"; break;
    case E::MoonshineStreaming: family = "Moonshine streaming"; break;
    case E::SenseVoice: family = "SenseVoice"; break;
    case E::GigaAM: family = "GigaAM"; break;
    case E::Canary: family = "Canary"; break;
    case E::Cohere: family = "Cohere"; break;
  }
  return fmt::format("{} transcription failed: {}", family, error);
}

}  // namespace bf::transcription
