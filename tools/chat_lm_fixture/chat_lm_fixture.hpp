// What the synthetic speech language-model files share: a byte-level BPE vocabulary (every
// byte as its own piece, then control pieces, then whole words) and the tensors of a small
// Qwen-style decoder with seeded values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct ByteVocab {
  std::vector<std::string> pieces;
  std::vector<int> control_ids;
  std::vector<std::string> merges;
  int id(const std::string& piece) const;  // -1 when absent
};

// The piece of one byte in the byte-level alphabet ("Ġ" for a space, "Ċ" for a line feed).
std::string byte_piece(unsigned char b);
// Pieces 0..255 are the bytes, then the control pieces, then the words ("Ġthe", ...).
// With `total` above the named pieces, made-up words fill the vocabulary up to it.
ByteVocab byte_vocab(const std::vector<std::string>& controls, const std::vector<std::string>& words, int total = 0);
// "Ġthe" "Ġquick" ... "Ġdog": the words of the test sentence.
std::vector<std::string> sentence_words();
void write_byte_vocab(gguf_context* g, const ByteVocab& v, int bos_id, int eos_id);

struct ChatLmSpec {
  int layers = 2, hidden = 32, intermediate = 48, heads = 4, kv_heads = 2, head_dim = 8;
  bool qk_norm = true;
  int vocab = 0;  // pieces in all, filled up with made-up words; 0: only the named pieces
};

// prefix + "%d." + norm_attn/norm_ffn/attn.{q,k,v,o,q_norm,k_norm}/ffn.{gate,up,down} ".weight".
void add_chat_lm_layers(TensorSet& fx, Rng& rng, const std::string& prefix, const ChatLmSpec& s,
                        ggml_type matrix_type);

// Rigs a decoder to answer end-of-stream at once after a prompt that ends with `last`: every
// layer passes its input through, and the end-of-stream row points where `last` leaves the
// state.
void rig_end_of_stream_first(TensorSet& fx, const std::string& prefix, const ChatLmSpec& s, int eos, int last);

}  // namespace bf::fixtures
