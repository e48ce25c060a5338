// Speaker separation of a meeting's far end: overlapping 10-second windows, a segmentation
// model saying frame by frame which of up to three local speakers talks, one voice embedding
// per local speaker with enough speech of its own, agglomerative clustering of the embeddings
// into persons and a vote per frame that turns the masks back into timed turns. Both models
// run through ONNX Runtime; the filter bank is our own. `diarize` runs on the caller's thread
// and reads the cancel flag between steps, clustering included.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bf::speakers {

namespace fs = std::filesystem;

struct Models;  // the two sessions and the front end's tables

// Owned by the separation worker for one run.
class SpeakerModels {
 public:
  // Opens "speakers-segment.onnx" and "speakers-voice.onnx" style files with `threads`
  // intra-operator threads (at least 1); errors read "{path}: {runtime message}".
  static std::expected<SpeakerModels, std::string> load(const fs::path& segment_model, const fs::path& voice_model,
                                                        int threads);
  SpeakerModels(SpeakerModels&&) noexcept;
  SpeakerModels& operator=(SpeakerModels&&) noexcept;
  ~SpeakerModels();
  Models& impl() { return *m_; }

 private:
  explicit SpeakerModels(std::unique_ptr<Models> m);
  std::unique_ptr<Models> m_;
};

struct DiarizeParams {
  std::optional<std::uint32_t> head_count;  // none (or 0) for Auto
  double turn_gap = 0.5;
  float auto_threshold = 0.7f;
  float auto_min_share = 0.01f;
  float count_start_threshold = 0.9f;
  float count_min_share = 0.02f;
};

struct SpeakerTurn {
  double start = 0.0;
  double end = 0.0;
  std::uint32_t person = 0;  // 0-based; shown as person + 1
  bool operator==(const SpeakerTurn&) const = default;
};

struct DiarizeResult {
  std::vector<SpeakerTurn> turns;
  std::vector<double> people_seconds;
  std::uint32_t people_count = 0;
  std::uint32_t embedding_count = 0;
  double segmentation_seconds = 0.0;
  double embedding_seconds = 0.0;
  double clustering_seconds = 0.0;
};

enum class DiarizeErrorKind { Separation, Cancelled };
struct DiarizeError {
  DiarizeErrorKind kind = DiarizeErrorKind::Separation;
  std::string message;  // "cancelled" for Cancelled
};

// The far end's 16 kHz mono samples into turns of numbered persons.
std::expected<DiarizeResult, DiarizeError> diarize(SpeakerModels& models, std::span<const float> samples,
                                                   const DiarizeParams& params, const std::atomic<bool>& cancel);

}  // namespace bf::speakers
