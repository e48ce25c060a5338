#include "engine/onnx/parakeet/parakeet.hpp"

#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/log.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::parakeet";
constexpr std::string_view kPre[] = {"waveforms", "waveforms_lens"};
constexpr std::string_view kPreOut[] = {"features", "features_lens"};
constexpr std::string_view kEnc[] = {"audio_signal", "length"};
constexpr std::string_view kEncOut[] = {"outputs", "encoded_lengths"};
constexpr std::string_view kDec[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
constexpr std::string_view kDecOut[] = {"outputs", "output_states_1", "output_states_2"};

// Zero state [d0, 1, d2] from the declared shape; a shape that cannot give one is refused.
Res<std::vector<std::int64_t>> state_shape(const Session& s, std::string_view name) {
  const ValueInfo* v = s.input(name);
  if (!v) return inference(fmt::format("Missing input: {}", name));
  if (!v->is_tensor) return inference(fmt::format("Failed to get tensor shape for {}", name));
  if (v->shape.size() < 3 || v->shape[0] < 1 || v->shape[2] < 1)
    return config(fmt::format("{} is declared with shape {}; its first and third dimensions must be fixed", name,
                              shape_text(v->shape)));
  return std::vector<std::int64_t>{v->shape[0], 1, v->shape[2]};
}
}  // namespace

std::string parakeet_join(std::string_view raw) {
  // The rule "\A\s|\s\B|(\s)\b" written out over Unicode: RE2's \s, \b and \B know only
  // ASCII, which glued every word that begins outside ASCII to the word before it. Each white
  // space goes, except one that follows the start and comes before a word character, which
  // becomes one space.
  auto is_word = [](UChar32 c) {
    return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) ||
                      (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0);
  };
  std::string result;
  result.reserve(raw.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(raw.data());
  const auto n = static_cast<std::int32_t>(raw.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      result.append(raw, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      continue;
    }
    if (start == 0 || i >= n) continue;
    std::int32_t j = i;
    UChar32 next = 0;
    U8_NEXT(s, j, n, next);
    if (is_word(next)) result += ' ';
  }
  return result;
}

std::vector<TimedWord> merge_word_tokens(const std::vector<TimedToken>& tokens) {
  std::vector<TimedWord> words;
  auto finish = [&](TimedWord& w) {
    std::string text;
    for (const auto& t : w.tokens) {
      std::string_view p = t.text;
      if (p.starts_with("\xE2\x96\x81")) p.remove_prefix(3);
      else if (p.starts_with(" ")) p.remove_prefix(1);
      text += p;
    }
    w.text = trim_unicode(text);
    w.start = w.tokens.front().start;
    w.end = w.tokens.back().end;
    if (!w.text.empty()) words.push_back(std::move(w));
  };
  TimedWord cur;
  for (const auto& t : tokens) {
    if (t.blank) continue;
    bool starts = t.text.starts_with(" ") || t.text.starts_with("\xE2\x96\x81");
    if (!cur.tokens.empty() && starts) {
      finish(cur);
      cur = {};
    }
    cur.tokens.push_back(t);
  }
  if (!cur.tokens.empty()) finish(cur);
  return words;
}

std::vector<transcribe::Segment> sentence_segments(const std::vector<TimedWord>& words) {
  std::vector<transcribe::Segment> segs;
  std::vector<const TimedWord*> cur;
  for (std::size_t i = 0; i < words.size(); ++i) {
    cur.push_back(&words[i]);
    bool closes = words[i].text.find_first_of(".!?") != std::string::npos;
    if (closes || i + 1 == words.size()) {
      std::string text;
      for (std::size_t k = 0; k < cur.size(); ++k) text += (k ? " " : "") + cur[k]->text;
      if (!trim_unicode(text).empty()) segs.push_back({text, to_ms(cur.front()->start), to_ms(cur.back()->end)});
      cur.clear();
    }
  }
  return segs;
}

