// Synthetic speech language-model files for tests and benchmarks: a byte-level vocabulary,
// the "dec.*" decoder every family shares, and one writer per family on top. Rigged models
// turn their decoder into a chain: each chosen token leads to the next, so the answer is known
// before the run whatever the audio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

// ---- shared -------------------------------------------------------------------------------

// `head` first (ids 0 ..), then one piece per printable ASCII byte, "Ġ" (space) and "Ċ" (newline).
std::vector<std::string> byte_level_pieces(const std::vector<std::string>& head);
int piece_id(const std::vector<std::string>& pieces, const std::string& piece);
void write_byte_level_vocab(gguf_context* g, const std::vector<std::string>& pieces, const std::vector<int>& control,
                            int bos, int eos);

struct LmSpec {
  int n_layers = 2, hidden = 32, intermediate = 48, n_heads = 4, n_kv_heads = 2, head_dim = 8;
  int max_pos = 4096;
  float rms_eps = 1e-6f, rope_theta = 10000.0f;
  bool qk_norm = true, output_head = false;
};

void add_decoder(TensorSet& ts, Rng& rng, const LmSpec& lm, int vocab, ggml_type type, float scale);
// Embeddings one-hot on the chain's tokens (zero elsewhere), attention silenced, and the first
// layer's feed-forward moving token chain[k] to chain[k + 1]. Needs hidden >= chain size.
void rig_decoder_chain(TensorSet& ts, const LmSpec& lm, int vocab, const std::vector<int>& chain);

// ---- qwen3_asr ----------------------------------------------------------------------------

struct Qwen3AsrSpec {
  int enc_layers = 2, d_model = 16, enc_heads = 2, ffn_dim = 32, num_mels = 16, downsample_hidden = 4;
  int n_window = 8;  // a chunk is 16 mel frames, 2 encoder vectors
  int n_fft = 64, win_length = 64, hop_length = 32;
  LmSpec lm{};
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 0.5f;
  std::string variant;
};

struct Qwen3AsrFixture : TensorSet {
  Qwen3AsrSpec spec;
  std::vector<std::string> pieces;
  int eos = 0, audio = 4, audio_start = 3, audio_end = 5;
};

Qwen3AsrFixture make_qwen3_asr_fixture(const Qwen3AsrSpec& spec);
bool write_qwen3_asr_gguf(const Qwen3AsrFixture& fx, const std::string& path,
                          const std::function<void(gguf_context*)>& edit = {});
// Answers "language English<asr_text>the quick brown fox jumps over a lazy dog" to any audio.
Qwen3AsrFixture rigged_qwen3_asr();

}  // namespace bf::fixtures
