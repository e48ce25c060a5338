// Synthetic granite_speech models for tests and benchmarks: the stt.granite.* and
// stt.frontend.* keys, a byte-level vocabulary with the role pieces, and every tensor with
// seeded values kept as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/chat_lm_fixture/chat_lm_fixture.hpp"

namespace bf::fixtures {

struct GraniteSpec {
  int enc_layers = 2, hidden = 16, heads = 2, head_dim = 8, num_mels = 16, ctc_classes = 10, ff_mult = 2;
  int conv_kernel = 3, conv_expansion = 2, max_pos_emb = 8, context_size = 4;
  std::vector<int> cat_hidden_layers = {1};
  int prj_layers = 1, prj_hidden = 16, prj_intermediate = 24, prj_heads = 2, window_size = 6, downsample_rate = 2;
  ChatLmSpec lm{2, 32, 48, 4, 2, 8, false};
  int max_position_embeddings = 2048;
  float embedding_multiplier = 1.5f, attention_multiplier = 0.3f, residual_multiplier = 0.5f, logits_scaling = 2.0f;
  bool tie_word_embeddings = false;
  bool chat_template = true;
  bool word_timestamps = true, speaker_diarization = true;
  std::string variant;  // empty: absent
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
};

struct GraniteFixture : TensorSet {
  GraniteSpec spec;
  ByteVocab vocab;
  int eos = 0;
};

// One conformer block of the granite encoders under `prefix`; the two families' files differ
// only in the separator inside the names ("ff1.up" or "ff1_up").
struct GraniteBlockDims {
  int64_t hidden, attn, ff, conv_width;
  int head_dim, max_pos_emb, conv_kernel;
  ggml_type matrix_type;
};
void add_granite_encoder_block(TensorSet& fx, Rng& rng, const std::string& prefix, char sep, const GraniteBlockDims& d);

GraniteFixture make_granite_fixture(const GraniteSpec& spec);
void write_granite_keys(gguf_context* g, const GraniteFixture& fx);
bool write_granite_gguf(const GraniteFixture& fx, const std::string& path,
                        const std::function<void(gguf_context*)>& edit = {});

// Granite-speech-3.3-2B: 16 conformer layers of 1024, a 2-layer query transformer, a Granite
// 2B decoder.
GraniteSpec granite_speech_2b_spec(ggml_type type);

}  // namespace bf::fixtures
