// Streaming Moonshine models exported to ONNX as five graphs exchanging explicit state: a
// frontend over 80 ms chunks, an encoder over a window of frames, an adapter to decoder
// memory, the cross-attention keys and values, and a single-token decoder with its own
// self-attention cache. One recording in, plain text out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/session.hpp"

namespace bf::onnx {

struct MoonshineStreamingConfig {
  std::uint64_t max_seq_len = 448, encoder_dim = 0, decoder_dim = 0, depth = 0, nheads = 0, head_dim = 0,
                vocab_size = 0, bos_id = 0, eos_id = 0, frame_len = 0, total_lookahead = 0, d_model_frontend = 0,
                c1 = 0, c2 = 0;
};
Res<MoonshineStreamingConfig> parse_streaming_config(std::string_view json_text);
std::vector<std::string> parse_tokenizer_bin(std::string_view bytes);

class MoonshineStreamingEngine {
 public:
  static Res<MoonshineStreamingEngine> load(const std::filesystem::path& dir, Quantization q, int intra_threads);
  static Res<Session> load_component(const std::filesystem::path& dir, Quantization q, int intra_threads,
                                     std::string_view name);
  Res<std::vector<std::int64_t>> generate(std::span<const float> samples);
  Res<std::string> transcribe(std::span<const float> samples);
  std::string text(std::span<const std::int64_t> ids) const;
  const MoonshineStreamingConfig& config() const { return config_; }

 private:
  Session frontend_, encoder_, adapter_, cross_kv_, decoder_kv_;
  std::vector<std::string> tokens_;
  MoonshineStreamingConfig config_;
};

}  // namespace bf::onnx
