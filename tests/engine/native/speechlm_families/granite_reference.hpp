// An independent double-precision reference of the granite_speech encoder (conformer blocks
// with Shaw block attention, batch norm from its statistics, CTC self-conditioning, captured
// layers) and its windowed query-transformer projector, from a fixture's stored weights.
#pragma once

#include <vector>

#include "engine/native/speechlm_families/chat_lm_reference.hpp"
#include "tools/granite_fixture/granite_fixture.hpp"

namespace bf::reference::granite {

struct ConformerDims {
  int hidden = 0, heads = 0, head_dim = 0, context_size = 0, max_pos_emb = 0, conv_kernel = 0, conv_expansion = 0;
  char sep = '.';  // between a module and its part: "ff1.up", "attn.q" (or "ff1_up", "attn_q")
};

// One conformer block "<blk>*": half feed-forward, Shaw block attention, convolution module
// with batch norm from its statistics, half feed-forward, post norm. x [T][hidden].
chat_lm::Seq conformer_block(const bf::fixtures::TensorSet& fx, const ConformerDims& d, const std::string& blk,
                             chat_lm::Seq x);
// Softmax in place (negative infinities count as zero weight).
void softmax(chat_lm::Vec& r);
// Multi-head softmax attention of every query over every key, scale 1 / sqrt(head width).
chat_lm::Seq attention(const chat_lm::Seq& q, const chat_lm::Seq& k, const chat_lm::Seq& v, int H);

// Stacked features [T][2 * num_mels] to the projector's audio embeddings [n_audio][D].
chat_lm::Seq audio_embeddings(const bf::fixtures::GraniteFixture& fx, const chat_lm::Seq& feats);

chat_lm::Config decoder_config(const bf::fixtures::GraniteFixture& fx);

}  // namespace bf::reference::granite
