// GigaAM CTC models exported to ONNX as one graph: a host 64-bin log-mel spectrogram, one
// run, greedy CTC decoding. Text only.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/features.hpp"
#include "engine/onnx/core/result.hpp"
#include "engine/onnx/core/session.hpp"

namespace bf::onnx {

std::string join_gigaam_pieces(std::span<const std::string> pieces);

class GigaAmEngine {
 public:
  static Res<GigaAmEngine> load(const std::filesystem::path& dir);
  Res<TranscriptionResult> transcribe(std::span<const float> samples);
  std::size_t blank_idx() const { return blank_idx_; }

 private:
  Session session_;
  std::vector<std::string> vocab_;
  std::size_t blank_idx_ = 0;
  MelConfig features_;
};

}  // namespace bf::onnx
