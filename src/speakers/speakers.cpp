// The separation entry point: models, then windows -> masks -> embeddings -> labels -> turns.
#include "speakers/speakers.hpp"

#include <kiss_fftr.h>

#include <chrono>

#include <fmt/format.h>

#include "speakers/clustering.hpp"
#include "speakers/segmentation.hpp"

namespace bf::speakers {

SpeakerModels::SpeakerModels(std::unique_ptr<Models> m) : m_(std::move(m)) {}
SpeakerModels::SpeakerModels(SpeakerModels&&) noexcept = default;
SpeakerModels& SpeakerModels::operator=(SpeakerModels&&) noexcept = default;
SpeakerModels::~SpeakerModels() = default;

std::expected<SpeakerModels, std::string> SpeakerModels::load(const fs::path& segment_model, const fs::path& voice_model,
                                                              int threads) {
  int t = std::max(threads, 1);
  auto m = std::make_unique<Models>();
  auto seg = onnx::Session::create(segment_model, t);
  if (!seg) return std::unexpected(fmt::format("{}: {}", segment_model.string(), seg.error().message));
  if (seg->inputs().empty() || seg->outputs().empty())
    return std::unexpected(fmt::format("{}: the segmentation model has no input or no output", segment_model.string()));
  auto voice = onnx::Session::create(voice_model, t);
  if (!voice) return std::unexpected(fmt::format("{}: {}", voice_model.string(), voice.error().message));
  static constexpr std::string_view ins[] = {"audio_signal", "length"};
  static constexpr std::string_view outs[] = {"embs"};
  if (auto ok = voice->require("voice", ins, outs); !ok)
    return std::unexpected(fmt::format("{}: {}", voice_model.string(), ok.error().message));
  m->segmenter = std::move(*seg);
  m->voice = std::move(*voice);
  m->window = make_window();
  m->mel = make_mel_rows();
  m->fft = kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
  if (!m->fft) return std::unexpected(std::string("cannot plan the filter bank's FFT"));
  return SpeakerModels(std::move(m));
}

std::expected<DiarizeResult, DiarizeError> diarize(SpeakerModels& models, std::span<const float> samples,
                                                   const DiarizeParams& params, const std::atomic<bool>& cancel) {
  DiarizeResult result;
  const std::size_t n = samples.size();
  if (n < kMinAudio) return result;
  using clock = std::chrono::steady_clock;
  auto since = [start = clock::now()] { return std::chrono::duration<double>(clock::now() - start).count(); };
  Models& m = models.impl();
  auto starts = plan_windows(n);
  auto seg = segment_windows(m, samples, starts, cancel);
  if (!seg) return std::unexpected(seg.error());
  result.segmentation_seconds = since();
  auto emb = embed_windows(m, samples, starts, *seg, cancel);
  if (!emb) return std::unexpected(emb.error());
  result.embedding_seconds = since() - result.segmentation_seconds;
  struct Clear {
    std::vector<VoiceEmbedding>& v;
    ~Clear() { wipe_vector(v); }
  } clear{*emb};
  if (cancel.load()) return std::unexpected(DiarizeError{DiarizeErrorKind::Cancelled, "cancelled"});
  auto labels = assign_labels(*emb, params, &cancel);
  if (!labels) return std::unexpected(labels.error());
  result.clustering_seconds = since() - result.segmentation_seconds - result.embedding_seconds;
  if (cancel.load()) return std::unexpected(DiarizeError{DiarizeErrorKind::Cancelled, "cancelled"});
  auto turns = reconstruct_turns(n, starts, *seg, *emb, *labels, params.turn_gap);
  result.turns = std::move(turns.turns);
  result.people_seconds = std::move(turns.people_seconds);
  result.people_count = static_cast<std::uint32_t>(result.people_seconds.size());
  result.embedding_count = static_cast<std::uint32_t>(emb->size());
  return result;
}

}  // namespace bf::speakers
