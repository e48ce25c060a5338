// The decoder heads that turn encoder frames into tokens on the host: the TDT and RNN-T
// transducers (LSTM predictor and joint network) and CTC, all greedy. The weights are copied
// to the host once per model (Q8_0 matrices as their blocks, others as floats); a decode call
// only reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/native/transducer/decoder_kernels.hpp"
#include "engine/native/transducer/parakeet_hparams.hpp"

struct ggml_tensor;

namespace transcribe::parakeet {

struct ParakeetWeights;

// One decoded token: vocabulary id, confidence, the encoder frame it was emitted at (counted
// from the start of the audio for streams) and the frames it spans.
struct TokenEmission {
  std::int32_t token = 0;
  float confidence = 0.0f;
  std::int32_t frame = 0;
  std::int32_t duration = 1;
};

struct LstmState {
  std::vector<std::vector<float>> h, c;

  static void init(LstmState& s, int layers, int P);
  bool shaped(int layers, int P) const;
};

struct ParakeetDecoder {
  HeadKind kind = HeadKind::tdt;
  // Predictor: V rows of P for the embedding; per layer Wx, Wh as 4P rows of P. As read;
  // pack_transducer turns them into token_gates and cells and frees them (the embedding stays
  // where the vocabulary is too large for a table).
  int P = 0, V = 0;
  std::vector<float> embed;
  struct Layer {
    HeadMatrix wx, wh;
    std::vector<float> bias;
  };
  std::vector<Layer> layers;
  // The predictor as a step reads it, gate rows in lstm_gate_row's order, so that the rows of
  // one unit's four gates lie together. Layer 0's input side (Wx · embed[token] + bias) is a
  // table, a row of 4P per token and a last row (the bias) for no token; its cell multiplies
  // Wh only. Each later layer, and layer 0 of a vocabulary too large for the table (then
  // token_gates is empty), is one matrix [Wx | Wh] over [x; h] with its bias.
  std::vector<float> token_gates;
  struct Cell {
    HeadMatrix w;
    std::vector<float> bias;  // empty for layer 0 with a table
  };
  std::vector<Cell> cells;
  // Joint: rows are outputs (enc_w J x d_enc, pred_w J x P, out_w Nj x J).
  int d_enc = 0, J = 0, Nj = 0;
  std::string activation;
  HeadMatrix enc_w, pred_w, out_w;
  std::vector<float> enc_b, pred_b, out_b;
  // CTC: N rows of d_enc.
  int N = 0;
  HeadMatrix ctc_w;
  std::vector<float> ctc_b;
  std::vector<std::int32_t> durations;
  std::int32_t max_symbols = 0;
  std::int32_t blank = -1;
  // Set while token_gates and cells are being made on another thread (at load, for the first
  // decode, which comes after the encoder); whatever reads them waits for it. A decoder is not
  // moved while its table is pending. Last, so that it is released (which waits for the fill)
  // before the table.
  std::shared_future<void> table_ready;
  void wait_for_table() const {
    if (table_ready.valid()) table_ready.wait();
  }

  int lstm_layers() const {
    wait_for_table();
    return static_cast<int>(cells.size());
  }
  // The bytes the decoder holds on the host.
  std::size_t host_bytes() const;
};

// Makes token_gates and cells from embed and layers (which it frees); false (logged) when
// their shapes disagree. The load calls it; a decoder built by hand needs it before decoding.
// The most the token table of layer 0's input gates may hold (a 1,024-token vocabulary with
// 640 units takes 10.5 MB; one of 8,192 tokens would take 84 MB).
constexpr std::size_t kTokenTableMaxBytes = std::size_t{16} << 20;

// With `table_later`, the token table is filled on a thread of its own after the checks, and
// table_ready is set to its end.
bool pack_transducer(ParakeetDecoder& dec, std::size_t max_table_bytes = kTokenTableMaxBytes,
                     bool table_later = false);

// A matrix tensor as the products read it: Q8_0 kept as its blocks, any other type as F32.
bool read_head_matrix(const ggml_tensor* t, HeadMatrix& out);

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// 0, 4 (weight size or read failure). `table_later` as for pack_transducer.
std::int32_t prepare_decoder_heads(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& dec,
                                   std::size_t max_table_bytes = kTokenTableMaxBytes, bool table_later = false);

// Decoders append to `out`: 0 on success, 1 for a missing or empty input or a width
// mismatch, 2 when streaming is asked of a non-RNN-T head, 8 at the iteration cap.
std::int32_t decode_tdt(const ParakeetDecoder& dec, const float* enc, int T, int d, int n_threads,
                        std::vector<TokenEmission>& out);
std::int32_t decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T, int d, int n_threads,
                         std::vector<TokenEmission>& out);
// The working set of a transducer decode and its thread team, which a stream keeps across
// its chunks.
class Transducer;
struct TransducerDeleter {
  void operator()(Transducer* t) const;
};
using TransducerPtr = std::unique_ptr<Transducer, TransducerDeleter>;

// Continues from `state` and `last_token`, stamping frames with frame_offset + t; both are
// only replaced when the chunk decodes completely. With `keep`, the working set it holds is
// used (made when missing or made for another decoder or thread count) and left there.
std::int32_t decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int d, LstmState& state,
                                std::int32_t& last_token, int frame_offset, int n_threads,
                                std::vector<TokenEmission>& out, TransducerPtr* keep = nullptr);
std::int32_t decode_ctc(const ParakeetDecoder& dec, const float* enc, int T, int d, std::vector<TokenEmission>& out);

}  // namespace transcribe::parakeet
