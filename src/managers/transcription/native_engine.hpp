// The native speech engine behind the SpeechEngine interface, built over the engine's C
// interface, and the engine construction for every EngineType.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/transcription/manager.hpp"

namespace bf::transcription {

struct ComputeDevice {
  std::string name;
  std::string description;
  std::string backend;
  std::optional<std::string> device_id;
  std::optional<std::uint32_t> index;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_free = 0;
  std::uint32_t type = 4;  // 0 cpu, 1 gpu, 2 integrated gpu, 3 accelerator, 4 unknown
  void* handle = nullptr;
};

std::vector<ComputeDevice> list_devices();
// ["backend","id",id] or ["backend","name",name], compact.
std::string device_identity(const ComputeDevice& d);
// Routes the engine's log into ours and registers the compute backends.
void init_transcribe_native_backends();
void log_compute_devices();
// The message of a failed version check, nothing when the engine matches.
std::optional<std::string> version_mismatch();

// The ONNX engines' process-wide accelerator choice ("auto", "cpu", ...).
void set_ort_accelerator(std::string value);
std::string ort_accelerator();

// Builds the engine for a model: the native engine for GGUF files, the ONNX families for
// model folders. `threads` caps the native engine's compute threads (0: its own choice).
EngineFactory native_engine_factory(std::shared_ptr<ModelRegistry> registry, int threads = 0);

}  // namespace bf::transcription