Res<ParakeetEngine> ParakeetEngine::load(const std::filesystem::path& dir) {
  auto enc_path = resolve_model_path(dir, "encoder-model", Quantization::INT8);
  auto dec_path = resolve_model_path(dir, "decoder_joint-model", Quantization::INT8);
  auto pre_path = dir / "nemo128.onnx";
  auto enc = Session::create(enc_path);
  if (!enc) return std::unexpected(enc.error());
  auto dec = Session::create(dec_path);
  if (!dec) return std::unexpected(dec.error());
  auto pre = Session::create(pre_path);
  if (!pre) return std::unexpected(pre.error());
  for (auto r : {pre->require("preprocessor", kPre, kPreOut), enc->require("encoder", kEnc, kEncOut),
                 dec->require("decoder-joint", kDec, kDecOut)})
    if (!r) return std::unexpected(r.error());
  ParakeetEngine e;
  e.encoder_ = std::move(*enc);
  e.decoder_ = std::move(*dec);
  e.preprocessor_ = std::move(*pre);
  auto s1 = state_shape(e.decoder_, "input_states_1");
  if (!s1) return std::unexpected(s1.error());
  auto s2 = state_shape(e.decoder_, "input_states_2");
  if (!s2) return std::unexpected(s2.error());
  e.state1_shape_ = *s1;
  e.state2_shape_ = *s2;
  auto vocab = load_vocab_txt(dir / "vocab.txt");
  if (!vocab) return std::unexpected(vocab.error());
  if (!vocab->blank_id) return io_error("Missing <blk> token in vocabulary");
  e.vocab_ = std::move(vocab->pieces);
  e.vocab_size_ = e.vocab_.size();
  e.blank_idx_ = *vocab->blank_id;
  log::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", e.vocab_size_, e.blank_idx_);
  return e;
}

