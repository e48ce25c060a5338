// The seven ONNX families behind the SpeechEngine interface: each model folder's engine is
// built by its family's loader and run with the family's own arguments.
#pragma once

#include "managers/transcription/manager.hpp"

namespace bf::transcription {

// Builds the engine of an ONNX model folder; the error is the family's load-failure text.
Result<LoadedEngine> load_onnx_engine(const EngineLoadRequest& req);

}  // namespace bf::transcription
