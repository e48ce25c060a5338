// The parakeet encoder as a ggml graph: the offline graph (runs, batches, buffered streams)
// and the cache-aware streaming graph of one chunk, both built from the conformer blocks.
// Builders only add nodes; the caller fills the named ".in" inputs and computes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/transducer/parakeet_hparams.hpp"
#include "engine/native/transducer/parakeet_weights.hpp"

struct ggml_context;
struct ggml_tensor;
struct ggml_cgraph;

namespace transcribe::parakeet {

struct ParakeetEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  ggml_tensor* valid_mask_in[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* keep_rows_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_stages[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ggml_tensor* middle_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int middle_index = -1, last_index = -1;
  ggml_tensor* enc_final = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* prompted = nullptr;
  std::vector<ggml_tensor*> extra;
  ggml_cgraph* graph = nullptr;
};

// The buffered-streaming window, in encoder frames.
struct BufferedWindow {
  int left = 0, chunk = 0, right = 0;
  int valid_frames = 0;
};

struct ParakeetStreamCacheIo {
  std::vector<ggml_tensor*> attn_in, conv_in, attn_out, conv_out;
  std::vector<ggml_tensor*> k_in, v_in, k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;
  std::vector<ggml_tensor*> pos_proj_packed;  // the same, as the CPU's attention reads them (or empty)
  int pos_proj_len = -1;
  // Wider projections ([dk, L, H] each, made for chunks of `pos_proj_wide_frames` frames): a
  // chunk of another length up to that reads the rows of its own positions from them.
  std::vector<ggml_tensor*> pos_proj_wide;
  int pos_proj_wide_frames = 0;
  bool read_wide = false;  // set by the builder when it did
  // The graph writes the new caches over the ones it read (each is read only by the
  // concatenation its write depends on), so a kept graph needs no copies between chunks.
  bool in_place = false;
};

// What a batch or a multitalker run adds to the offline graph.
struct EncoderExtras {
  bool length_masks = false;  // batch of different lengths: padding masks as inputs
  bool multitalker = false;   // single sequence: speaker masks as inputs
  std::uint32_t keep_rows = 0;  // multitalker: frames gathered after the subsampling, 0 = all
  // Single sequence: the subsampling stack runs over slices of this many output frames, so
  // that its wide intermediate results exist for one slice at a time (0: one slice; long
  // inputs take longer slices, so that the graph keeps its size).
  int pre_encode_slice = 0;
  // Single sequence: every layer's projection of the positions of `position_frames` encoder
  // frames ([dk, 2 * position_frames - 1, H] each). An input of that many frames or fewer
  // reads its own positions from the middle of these instead of projecting them in its graph.
  const std::vector<ggml_tensor*>* positions = nullptr;
  int position_frames = 0;
  // Those positions laid out as the CPU's attention reads them instead ([2F - 1, dk, H] as
  // rel_pos_pack_positions lays them out unpadded, with room past the last row for its reads).
  bool positions_laid_out = false;
};

// Whether a single run's attention reads the positions of every frame pair (2T - 1 of them,
// centred on the input's length): then they can come from a session's wider projection.
bool reads_every_position(const ParakeetHparams& hp);

// The key/value cast of a session's precision: 2 -> F16, 1 -> none, else automatic.
FlashKv flash_kv_of(std::int32_t kv_precision);

ParakeetEncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                         int n_mel_frames, FlashKv flash_kv, const char* device_description,
                                         const BufferedWindow* window, int batch, const EncoderExtras& extras = {});

ParakeetEncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                                int n_mel_chunk_frames, int drop_extra, ParakeetStreamCacheIo& cache_io,
                                                FlashKv flash_kv, const char* device_description,
                                                bool multitalker);

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

}  // namespace transcribe::parakeet