Res<std::vector<ParakeetResult>> ParakeetEngine::transcribe(std::span<const float> waveforms,
                                                            std::span<const std::int64_t> lengths,
                                                            std::size_t per_row) {
  const auto batch = static_cast<std::int64_t>(lengths.size());
  Inputs pin;
  auto w = tensor_f32(waveforms, {batch, static_cast<std::int64_t>(per_row)});
  if (!w) return std::unexpected(w.error());
  auto wl = tensor_i64(lengths, {batch});
  if (!wl) return std::unexpected(wl.error());
  pin.emplace_back("waveforms", std::move(*w));
  pin.emplace_back("waveforms_lens", std::move(*wl));
  auto pout = preprocessor_.run(std::move(pin));
  if (!pout) return std::unexpected(pout.error());
  auto feats = pout->get("features", "Missing output: features");
  if (!feats) return std::unexpected(feats.error());
  auto flens = pout->get("features_lens", "Missing output: features_lens");
  if (!flens) return std::unexpected(flens.error());
  Inputs ein;
  ein.emplace_back("audio_signal", std::move(**feats));
  ein.emplace_back("length", std::move(**flens));
  auto eout = encoder_.run(std::move(ein));
  if (!eout) return std::unexpected(eout.error());
  auto enc_v = eout->get("outputs", "Missing output: outputs");
  if (!enc_v) return std::unexpected(enc_v.error());
  auto enc_l = eout->get("encoded_lengths", "Missing output: encoded_lengths");
  if (!enc_l) return std::unexpected(enc_l.error());
  auto enc = view_f32(**enc_v);
  if (!enc) return std::unexpected(enc.error());
  auto elen = view_i64(**enc_l);
  if (!elen) return std::unexpected(elen.error());
  if (enc->shape.size() != 3)
    return inference(fmt::format("encoder outputs have shape {}; expected [batch, dim, frames]", shape_text(enc->shape)));
  const std::int64_t B = enc->shape[0], D = enc->shape[1], F = enc->shape[2];

  std::vector<ParakeetResult> results;
  for (std::int64_t b = 0; b < B; ++b) {
    const std::int64_t frames = std::min<std::int64_t>(b < static_cast<std::int64_t>(elen->count) ? elen->data[b] : F, F);
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> token_frames;
    std::int32_t prev = blank_idx_;
    auto s1 = zeros_f32(state1_shape_);
    if (!s1) return std::unexpected(s1.error());
    auto s2 = zeros_f32(state2_shape_);
    if (!s2) return std::unexpected(s2.error());
    Ort::Value st1 = std::move(*s1), st2 = std::move(*s2);
    int symbols = 0;
    std::vector<float> frame(static_cast<std::size_t>(D));
    for (std::int64_t t = 0; t < frames;) {
      for (std::int64_t d = 0; d < D; ++d) frame[static_cast<std::size_t>(d)] = enc->data[(b * D + d) * F + t];
      Inputs din;
      auto fe = tensor_f32(frame, {1, D, 1});
      if (!fe) return std::unexpected(fe.error());
      auto tg = tensor_i32(std::span<const std::int32_t>(&prev, 1), {1, 1});
      if (!tg) return std::unexpected(tg.error());
      const std::int32_t one = 1;
      auto tl = tensor_i32(std::span<const std::int32_t>(&one, 1), {1});
      if (!tl) return std::unexpected(tl.error());
      // The states are kept for the next step unless a symbol is emitted.
      auto c1 = tensor_f32(view_f32(st1)->span(), shape_of(st1));
      auto c2 = tensor_f32(view_f32(st2)->span(), shape_of(st2));
      if (!c1) return std::unexpected(c1.error());
      if (!c2) return std::unexpected(c2.error());
      din.emplace_back("encoder_outputs", std::move(*fe));
      din.emplace_back("targets", std::move(*tg));
      din.emplace_back("target_length", std::move(*tl));
      din.emplace_back("input_states_1", std::move(*c1));
      din.emplace_back("input_states_2", std::move(*c2));
      auto dout = decoder_.run(std::move(din));
      if (!dout) return std::unexpected(dout.error());
      auto lg = dout->get("outputs", "Missing output: outputs");
      if (!lg) return std::unexpected(lg.error());
      auto o1 = dout->get("output_states_1", "Missing output: output_states_1");
      if (!o1) return std::unexpected(o1.error());
      auto o2 = dout->get("output_states_2", "Missing output: output_states_2");
      if (!o2) return std::unexpected(o2.error());
      auto logits = view_f32(**lg);
      if (!logits) return inference("Logits not contiguous");
      const std::size_t n = std::min(logits->count, vocab_size_);
      std::int64_t best = -1;
      float best_v = 0.0f;
      // The later of equal scores wins here.
      for (std::size_t k = 0; k < n; ++k)
        if (best < 0 || logits->data[k] >= best_v) {
          best = static_cast<std::int64_t>(k);
          best_v = logits->data[k];
        }
      if (best < 0 || best == blank_idx_) {
        ++t;
        symbols = 0;
        continue;
      }
      auto v1 = view_f32(**o1);
      auto v2 = view_f32(**o2);
      if (!v1) return std::unexpected(v1.error());
      if (!v2) return std::unexpected(v2.error());
      tokens.push_back(best);
      token_frames.push_back(t);
      st1 = std::move(**o1);
      st2 = std::move(**o2);
      prev = static_cast<std::int32_t>(best);
      if (++symbols >= 10) {
        ++t;
        symbols = 0;
      }
    }
    ParakeetResult r;
    std::string raw;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      r.timestamps.push_back(static_cast<float>(token_frames[i]) * 0.08f);
      if (tokens[i] >= 0 && static_cast<std::size_t>(tokens[i]) < vocab_.size()) {
        raw += vocab_[static_cast<std::size_t>(tokens[i])];
        r.tokens.push_back(vocab_[static_cast<std::size_t>(tokens[i])]);
      }
    }
    r.text = parakeet_join(raw);
    results.push_back(std::move(r));
  }
  return results;
}

Res<TranscriptionResult> ParakeetEngine::transcribe_samples(std::span<const float> samples) {
  std::vector<float> padded(4000, 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  const std::int64_t len = static_cast<std::int64_t>(padded.size());
  auto rs = transcribe(padded, std::span<const std::int64_t>(&len, 1), padded.size());
  if (!rs) return std::unexpected(rs.error());
  if (rs->empty()) return inference("No transcription result returned");
  const auto& r = rs->front();
  std::vector<TimedToken> toks;
  const std::size_t n = std::min(r.timestamps.size(), r.tokens.size());
  for (std::size_t i = 0; i < n; ++i) {
    float start = r.timestamps[i];
    float end = i + 1 < r.timestamps.size() ? r.timestamps[i + 1] : start + 0.05f;
    toks.push_back({r.tokens[i], start, end, trim_unicode(r.tokens[i]).empty()});
  }
  TranscriptionResult out;
  out.text = r.text;
  out.has_segments = true;
  out.segments = sentence_segments(merge_word_tokens(toks));
  for (auto& s : out.segments) {
    s.start_ms = std::max<std::int64_t>(s.start_ms - 250, 0);
    s.end_ms = std::max<std::int64_t>(s.end_ms - 250, 0);
  }
  return out;
}

}  // namespace bf::onnx
