#include "engine/onnx/canary/canary.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::canary";
constexpr std::string_view kVocabTarget = "transcribe_onnx::onnx::canary::vocab";
constexpr std::string_view kDecoderTarget = "transcribe_onnx::onnx::canary::decoder";
constexpr std::string_view kPre[] = {"waveforms", "waveforms_lens"};
constexpr std::string_view kPreOut[] = {"features", "features_lens"};
constexpr std::string_view kEnc[] = {"audio_signal", "length"};
constexpr std::string_view kEncOut[] = {"encoder_embeddings", "encoder_mask"};
constexpr std::string_view kDec[] = {"input_ids", "encoder_embeddings", "encoder_mask", "decoder_mems"};
constexpr std::string_view kDecOut[] = {"logits", "decoder_hidden_states"};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::optional<std::int64_t> parse_id(std::string_view t, std::string& why) {
  bool neg = !t.empty() && t[0] == '-';
  std::string_view d = t;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (d.empty()) {
    why = t.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return std::nullopt;
  }
  unsigned __int128 v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') {
      why = "invalid digit found in string";
      return std::nullopt;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 64)) break;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) {
    why = "number too large to fit in target type";
    return std::nullopt;
  }
  if (neg && v > static_cast<unsigned __int128>(INT64_MAX) + 1) {
    why = "number too small to fit in target type";
    return std::nullopt;
  }
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}
}  // namespace

