// The parakeet family: FastConformer encoder with a TDT, RNN-T or CTC head, registered as the
// "parakeet" architecture of the native engine. Models load from one GGUF file; sessions run
// single buffers, batches and (RNN-T heads) streams, cache-aware or buffered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/frontend/mel_stream.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/decoder_heads.hpp"
#include "engine/native/transducer/encoder_graph.hpp"
#include "engine/native/transducer/parakeet_hparams.hpp"
#include "engine/native/transducer/parakeet_weights.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"
#include "engine/native/transducer/vocab.hpp"

extern "C" {

// Stream extension for chunked-limited models (tag "PKST").
typedef struct transcribe_parakeet_stream_ext {
  uint64_t struct_size; /* at least 24 */
  uint32_t tag;         /* "PKST" */
  uint32_t reserved0;
  int32_t att_context_right; /* -1: the model's own; >= 0: that entry of the training menu */
  uint32_t reserved1;
} transcribe_parakeet_stream_ext;

// Stream extension for chunked-limited models with right context (tag "PKBS").
typedef struct transcribe_parakeet_buffered_ext {
  uint64_t struct_size; /* at least 32 */
  uint32_t tag;         /* "PKBS" */
  uint32_t reserved0;
  int32_t left_ms;  /* -1: model default */
  int32_t chunk_ms;
  int32_t right_ms;
  uint32_t reserved1;
} transcribe_parakeet_buffered_ext;

}

namespace transcribe::parakeet {

inline constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}
inline constexpr std::uint32_t kTagPKST = fourcc("PKST");
inline constexpr std::uint32_t kTagPKBS = fourcc("PKBS");

// Installs the family's operations table under "parakeet" (idempotent).
bool register_parakeet_arch();
const transcribe_arch_ops* parakeet_ops();

class ParakeetModel : public transcribe_model {
 public:
  ParakeetModel() = default;
  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &vocab.tokenizer(); }

  Vocab vocab;
  ParakeetHparams hp;
  ParakeetWeights w;
  BackendSelection backends;
  WeightStore weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  ParakeetDecoder decoder;
  std::optional<MelFrontend> mel;
  // The speaker diarizer a file may embed (its tensors live in `weights`); null without one.
  std::unique_ptr<sortformer::Diarizer> diarizer;

  // Milliseconds per encoder frame.
  double ms_per_frame() const {
    return hp.subsampling_factor * 1000.0 * hp.frontend.hop_length / std::max(1, hp.frontend.sample_rate);
  }
};

class ParakeetSession : public transcribe_session {
 public:
  ParakeetSession() = default;
  ~ParakeetSession() override;

  ParakeetModel& pmodel() const { return *static_cast<ParakeetModel*>(model); }
  void replace_compute_ctx(size_t bytes);

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* enc_out = nullptr;
  // Encoder frames per slice of the subsampling stack in a single run (0: one slice; long
  // inputs take longer slices).
  int pre_encode_slice = 64;
  // enc_host holds the encoder's frames only where the decoder could not read them in place
  // (a streamed chunk, a batch, an output off the host); encoder_frames() reads either.
  std::vector<float> mel, pos, inv_freq, enc_host;
  std::vector<float> encoder_frames() const;
  std::vector<TokenEmission> tokens;
  // The embedded diarizer's state of the last multitalker run.
  sortformer::StreamState diar_state;

  // Single runs: every layer's projection of the positions of `run_positions_frames` encoder
  // frames ([dk, 2 * frames - 1, H] each), which a run of that many frames or fewer reads from
  // instead of projecting its own (a pass over every layer's position weights). Made by the
  // first run that fits in `run_positions_bytes`, and made again, wider, by a longer one.
  ggml_context* run_positions_ctx = nullptr;
  ggml_backend_buffer_t run_positions_buf = nullptr;
  std::vector<ggml_tensor*> run_positions;
  int run_positions_frames = 0;
  // Kept instead as the CPU's own attention reads them (rel_pos_pack_positions unpadded): each
  // [2 * frames - 1, dk, H] as one run of floats, then zeros for the reads past its last row.
  bool run_positions_laid_out = false;
  size_t run_positions_bytes = 32u << 20;
  int run_positions_fills = 0;  // for tests

