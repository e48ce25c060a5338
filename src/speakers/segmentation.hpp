// The first half of the separation: the window plan, the segmentation model's frame masks,
// the filter bank and one voice embedding per local speaker with enough speech of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/session.hpp"
#include "speakers/speakers.hpp"

struct kiss_fftr_state;

namespace bf::speakers {

inline constexpr std::size_t kMinAudio = 320000;
inline constexpr std::size_t kWindowLen = 160000;
inline constexpr std::size_t kWindowStep = 80000;
inline constexpr std::size_t kBatch = 16;
inline constexpr std::size_t kFrameStep = 270;
inline constexpr std::size_t kFrameSpan = 991;
inline constexpr std::size_t kMinExclusive = 8000;
inline constexpr std::size_t kFbankFrame = 400;
inline constexpr std::size_t kFbankHop = 160;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kMelRows = 80;
inline constexpr std::size_t kEmbeddingDim = 192;

// One triangle of the mel filter bank.
struct MelRow {
  std::size_t first_bin = 0;
  std::vector<float> weights;
};

struct Models {
  onnx::Session segmenter;
  onnx::Session voice;
  std::array<float, kFbankFrame> window{};
  std::vector<MelRow> mel;
  kiss_fftr_state* fft = nullptr;
  Models() = default;
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;
  ~Models();
};

// The window table and mel rows as the front end uses them.
std::array<float, kFbankFrame> make_window();
std::vector<MelRow> make_mel_rows();

struct VoiceEmbedding {
  std::uint32_t window = 0;
  std::uint8_t speaker = 0;
  std::array<float, kEmbeddingDim> v{};
};

using Step = std::expected<void, DiarizeError>;

std::vector<std::size_t> plan_windows(std::size_t n);

struct Segmentation {
  std::size_t frames = 0;           // F, per window
  std::vector<std::uint8_t> masks;  // F bytes per window, windows in order
};
std::expected<Segmentation, DiarizeError> segment_windows(Models& m, std::span<const float> samples,
                                                          std::span<const std::size_t> starts,
                                                          const std::atomic<bool>& cancel);
// The powerset class of one frame's 7 scores (ties keep the lower class) as a mask.
std::uint8_t frame_mask(std::span<const float> scores);

// The sample ranges of local speaker k's exclusive speech in one window; empty when it has
// too little (below 8000 samples of selected frames).
std::vector<std::pair<std::size_t, std::size_t>> exclusive_ranges(std::span<const std::uint8_t> window_masks,
                                                                  std::size_t start, std::size_t n, int k);

std::expected<std::vector<VoiceEmbedding>, DiarizeError> embed_windows(Models& m, std::span<const float> samples,
                                                                       std::span<const std::size_t> starts,
                                                                       const Segmentation& seg,
                                                                       const std::atomic<bool>& cancel);

// 80 x T normalised log-mel features, row-major [80, T].
struct Fbank {
  std::size_t frames = 0;
  std::vector<float> data;
};
std::expected<Fbank, std::string> compute_fbank(Models& m, std::span<const float> clip);

// Overwrites a buffer with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t bytes);
template <typename T>
void wipe_vector(std::vector<T>& v) {
  if (!v.empty()) wipe(v.data(), v.size() * sizeof(T));
  v.clear();
  v.shrink_to_fit();
}

}  // namespace bf::speakers
