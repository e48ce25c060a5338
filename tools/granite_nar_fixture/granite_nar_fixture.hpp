// Synthetic granite_speech_nar models for tests and benchmarks: the stt.granite_nar.* and
// stt.frontend.* keys, a byte-level vocabulary, and every tensor with seeded values kept as
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/chat_lm_fixture/chat_lm_fixture.hpp"

namespace bf::fixtures {

struct GraniteNarSpec {
  int enc_layers = 4, hidden = 16, heads = 2, head_dim = 8, num_mels = 16, ctc_classes = 8, ff_mult = 2;
  int conv_kernel = 3, conv_expansion = 2, max_pos_emb = 8, context_size = 4;
  int bpe_classes = -1;  // -1: one per vocabulary piece plus the blank; 0: no BPE head
  int bpe_pool_window = 2, bpe_blank_id = 0;
  std::vector<int> layer_indices = {2, -1};  // empty: the key is absent
  int prj_layers = 1, prj_hidden = 16, prj_mlp_ratio = 2, prj_heads = 2, block_size = 6, downsample_rate = 2;
  ChatLmSpec lm{2, 32, 48, 4, 2, 8, false};
  int max_position_embeddings = 2048;
  float embedding_multiplier = 1.5f, attention_multiplier = 0.3f, residual_multiplier = 0.5f, logits_scaling = 2.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
};

struct GraniteNarFixture : TensorSet {
  GraniteNarSpec spec;
  ByteVocab vocab;
  int eos = 0;
  int bpe_classes = 0;  // as written
};

GraniteNarFixture make_granite_nar_fixture(const GraniteNarSpec& spec);
void write_granite_nar_keys(gguf_context* g, const GraniteNarFixture& fx);
bool write_granite_nar_gguf(const GraniteNarFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit = {});

// Sizes of a 2B-class member: the 16-layer 1024-wide encoder with a BPE head over the text
// vocabulary, a 2-layer block projector, a 40-layer 2048-wide Granite text model.
GraniteNarSpec granite_speech_nar_spec(ggml_type type);

}  // namespace bf::fixtures