  // Streaming.
  std::vector<float> samples;
  transcribe_run_params stream_run{};
  std::string stream_language;
  bool buffered = false;
  // Cache-aware state.
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  std::vector<ggml_tensor*> cache_channel, cache_time, cache_k, cache_v;
  ggml_context* memo_ctx = nullptr;
  ggml_backend_buffer_t memo_buf = nullptr;
  std::vector<ggml_tensor*> memo;
  std::vector<ggml_tensor*> memo_packed;  // memo as the CPU's attention reads it (or empty)
  int memo_len = -1;
  // Projections for chunks up to twice the repeating one's length, with the memo: a chunk of
  // another length (the first of a later stream, the last one at the release) reads its
  // positions from the middle of these instead of projecting them inside its graph.
  std::vector<ggml_tensor*> memo_wide;
  int memo_wide_frames = 0;  // the chunk length (encoder frames) the wide table was made for
  int memo_fills = 0;    // position projections made for the memo, for tests
  int memo_wide_reads = 0;  // chunk graphs built over the wide table, for tests
  bool pos_memo = true;  // off only to compare against recomputed positions (streams and single runs)
  int cache_valid = 0;
  std::int64_t mel_consumed = 0;
  std::int64_t samples_dropped = 0;
  // The stream's features, each frame computed once; without one (features that depend on
  // the whole signal) every feed recomputes them over the kept samples.
  std::optional<MelStream> mel_stream;
  bool incremental_features = true;  // off only to compare against features recomputed per feed
  int ctx_right = 0, ctx_left = 0;
  int new_first = 0, new_later = 0, window_first = 0, window_later = 0, drop_first = 0, drop_later = 0;
  bool first_chunk = true;
  // The most chunks, all ready, one encoder pass may take (a stream behind its audio catches
  // up in one pass over the weights instead of one a chunk); 1 only to compare against one
  // pass a chunk.
  int chunks_per_pass = 8;
  int chunk_counter = 0;  // encoder passes
  int last_chunk_frames = 0;  // encoder frames the last chunk decoded
  // The chunk graph of the last shape, allocated by a scheduler of its own, so that chunks of
  // that shape only set their inputs and compute. An empty key: nothing kept.
  ggml_context* chunk_ctx = nullptr;
  ggml_backend_sched_t chunk_sched = nullptr;
  ParakeetEncoderGraph chunk_graph;
  ParakeetStreamCacheIo chunk_io;
  std::vector<std::intptr_t> chunk_key;
  bool keep_chunk_graph = true;  // off only to compare against a graph built for every chunk
  int chunk_graph_builds = 0;
  // Decoder state carried across chunks, and the decoder's working set and thread team.
  LstmState lstm;
  TransducerPtr stream_decoder;
  ContendedThreads chunk_threads;  // the chunk graph's threads, fewer while the CPUs are shared
  std::int32_t last_token = -1;
  int frame_offset = 0;
  // Buffered state.
  int buf_left = 0, buf_chunk = 0, buf_right = 0;
  std::int64_t buf_left_s = 0, buf_chunk_s = 0, buf_right_s = 0;
  std::int64_t buf_consumed = 0, buf_left_held = 0, buf_last_chunk = 0, buf_carry = 0;
  bool buf_first_done = false;
};

// What conditions one run of the recogniser on one speaker.
struct SpeakerSupervision {
  enum Mode : std::uint8_t { masked = 0, speaker_kernel = 1 };
  std::uint8_t mode = speaker_kernel;
  float threshold = 0.5f;
  float fill = -16.6355f;  // the log-mel floor
  std::vector<float> target;      // the speaker's probability per diarizer frame
  std::vector<float> background;  // 1 where another active speaker talks
  std::vector<std::int32_t> kept;  // speaker-kernel mode: ascending encoder frames kept
};

// Entry points of the operations table, exposed for the family's own tests.
transcribe_status parakeet_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                                transcribe_model** out);
transcribe_status parakeet_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p);
transcribe_status parakeet_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                     const transcribe_run_params* p);

// One buffer through the encoder and the head, optionally conditioned on one speaker.
transcribe_status run_single(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p,
                             const SpeakerSupervision* sup = nullptr);
// The head and the result builder over host encoder frames [T, d]; `batch` -1 for one buffer.
transcribe_status decode_step(ParakeetSession& s, const transcribe_run_params* p, const float* enc, int T, int d,
                              int batch);
// Per-speaker decoding with the embedded diarizer; 1 when the model has none.
transcribe_status run_multitalker(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p);

// Masked mode: feature values of mel frames (num_mels x frames) where the speaker is silent
// become 0, exact zeros become the fill value.
void mask_features(std::vector<float>& mel, int n_mels, int frames, int sub, const SpeakerSupervision& sup);
// An activity vector laid over T encoder frames with the ends aligned (padded at the front
// with `pad`), then picked at the kept frames (all T without any).
std::vector<float> align_activity(const std::vector<float>& v, int T, float pad, const std::vector<std::int32_t>& kept);

// Dumps the encoder's inputs and stage outputs after a compute (only while dumps are on).
void dump_encoder(const ParakeetEncoderGraph& g);

// Prompt id of a language: -1 without a prompt table or for an unknown language.
int prompt_id_for(const ParakeetHparams& hp, const char* language);

// The relative-position table of P rows centred at c, d_model values per row, made on up to
// n_threads threads (0: the machine's count); the same values for any count.
void fill_position_table(std::vector<float>& out, int P, int d_model, double centre, int n_threads = 1);
void fill_position_table(float* out, int P, int d_model, double centre, int n_threads);
// The table into a graph's position input t (d_model values a row, ne[1] rows): in place where
// t is host memory, else made in scratch and uploaded.
void fill_position_input(ggml_tensor* t, int d_model, double centre, int n_threads, std::vector<float>& scratch);

}  // namespace transcribe::parakeet
