// The second half of the separation: agglomerative clustering of the voice embeddings into
// persons (an automatic cut or a head count), and the per-frame vote that turns window masks
// and labels into timed turns. Long meetings cluster a bounded, evenly spread subset exactly
// and give every other embedding the label of its nearest cluster centroid, so the distance
// table never exceeds kMaxLinkage² / 2 single floats.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "speakers/segmentation.hpp"

namespace bf::speakers {

// 8192 embeddings (about 3.8 hours of far end) -> a 134 MB distance table at most.
inline constexpr std::size_t kMaxLinkage = 8192;

enum class LinkageMode { Centroid, Average };
struct MergeStep {
  std::size_t a = 0;  // smaller node id
  std::size_t b = 0;  // larger node id
  double height = 0.0;
};
using Embeddings = std::span<const VoiceEmbedding>;
using Labels = std::vector<std::uint32_t>;

// A null cancel flag is never set. A set flag stops the step with Cancelled.
std::expected<std::vector<MergeStep>, DiarizeError> build_linkage(Embeddings e, LinkageMode mode,
                                                                  const std::atomic<bool>* cancel = nullptr);
Labels cut_linkage(double threshold, float min_share, Embeddings e, const std::vector<MergeStep>& merges);
std::expected<Labels, DiarizeError> cluster_to_count(Embeddings e, std::uint32_t k, float start_threshold,
                                                     float min_share, const std::atomic<bool>* cancel = nullptr);
Labels all_one_cluster(std::size_t n);
std::vector<std::array<float, kEmbeddingDim>> cluster_centroids(Embeddings e, const Labels& labels, std::size_t k);
Labels relabel_compact(const Labels& labels);
// `max_linkage` bounds the exact clustering (tests use small bounds).
std::expected<Labels, DiarizeError> assign_labels(Embeddings e, const DiarizeParams& params,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  std::size_t max_linkage = kMaxLinkage);
// The larger of 3 and n x share (the share widened to double), rounded half to even.
std::size_t min_cluster_size(std::size_t n, float share);

struct Turns {
  std::vector<SpeakerTurn> turns;
  std::vector<double> people_seconds;
};
Turns reconstruct_turns(std::size_t n, std::span<const std::size_t> starts, const Segmentation& seg,
                        Embeddings e, const Labels& labels, double turn_gap);

}  // namespace bf::speakers
