// SenseVoice (and FunASR Nano) CTC models exported to ONNX: host filter-bank features,
// low-frame-rate stacking and CMVN, one graph run, greedy CTC decoding.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/result.hpp"
#include "engine/onnx/core/session.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

class SenseVoiceEngine {
 public:
  static Res<SenseVoiceEngine> load(const std::filesystem::path& dir);
  Res<TranscriptionResult> transcribe(std::span<const float> samples, std::string_view language, bool use_itn);

  bool is_nano() const { return is_nano_; }
  const std::map<std::string, std::int32_t>& language_ids() const { return language_ids_; }

 private:
  Session session_;
  std::vector<std::string> input_names_;
  std::map<std::string, std::int32_t> language_ids_;
  std::vector<float> neg_mean_, inv_stddev_;
  std::size_t lfr_window_size_ = 7, lfr_window_shift_ = 6;
  std::int32_t vocab_size_ = 0, blank_id_ = 0, with_itn_id_ = 14, without_itn_id_ = 15;
  bool normalize_samples_ = false, is_nano_ = false;
  TokenMap tokens_;
};

}  // namespace bf::onnx