namespace canary {

Res<CanaryVocabulary> parse_vocab(std::string_view text) {
  CanaryVocabulary v;
  std::size_t start = 0, number = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos && start == text.size()) break;
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = trim_unicode(raw);
    if (!line.empty()) {
      auto sp = line.rfind(' ');
      if (sp == std::string::npos) return config(fmt::format("Invalid vocab line {}: missing space separator", number));
      std::string why;
      auto id = parse_id(std::string_view(line).substr(sp + 1), why);
      if (!id) return config(fmt::format("Invalid token ID on line {}: {}", number, why));
      std::string piece = line.substr(0, sp);
      v.token_to_id[piece] = *id;
      v.id_to_token[*id] = piece;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto eos = v.token_to_id.find("<|endoftext|>");
  if (eos == v.token_to_id.end()) return config("Vocabulary missing required <|endoftext|> token");
  v.eos_id = eos->second;
  return v;
}

Res<std::vector<std::int64_t>> build_prompt(const CanaryVocabulary& v, std::string_view source, std::string_view target,
                                            bool pnc, bool itn) {
  const std::string pieces[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                fmt::format("<|{}|>", source), fmt::format("<|{}|>", target),
                                pnc ? "<|pnc|>" : "<|nopnc|>", itn ? "<|itn|>" : "<|noitn|>",
                                "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<std::int64_t> ids;
  for (const auto& p : pieces) {
    auto it = v.token_to_id.find(p);
    if (it == v.token_to_id.end()) return config(fmt::format("Prompt token not found in vocabulary: {}", p));
    ids.push_back(it->second);
  }
  log::debug(kVocabTarget, "Built prompt ({} tokens): [{}]", ids.size(), fmt::join(ids, ", "));
  return ids;
}

std::string text_from_ids(std::span<const std::int64_t> ids, const CanaryVocabulary& vocab) {
  std::string s;
  for (auto id : ids) {
    auto it = vocab.id_to_token.find(id);
    if (it == vocab.id_to_token.end()) continue;
    if (it->second.size() >= 2 && it->second.starts_with("<|")) continue;
    s += marker_to_space(it->second);
  }
  return trim_unicode(s);
}

Res<std::string> decode(Session& decoder, Ort::Value& embeddings, Ort::Value& mask, std::span<const std::int64_t> prompt,
                        const CanaryVocabulary& vocab, std::size_t max_length) {
  const ValueInfo* mems = decoder.input("decoder_mems");
  if (!mems) return inference("Decoder model missing 'decoder_mems' input");
  if (!mems->is_tensor) return inference(fmt::format("decoder_mems input is not a tensor: {}", mems->type));
  if (mems->shape.size() != 4) return inference(fmt::format("Expected 4D decoder_mems, got {}D", mems->shape.size()));
  const std::int64_t L = mems->shape[0], H = mems->shape[3];
  if (L < 1 || H < 1)
    return inference(
        fmt::format("decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", L, H));
  log::debug(kDecoderTarget, "Decoder cache dimensions: num_layers={}, hidden_dim={}", L, H);
  auto memory = zeros_f32({L, 1, 0, H});
  if (!memory) return std::unexpected(memory.error());
  Ort::Value mem = std::move(*memory);
  std::vector<std::int64_t> tokens(prompt.begin(), prompt.end());
  const std::size_t P = tokens.size();
  const std::size_t budget = P > max_length ? 0 : max_length - P;
  log::debug(kDecoderTarget, "Starting autoregressive decode with {} prompt tokens, max_steps={}", P, budget);
  RepeatGuard guard{static_cast<std::size_t>(vocab.eos_id), 8};
  auto copy = [](Ort::Value& v) -> Res<Ort::Value> {
    auto shape = shape_of(v);
    if (auto f = view_f32(v)) return tensor_f32(f->span(), shape);
    if (auto i = view_i64(v)) return tensor_i64(i->span(), shape);
    return inference("encoder output is neither float nor int64");
  };
  for (std::size_t step = 0; step < budget; ++step) {
    Inputs in;
    Res<Ort::Value> ids = step == 0 ? tensor_i64(tokens, {1, static_cast<std::int64_t>(P)})
                                    : (tokens.empty() ? inference("Token list is empty")
                                                      : tensor_i64(std::span(&tokens.back(), 1), {1, 1}));
    if (!ids) return std::unexpected(ids.error());
    auto emb = copy(embeddings);
    if (!emb) return std::unexpected(emb.error());
    auto msk = copy(mask);
    if (!msk) return std::unexpected(msk.error());
    in.emplace_back("input_ids", std::move(*ids));
    in.emplace_back("encoder_embeddings", std::move(*emb));
    in.emplace_back("encoder_mask", std::move(*msk));
    in.emplace_back("decoder_mems", std::move(mem));
    auto out = decoder.run(std::move(in));
    if (!out) return std::unexpected(out.error());
    auto lg = out->get("logits", "Missing logits output");
    if (!lg) return std::unexpected(lg.error());
    auto logits = view_f32(**lg);
    if (!logits) return inference(fmt::format("Failed to extract logits: {}", logits.error().message));
    const auto& s = logits->shape;
    if (s.size() != 3 || s[0] < 1 || s[1] < 1 || s[2] < 1 ||
        logits->count < static_cast<std::size_t>(s[0] * s[1] * s[2]))
      return inference(fmt::format("Failed to extract logits: shape {} holds no last position", shape_text(s)));
    std::span<const float> row(logits->data + (s[1] - 1) * s[2], static_cast<std::size_t>(s[2]));
    std::size_t token = argmax_first(row);
    if (static_cast<std::int64_t>(token) == vocab.eos_id) {
      log::debug(kDecoderTarget, "Decode stopped at step {}", step);
      break;
    }
    if (!repeat_guard_accept(guard, token)) {
      log::debug(kDecoderTarget, "Decode stopped at step {}", step);
      break;
    }
    log::debug(kDecoderTarget, "Step {}: predicted token ID {}", step, token);
    tokens.push_back(static_cast<std::int64_t>(token));
    auto hs = out->get("decoder_hidden_states", "Missing decoder_hidden_states output");
    if (!hs) return std::unexpected(hs.error());
    mem = std::move(**hs);
  }
  return text_from_ids(tokens, vocab);
}

}  // namespace canary

Res<CanaryEngine> CanaryEngine::load(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) || ec) return model_not_found(dir);
  auto t0 = std::chrono::steady_clock::now();
  auto pre_path = dir / "nemo128.onnx";
  log::info(kTarget, "Loading Canary preprocessor from {}...", pre_path.string());
  auto pre = Session::create(pre_path);
  if (!pre) return std::unexpected(pre.error());
  auto enc_path = resolve_model_path(dir, "encoder-model", Quantization::INT8);
  log::info(kTarget, "Loading Canary encoder from {}...", enc_path.string());
  auto enc = Session::create(enc_path);
  if (!enc) return std::unexpected(enc.error());
  auto dec_path = resolve_model_path(dir, "decoder-model", Quantization::INT8);
  log::info(kTarget, "Loading Canary decoder from {}...", dec_path.string());
  auto dec = Session::create(dec_path);
  if (!dec) return std::unexpected(dec.error());
  for (auto r : {pre->require("preprocessor", kPre, kPreOut), enc->require("encoder", kEnc, kEncOut),
                 dec->require("decoder", kDec, kDecOut)})
    if (!r) return std::unexpected(r.error());
  auto vocab_path = dir / "vocab.txt";
  auto text = read_text_file(vocab_path);
  if (!text) return config(fmt::format("Failed to read vocab file: {}", text.error().message));
  auto vocab = canary::parse_vocab(*text);
  if (!vocab) return std::unexpected(vocab.error());
  log::info(kVocabTarget, "Loaded vocabulary with {} tokens from {}", vocab->token_to_id.size(), vocab_path.string());
  CanaryEngine e;
  e.preprocessor_ = std::move(*pre);
  e.encoder_ = std::move(*enc);
  e.decoder_ = std::move(*dec);
  e.vocab_ = std::move(*vocab);
  e.variant_ = e.vocab_.token_to_id.size() >= 10000 ? CanaryVariant::V2 : CanaryVariant::Flash;
  log::info(kTarget, "Canary model loaded in {:.2f}s (variant: {}, vocab: {} tokens)", seconds_since(t0),
            e.variant_ == CanaryVariant::V2 ? "V2" : "Flash", e.vocab_.token_to_id.size());
  return e;
}

