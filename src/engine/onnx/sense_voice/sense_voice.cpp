#include "engine/onnx/sense_voice/sense_voice.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/onnx/core/features.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::sense_voice";
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}
}  // namespace

Res<SenseVoiceEngine> SenseVoiceEngine::load(const std::filesystem::path& dir) {
  auto model = resolve_model_path(dir, "model", Quantization::INT8);
  auto tokens = dir / "tokens.txt";
  if (!file_exists(model)) return model_not_found(model);
  if (!file_exists(tokens)) return model_not_found(tokens);
  log::info(kTarget, "Loading SenseVoice model from {}...", model.string());
  auto s = Session::create(model);
  if (!s) return std::unexpected(s.error());
  SenseVoiceEngine e;
  e.session_ = std::move(*s);
  e.input_names_ = e.session_.input_names();
  log::debug(kTarget, "Model inputs: {}", fmt::join(e.input_names_, ", "));

  auto comment = e.session_.metadata_string("comment");
  if (!comment) return config(fmt::format("failed to read metadata 'comment': {}", comment.error().message));
  e.is_nano_ = *comment && (*comment)->find("Nano") != std::string::npos;

  // A graph whose inputs cannot be named is refused here rather than inside the runtime.
  const std::size_t need = e.is_nano_ ? 1 : 4;
  if (e.input_names_.size() < need)
    return config(fmt::format("SenseVoice graph {} declares {} input(s); a {} model needs {} (features{})",
                              model.filename().string(), e.input_names_.size(), e.is_nano_ ? "FunASR Nano" : "SenseVoice",
                              need, e.is_nano_ ? "" : ", length, language, text normalisation"));
  if (e.session_.outputs().empty())
    return config(fmt::format("SenseVoice graph {} declares no output; the logits output is missing",
                              model.filename().string()));

  auto read = [&](std::string_view key, std::optional<std::int32_t> def) { return metadata_parse(e.session_, key, def); };
  auto vs = read("vocab_size", std::nullopt);
  if (!vs) return std::unexpected(vs.error());
  if (!*vs) return config("Missing required metadata key: vocab_size");
  e.vocab_size_ = **vs;
  std::int32_t lfr_w = 7, lfr_s = 6, norm = 0;
  for (auto [key, def, dst] : {std::tuple{"blank_id", 0, &e.blank_id_}, std::tuple{"lfr_window_size", 7, &lfr_w},
                               std::tuple{"lfr_window_shift", 6, &lfr_s}, std::tuple{"normalize_samples", 0, &norm}}) {
    auto v = read(key, def);
    if (!v) return std::unexpected(v.error());
    *dst = **v;
  }
  if (lfr_w < 1 || lfr_s < 1)
    return config(fmt::format("lfr_window_size ({}) and lfr_window_shift ({}) must be at least 1", lfr_w, lfr_s));
  if (e.blank_id_ < 0) return config(fmt::format("blank_id ({}) must not be negative", e.blank_id_));
  e.lfr_window_size_ = static_cast<std::size_t>(lfr_w);
  e.lfr_window_shift_ = static_cast<std::size_t>(lfr_s);
  e.normalize_samples_ = norm != 0;

  if (!e.is_nano_) {
    for (auto [key, def, dst] : {std::tuple{"with_itn", 14, &e.with_itn_id_}, std::tuple{"without_itn", 15, &e.without_itn_id_}}) {
      auto v = read(key, def);
      if (!v) return std::unexpected(v.error());
      *dst = **v;
    }
    for (std::string_view lang : {"auto", "zh", "en", "ja", "ko", "yue"}) {
      auto v = read(fmt::format("lang_{}", lang), std::nullopt);
      if (!v) return std::unexpected(v.error());
      if (*v) e.language_ids_[std::string(lang)] = **v;
    }
    if (e.language_ids_.empty())
      e.language_ids_ = {{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
    auto nm = metadata_floats(e.session_, "neg_mean");
    if (!nm) return std::unexpected(nm.error());
    auto is = metadata_floats(e.session_, "inv_stddev");
    if (!is) return std::unexpected(is.error());
    if (*nm) e.neg_mean_ = std::move(**nm);
    if (*is) e.inv_stddev_ = std::move(**is);
    const std::size_t width = e.lfr_window_size_ * 80;
    if (!e.neg_mean_.empty() && (e.neg_mean_.size() < width || e.inv_stddev_.size() < width))
      return config(fmt::format("neg_mean ({} values) and inv_stddev ({} values) must cover the {} feature columns",
                                e.neg_mean_.size(), e.inv_stddev_.size(), width));
  }
  log::info(kTarget, "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}", e.vocab_size_,
            e.lfr_window_size_, e.lfr_window_shift_, e.is_nano_);
  auto t = load_tokens_txt(tokens);
  if (!t) return std::unexpected(t.error());
  e.tokens_ = std::move(*t);
  if (e.is_nano_) {
    log::info(kTarget, "FunASR Nano model detected, applying base64 decode to tokens");
    decode_base64_pieces(e.tokens_);
  }
  return e;
}

Res<TranscriptionResult> SenseVoiceEngine::transcribe(std::span<const float> samples, std::string_view language,
                                                      bool use_itn) {
  MelConfig mc;
  mc.num_mel_bins = 80;
  mc.frame_length = 400;
  mc.frame_shift = 160;
  mc.sample_rate = 16000;
  mc.low_freq = 20.0f;
  mc.high_freq = std::nullopt;
  mc.preemphasis = 0.97f;
  mc.window = WindowKind::Hamming;
  mc.snip_edges = true;
  mc.normalize_samples = normalize_samples_;
  auto fb = compute_fbank(samples, mc);
  log::debug(kTarget, "FBANK features: [{}, {}]", fb.rows, fb.cols);
  auto x = apply_lfr(fb, lfr_window_size_, lfr_window_shift_);
  log::debug(kTarget, "After LFR: [{}, {}]", x.rows, x.cols);
  if (x.rows == 0) return TranscriptionResult{};
  if (!neg_mean_.empty() && !is_nano_) apply_cmvn(x, neg_mean_, inv_stddev_);

  const auto T = static_cast<std::int64_t>(x.rows), D = static_cast<std::int64_t>(x.cols);
  Inputs in;
  auto feats = tensor_f32(x.data, {1, T, D});
  if (!feats) return std::unexpected(feats.error());
  in.emplace_back(input_names_[0], std::move(*feats));
  if (!is_nano_) {
    std::int32_t lang_id = 0;
    if (!language.empty()) {
      auto it = language_ids_.find(std::string(language));
      if (it == language_ids_.end()) return config(fmt::format("Unknown language: {}", language));
      lang_id = it->second;
    }
    const std::int32_t len = static_cast<std::int32_t>(T), itn = use_itn ? with_itn_id_ : without_itn_id_;
    for (auto [i, v] : {std::pair{1, len}, std::pair{2, lang_id}, std::pair{3, itn}}) {
      auto t = tensor_i32(std::span<const std::int32_t>(&v, 1), {1});
      if (!t) return std::unexpected(t.error());
      in.emplace_back(input_names_[static_cast<std::size_t>(i)], std::move(*t));
    }
  }
  auto out = session_.run(std::move(in));
  if (!out) return std::unexpected(out.error());
  auto* lv = out->at(0);
  if (!lv) return inference("Missing logits output");
  auto logits = view_f32(*lv);
  if (!logits) return std::unexpected(logits.error());
  log::debug(kTarget, "Logits shape: {}", shape_text(logits->shape));
  if (logits->shape.size() != 3 || logits->shape[0] < 1)
    return inference(fmt::format("logits have shape {}; expected [1, frames, vocabulary]", shape_text(logits->shape)));
  auto lview = LogitsView::contiguous(logits->data, logits->shape[0], logits->shape[1], logits->shape[2]);
  const std::int64_t frames = logits->shape[1];
  std::size_t L = static_cast<std::size_t>(is_nano_ ? frames : std::min<std::int64_t>(T + 4, frames));
  auto hyp = ctc::greedy_decode(lview, std::span<const std::size_t>(&L, 1), static_cast<std::uint64_t>(blank_id_));
  TranscriptionResult r;
  if (hyp.empty()) return r;
  const std::size_t skip = is_nano_ ? 0 : 4;
  const auto& toks = hyp[0].tokens;
  const auto& frs = hyp[0].frames;
  if (toks.size() <= skip) return r;
  std::string text;
  auto piece = [&](std::uint64_t id) -> std::string {
    auto it = tokens_.find(static_cast<std::int64_t>(id));
    return it == tokens_.end() ? std::string() : it->second;
  };
  for (std::size_t i = skip; i < toks.size(); ++i) text += marker_to_space(piece(toks[i]));
  r.text = join_apostrophes(trim_unicode(text));
  const float dur = static_cast<float>(lfr_window_shift_) * 0.01f;
  auto time = [&](std::size_t i) {
    return (static_cast<float>(frs[i]) - static_cast<float>(skip)) * dur;
  };
  r.has_segments = true;
  for (std::size_t i = skip; i < toks.size(); ++i) {
    float start = time(i);
    float end = i + 1 < toks.size() ? time(i + 1) : start + 0.06f;
    r.segments.push_back({piece(toks[i]), to_ms(start), to_ms(end)});
  }
  return r;
}

}  // namespace bf::onnx
