// Synthetic funasr_nano models for tests and benchmarks: the stt.funasr_nano.* and
// stt.frontend.* keys, a byte-level vocabulary with the chat pieces, and every tensor with
// seeded values (kept as stored, so a reference can compute with exactly them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/chat_lm_fixture/chat_lm_fixture.hpp"

namespace bf::fixtures {

struct FunAsrNanoSpec {
  int n_blocks = 3, tp_blocks = 1, d_model = 16, n_heads = 2, d_ff = 32, kernel_size = 5;
  int num_mels = 8, lfr_m = 3, lfr_n = 2;
  int ad_blocks = 1, ad_pre_ffn = 24, ad_block_ffn = 40, ad_heads = 4;
  ChatLmSpec lm;
  int max_position_embeddings = 2048;
  bool use_low_frame_rate = true;
  std::vector<std::string> languages;  // general.languages; empty: absent
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
};

struct FunAsrNanoFixture : TensorSet {
  FunAsrNanoSpec spec;
  ByteVocab vocab;
  int eos = 0;
};

FunAsrNanoFixture make_funasr_nano_fixture(const FunAsrNanoSpec& spec);
void write_funasr_nano_keys(gguf_context* g, const FunAsrNanoFixture& fx);
bool write_funasr_nano_gguf(const FunAsrNanoFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit = {});

// Rigs the decoder to answer end-of-stream at once: every layer passes its input through, and
// the end-of-stream row points where the prompt's last piece (a line feed) leaves the state.
void rig_end_of_stream_first(FunAsrNanoFixture& fx);

// Fun-ASR-Nano: 50 + 20 SAN-M layers of 512, a Qwen3-0.6B decoder, 151k pieces.
FunAsrNanoSpec fun_asr_nano_spec(ggml_type type);

}  // namespace bf::fixtures
