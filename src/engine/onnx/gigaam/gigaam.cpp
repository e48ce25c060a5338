#include "engine/onnx/gigaam/gigaam.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::gigaam";
constexpr std::string_view kInputs[] = {"features", "feature_lengths"};
}  // namespace

std::string join_gigaam_pieces(std::span<const std::string> pieces) {
  std::string s;
  for (const auto& p : pieces) s += marker_to_space(p);
  return join_apostrophes(trim_unicode(s));
}

Res<GigaAmEngine> GigaAmEngine::load(const std::filesystem::path& dir) {
  auto model = resolve_model_path(dir, "model", Quantization::INT8);
  auto vocab_path = dir / "vocab.txt";
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return model_not_found(model);
  if (!std::filesystem::exists(vocab_path, ec)) return model_not_found(vocab_path);
  log::info(kTarget, "Loading GigaAM model from {}...", model.string());
  auto s = Session::create(model);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->require("GigaAM", kInputs, {}); !r) return std::unexpected(r.error());
  if (s->outputs().empty())
    return config(fmt::format("GigaAM graph {} declares no output; the log probabilities are missing",
                              model.filename().string()));
  auto vocab = load_vocab_txt(vocab_path);
  if (!vocab) return std::unexpected(vocab.error());
  GigaAmEngine e;
  e.session_ = std::move(*s);
  e.vocab_ = std::move(vocab->pieces);
  e.blank_idx_ = vocab->blank_id ? static_cast<std::size_t>(*vocab->blank_id) : e.vocab_.size();
  e.features_.num_mel_bins = 64;
  e.features_.frame_length = 320;
  e.features_.frame_shift = 160;
  e.features_.sample_rate = 16000;
  e.features_.low_freq = 0.0f;
  e.features_.high_freq = 8000.0f;
  e.features_.preemphasis = std::nullopt;
  e.features_.window = WindowKind::Hann;
  e.features_.snip_edges = false;
  e.features_.normalize_samples = true;
  log::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", e.vocab_.size(), e.blank_idx_);
  return e;
}

Res<TranscriptionResult> GigaAmEngine::transcribe(std::span<const float> samples) {
  if (samples.size() < 320) return TranscriptionResult{};
  auto mel = compute_fbank(samples, features_);
  log::debug(kTarget, "Mel spectrogram shape: [{}, {}]", mel.rows, mel.cols);
  const std::size_t F = mel.rows, M = mel.cols;
  std::vector<float> t(F * M);
  for (std::size_t f = 0; f < F; ++f)
    for (std::size_t m = 0; m < M; ++m) t[m * F + f] = mel.data[f * M + m];
  auto x = tensor_f32(t, {1, static_cast<std::int64_t>(M), static_cast<std::int64_t>(F)});
  if (!x) return std::unexpected(x.error());
  const std::int64_t len = static_cast<std::int64_t>(F);
  auto l = tensor_i64(std::span<const std::int64_t>(&len, 1), {1});
  if (!l) return std::unexpected(l.error());
  Inputs in;
  in.emplace_back("features", std::move(*x));
  in.emplace_back("feature_lengths", std::move(*l));
  auto out = session_.run(std::move(in));
  if (!out) return std::unexpected(out.error());
  auto* lv = out->at(0);
  if (!lv) return inference("Missing log_probs output");
  auto lp = view_f32(*lv);
  if (!lp) return std::unexpected(lp.error());
  log::debug(kTarget, "Log probs shape: {}", shape_text(lp->shape));
  if (lp->shape.size() != 3 || lp->shape[0] < 1)
    return inference(fmt::format("log probabilities have shape {}; expected [1, frames, classes]", shape_text(lp->shape)));
  std::size_t frames = static_cast<std::size_t>(lp->shape[1]);
  auto hyp = ctc::greedy_decode(LogitsView::contiguous(lp->data, lp->shape[0], lp->shape[1], lp->shape[2]),
                                std::span<const std::size_t>(&frames, 1), blank_idx_);
  std::vector<std::string> pieces;
  if (!hyp.empty())
    for (auto id : hyp[0].tokens) {
      if (id >= vocab_.size()) continue;
      if (vocab_[id] == "<unk>") continue;
      pieces.push_back(vocab_[id]);
    }
  TranscriptionResult r;
  r.text = join_gigaam_pieces(pieces);
  return r;
}

}  // namespace bf::onnx
