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
std::vector<std::string> byte_level_pieces(const std::vector<std::string>& head, int extra = 0);
int piece_id(const std::vector<std::string>& pieces, const std::string& piece);
void write_byte_level_vocab(gguf_context* g, const std::vector<std::string>& pieces, const std::vector<int>& control,
                            int bos, int eos);

struct LmSpec {
  int n_layers = 2, hidden = 32, intermediate = 48, n_heads = 4, n_kv_heads = 2, head_dim = 8;
  int max_pos = 4096;
  float rms_eps = 1e-6f, rope_theta = 10000.0f;
  bool qk_norm = true, output_head = false;
  int extra_vocab = 0;  // filler pieces after the byte pieces (real-size vocabularies)
};

void add_decoder(TensorSet& ts, Rng& rng, const LmSpec& lm, int vocab, ggml_type type, float scale);
// Embeddings one-hot on the chain's tokens (zero elsewhere), attention silenced, and the first
// layer's feed-forward moving token chain[k] to chain[k + 1]. Needs hidden >= chain size.
void rig_decoder_chain(TensorSet& ts, const LmSpec& lm, int vocab, const std::vector<int>& chain);
// Several chains at once; only their last tokens may be shared.
void rig_decoder_chains(TensorSet& ts, const LmSpec& lm, int vocab, const std::vector<std::vector<int>>& chains);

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

// ---- voxtral ------------------------------------------------------------------------------

struct VoxtralSpec {
  int enc_layers = 2, d_model = 16, enc_heads = 2, ffn_dim = 32, num_mels = 16;
  int max_source_positions = 25, downsample = 5;  // a window of 50 frames gives 5 audio tokens
  int n_fft = 64, win_length = 64, hop_length = 32, window_samples = 1600;
  LmSpec lm{2, 32, 48, 4, 2, 8, 4096, 1e-5f, 1e6f, false, true};
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 2;
  float weight_scale = 0.5f;
};

struct VoxtralFixture : TensorSet {
  VoxtralSpec spec;
  std::vector<std::string> pieces;
  int bos = 0, eos = 1, audio = 6;
};

VoxtralFixture make_voxtral_fixture(const VoxtralSpec& spec);
bool write_voxtral_gguf(const VoxtralFixture& fx, const std::string& path,
                        const std::function<void(gguf_context*)>& edit = {});
// Transcribes as "the quick brown fox jumps over a lazy dog", translates as "hallo welt".
VoxtralFixture rigged_voxtral();

// ---- moss ---------------------------------------------------------------------------------

struct MossSpec {
  int enc_layers = 2, d_model = 32, enc_heads = 4, ffn_dim = 48, num_mels = 16;
  int max_source_positions = 40, merge = 4;  // a window of 2560 samples: 80 frames, 10 audio tokens
  int n_fft = 64, win_length = 64, hop_length = 32, window_samples = 2560;
  float tokens_per_second = 62.5f;
  int marker_every = 1;
  LmSpec lm{};
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 3;
  float weight_scale = 0.5f;
};

struct MossFixture : TensorSet {
  MossSpec spec;
  std::vector<std::string> pieces;
  int eos = 0, audio = 2;
  std::vector<int> prefix, suffix, digits;
};

MossFixture make_moss_fixture(const MossSpec& spec);
bool write_moss_gguf(const MossFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit = {});
// Answers "[0.00][S1] hello [1.5][2.0][S2] world [3.25]" to any audio.
MossFixture rigged_moss();

// ---- voxtral_realtime -----------------------------------------------------------------------

struct VoxtralRealtimeSpec {
  int enc_layers = 2, d_model = 16, enc_heads = 2, enc_head_dim = 8, ffn_dim = 32, num_mels = 16;
  int enc_sliding_window = 16, downsample = 2, frames_per_token = 4;
  int n_fft = 64, win_length = 64, hop_length = 32;
  int delay = 6, ada_hidden = 8, dec_sliding_window = 4096;
  LmSpec lm{2, 32, 48, 4, 2, 8, 4096, 1e-5f, 1e6f, false, false};
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 4;
  float weight_scale = 0.5f;
};

struct VoxtralRealtimeFixture : TensorSet {
  VoxtralRealtimeSpec spec;
  std::vector<std::string> pieces;
  int bos = 0, eos = 1, pad = 2;
};

VoxtralRealtimeFixture make_voxtral_realtime_fixture(const VoxtralRealtimeSpec& spec);
bool write_voxtral_realtime_gguf(const VoxtralRealtimeFixture& fx, const std::string& path,
                                 const std::function<void(gguf_context*)>& edit = {});
// Emits "the quick brown fox jumps over a lazy dog" after its prompt, whatever the audio.
VoxtralRealtimeFixture rigged_voxtral_realtime();

}  // namespace bf::fixtures