Res<std::string> CanaryEngine::transcribe(std::span<const float> samples, std::optional<std::string> language,
                                          bool translate) {
  std::string source = language.value_or("en");
  // A regional or script tag ("zh-Hans", "en-US") has no prompt piece of its own: ask for
  // its primary language rather than failing the window.
  if (!vocab_.token_to_id.contains(fmt::format("<|{}|>", source))) {
    auto cut = source.find_first_of("-_");
    if (cut != std::string::npos && vocab_.token_to_id.contains(fmt::format("<|{}|>", source.substr(0, cut))))
      source = source.substr(0, cut);
  }
  std::string target = translate ? "en" : source;
  auto t0 = std::chrono::steady_clock::now();
  const auto N = static_cast<std::int64_t>(samples.size());
  log::debug(kTarget, "Preprocessor input: waveforms shape [1, {}]", N);
  Inputs pin;
  auto w = tensor_f32(samples, {1, N});
  if (!w) return std::unexpected(w.error());
  auto wl = tensor_i64(std::span<const std::int64_t>(&N, 1), {1});
  if (!wl) return std::unexpected(wl.error());
  pin.emplace_back("waveforms", std::move(*w));
  pin.emplace_back("waveforms_lens", std::move(*wl));
  auto pout = preprocessor_.run(std::move(pin));
  if (!pout) return std::unexpected(pout.error());
  auto f = pout->get("features", "Missing features output");
  if (!f) return std::unexpected(f.error());
  auto fl = pout->get("features_lens", "Missing features_lens output");
  if (!fl) return std::unexpected(fl.error());
  log::debug(kTarget, "Preprocessor output: features shape {} ({:.3f}s)", shape_text(shape_of(**f)), seconds_since(t0));
  auto t1 = std::chrono::steady_clock::now();
  Inputs ein;
  ein.emplace_back("audio_signal", std::move(**f));
  ein.emplace_back("length", std::move(**fl));
  auto eout = encoder_.run(std::move(ein));
  if (!eout) return std::unexpected(eout.error());
  auto emb = eout->get("encoder_embeddings", "Missing encoder_embeddings output");
  if (!emb) return std::unexpected(emb.error());
  auto mask = eout->get("encoder_mask", "Missing encoder_mask output");
  if (!mask) return std::unexpected(mask.error());
  log::debug(kTarget, "Encoder output: embeddings shape {}, mask shape {} ({:.3f}s)", shape_text(shape_of(**emb)),
             shape_text(shape_of(**mask)), seconds_since(t1));
  auto prompt = canary::build_prompt(vocab_, source, target, true, variant_ == CanaryVariant::V2);
  if (!prompt) return std::unexpected(prompt.error());
  log::debug(kTarget, "Prompt tokens ({}): [{}]", prompt->size(), fmt::join(*prompt, ", "));
  auto t2 = std::chrono::steady_clock::now();
  auto text = canary::decode(decoder_, **emb, **mask, *prompt, vocab_, 1024);
  if (!text) return text;
  log::debug(kTarget, "Decoding completed in {:.3f}s", seconds_since(t2));
  log::info(kTarget, "Transcription completed in {:.3f}s: \"{}\"", seconds_since(t0), "[REDACTED]");
  return text;
}

}  // namespace bf::onnx
